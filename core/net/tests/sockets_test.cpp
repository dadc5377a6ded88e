// The blocking sockets against loopback peers.

#include "core/net/byte_buffer.hpp"
#include "core/net/net_error.hpp"
#include "core/net/net_service.hpp"
#include "core/net/tcp_client.hpp"
#include "core/net/udp_socket.hpp"
#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/wait.hpp"

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvane::net {
namespace {

using namespace std::chrono_literals;
using orvane::test::LogCapture;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// A UDP socket bound to a free loopback port.
std::unique_ptr<UdpSocket> boundLoopbackSocket() {
    auto socket = std::make_unique<UdpSocket>();
    EXPECT_FALSE(socket->open_v4(true));
    // Port 0 makes the system pick a free port, so tests never compete for a fixed one. The checks
    // are EXPECT because the fatal ASSERT form can only return from a void function, and this one
    // returns the socket.
    EXPECT_FALSE(socket->bind(asio::ip::udp::endpoint(kLoopback, 0), true));
    return socket;
}

asio::ip::udp::endpoint loopbackEndpoint(const UdpSocket& socket) {
    return asio::ip::udp::endpoint(kLoopback, socket.local_port());
}

TEST(UdpSocket, SendsAndReceivesOnLoopback) {
    auto a = boundLoopbackSocket();
    auto b = boundLoopbackSocket();
    const std::string payload = "hello dac";
    ASSERT_FALSE(a->send_to(payload.data(), payload.size(), loopbackEndpoint(*b), 1000, false));

    std::array<char, 64> buffer{};
    asio::ip::udp::endpoint from;
    // Starts at a value the receive cannot produce here, so the later comparison shows that
    // recv_from really set it.
    std::size_t received = 99;
    ASSERT_FALSE(b->recv_from(buffer.data(), buffer.size(), from, received, 1000, false));
    EXPECT_EQ(std::string(buffer.data(), received), payload);
    EXPECT_EQ(from.port(), a->local_port());
    EXPECT_EQ(from.address(), kLoopback);
}

TEST(UdpSocket, ADatagramLargerThanTheBufferIsReportedAsTooLarge) {
    auto a = boundLoopbackSocket();
    auto b = boundLoopbackSocket();
    struct Case {
        std::size_t datagram;
        std::size_t capacity;
        bool tooLarge;
    };
    // 64 into 64 is the exact fit and 65 into 64 the smallest overflow. The 10-byte case comes
    // last on purpose: it follows two cut datagrams, so it also shows that their remainders are
    // not handed to the next receive.
    for (const Case c : {Case{64, 64, false}, Case{65, 64, true}, Case{1400, 64, true}, Case{10, 64, false}}) {
        SCOPED_TRACE(c.datagram);
        std::vector<std::uint8_t> out(c.datagram);
        // The cast wraps at 256, so the 1400-byte datagram repeats the pattern 0 to 255.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
        ASSERT_FALSE(a->send_to(out.data(), out.size(), loopbackEndpoint(*b), 1000, false));
        // Eight guard bytes follow the capacity that recv_from is told about; any of them losing
        // its 0xEE means a write past the end.
        std::vector<std::uint8_t> in(c.capacity + 8, 0xEE);
        asio::ip::udp::endpoint from;
        std::size_t received = 0;
        auto ec = b->recv_from(in.data(), c.capacity, from, received, 1000, false);
        if (c.tooLarge) {
            EXPECT_EQ(ec, message_too_large_error());
            // A cut datagram still delivers its beginning: 65 bytes into a capacity of 64 give the
            // error together with 64 received bytes.
            EXPECT_EQ(received, c.capacity);
        } else {
            EXPECT_FALSE(ec);
            EXPECT_EQ(received, c.datagram);
        }
        // Nothing is written past the capacity the caller gave.
        for (std::size_t i = c.capacity; i < in.size(); ++i) ASSERT_EQ(in[i], 0xEE) << i;
        // Holds for both outcomes, because the received count covers just the bytes that were
        // kept.
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<long>(received), out.begin()));
    }
}

TEST(UdpSocket, ReceiveWithoutTrafficTimesOutWithNothingReceived) {
    platform::ManualClock clock;
    // Declared after the clock so that it is destroyed first and the override never refers to a
    // dead clock.
    platform::ScopedClockOverride useClock(clock);
    auto socket = boundLoopbackSocket();
    std::size_t received = 77;
    // recv_from blocks its caller, so it runs on a thread of its own while this thread moves the
    // clock.
    auto result = std::async(std::launch::async, [&] {
        std::array<char, 16> buffer{};
        asio::ip::udp::endpoint from;
        return socket->recv_from(buffer.data(), buffer.size(), from, received, 500, false);
    });
    // The clock is stepped on every poll instead of jumped once by 500 ms: the receive may not
    // have computed its deadline yet, and time that passed before that does not count towards it.
    // From that point ten steps of 50 ms reach the deadline.
    ASSERT_TRUE(orvane::test::waitUntil([&] {
        if (result.wait_for(0s) == std::future_status::ready) return true;
        clock.advanceMs(50);
        return false;
    }));
    EXPECT_EQ(result.get(), timed_out_error());
    EXPECT_EQ(received, 0u);
}

TEST(UdpSocket, BindingAPortInUseFailsWithOneLine) {
    LogCapture logs;
    UdpSocket first;
    ASSERT_FALSE(first.open_v4(true));
    // Binds to a system-chosen port first, which then serves as the port known to be taken.
    ASSERT_FALSE(first.bind_any(0, true));
    const auto port = first.local_port();
    ASSERT_NE(port, 0);

    UdpSocket second;
    ASSERT_FALSE(second.open_v4(true));
    auto ec = second.bind_any(port, true);
    EXPECT_EQ(ec, asio::error::make_error_code(asio::error::address_in_use));
    const auto errors = logs.errorLines();
    ASSERT_EQ(errors.size(), 1u);
    // The line carries the port and the system's own message, so it is built from the returned
    // code and not spelled out, as that text differs between platforms.
    EXPECT_EQ(errors[0], "[UdpSocket] bind_any failed on port " + std::to_string(port) + " " + ec.message());

    UdpSocket quiet;
    ASSERT_FALSE(quiet.open_v4(false));
    // The same failure with the last argument false still returns an error but adds no line, so
    // the count below stays at one.
    EXPECT_TRUE(quiet.bind_any(port, false));
    EXPECT_EQ(logs.errorLines().size(), 1u);
}

TEST(UdpSocket, CloseFromAnotherThreadWakesAWaitingReceive) {
    auto socket = boundLoopbackSocket();
    auto result = std::async(std::launch::async, [&] {
        std::array<char, 16> buffer{};
        asio::ip::udp::endpoint from;
        std::size_t received = 0;
        // The 60 s timeout is far beyond the 5 s wait below, so a result that arrives in time must
        // have been caused by the close.
        return socket->recv_from(buffer.data(), buffer.size(), from, received, 60'000, false);
    });
    // Nothing makes sure that the receive has begun by now. The close may come before or during
    // it, so the checks accept any error except a timeout.
    socket->close();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto ec = result.get();
    EXPECT_TRUE(ec);
    EXPECT_FALSE(is_timeout(ec));
    EXPECT_FALSE(socket->is_open());
    socket->close();  // a second close is harmless
}

// A listening loopback peer driven with plain blocking calls on its own context.
class TcpPeer {
public:
    // The acceptor is built from the context, so context_ has to be declared before it. The
    // constructor already listens, which lets a client connect before accept() is called.
    TcpPeer() : acceptor_(context_, asio::ip::tcp::endpoint(kLoopback, 0)) {}
    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    // Blocks until a connection is queued. The system finishes the handshake for a listening
    // socket by itself, so a test can call connect_one and then accept() on the same thread.
    asio::ip::tcp::socket accept() { return acceptor_.accept(); }

private:
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
};

TEST(TcpClient, ConnectsWritesAndReadsWithALocalPeer) {
    TcpPeer peer;
    TcpClient client;
    EXPECT_FALSE(client.is_connected());
    ASSERT_FALSE(client.connect_one(peer.endpoint(), 1000ms));
    auto session = peer.accept();
    EXPECT_TRUE(client.is_connected());

    // Contains control bytes but no zero byte, which would end the literal early when the string
    // is built from it.
    const std::string command = "d\x01\x02";
    ASSERT_FALSE(client.write_all(command.data(), command.size(), client.ioTimeout));
    // Sized up front, because asio::read fills exactly the buffer it is given and returns once
    // those three bytes are in.
    std::string got(command.size(), '\0');
    asio::read(session, asio::buffer(got));
    EXPECT_EQ(got, command);

    const std::string reply = "status-22-bytes-long!!";
    asio::write(session, asio::buffer(reply));
    std::string in(reply.size(), '\0');
    std::size_t transferred = 0;
    ASSERT_FALSE(client.read_exact(in.data(), in.size(), client.ioTimeout, &transferred));
    EXPECT_EQ(transferred, reply.size());
    EXPECT_EQ(in, reply);

    // The peer goes away: the next read fails with the peer's error, not a timeout.
    session.close();
    char byte = 0;
    auto ec = client.read_exact(&byte, 1, 1000ms, &transferred);
    EXPECT_EQ(ec, asio::error::make_error_code(asio::error::eof));
    // The variable still held 22 from the read before, so zero shows that a failed read resets the
    // count.
    EXPECT_EQ(transferred, 0u);
}

TEST(TcpClient, APartialReadTimesOutReportingTheBytesItGot) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    TcpPeer peer;
    TcpClient client;
    ASSERT_FALSE(client.connect_one(peer.endpoint(), 1000ms));
    auto session = peer.accept();
    // Three of the eight bytes asked for below, so the read makes progress but can never finish.
    asio::write(session, asio::buffer(std::string("abc")));

    std::array<char, 8> buffer{};
    std::size_t transferred = 0;
    auto result = std::async(std::launch::async,
                             [&] { return client.read_exact(buffer.data(), buffer.size(), 500ms, &transferred); });
    // Steps the clock until the read gives up; repeated small steps work whether or not the read
    // has already fixed its deadline when the first one happens.
    ASSERT_TRUE(orvane::test::waitUntil([&] {
        if (result.wait_for(0s) == std::future_status::ready) return true;
        clock.advanceMs(50);
        return false;
    }));
    EXPECT_EQ(result.get(), timed_out_error());
    // The bytes that came before the deadline are reported and stay in the buffer, although the
    // call as a whole failed.
    EXPECT_EQ(transferred, 3u);
    EXPECT_EQ(std::string(buffer.data(), 3), "abc");
    // The socket stays open after a timed-out read.
    EXPECT_TRUE(client.is_connected());
}

TEST(TcpClient, ARefusedConnectLeavesTheClientClosed) {
    asio::ip::tcp::endpoint nobody;
    {
        // Leaving the block destroys the acceptor, so the port is known to the test but nobody
        // listens on it and the connect is refused.
        TcpPeer probe;  // find a free port, then stop listening on it
        nobody = probe.endpoint();
    }
    LogCapture logs;
    TcpClient client;
    auto ec = client.connect_one(nobody, 1000ms);
    EXPECT_EQ(ec, asio::error::make_error_code(asio::error::connection_refused));
    EXPECT_FALSE(client.is_connected());
    const auto infos = logs.infoLines();
    // One line comes from the close that connect_one begins with, the second from the close after
    // the failed connect.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "[TcpClient] close()"), 2);
}

TEST(TcpClient, CloseOfANeverConnectedClientOnlyLogs) {
    TcpClient client;
    LogCapture logs;
    client.close();
    // Comparing the whole list proves that there is exactly one line; closing a socket that was
    // never open is not reported as an error either.
    EXPECT_EQ(logs.infoLines(), std::vector<std::string>{"[TcpClient] close()"});
    EXPECT_TRUE(logs.errorLines().empty());
    EXPECT_FALSE(client.is_connected());
}

TEST(TcpClient, CloseFromAnotherThreadEndsAWaitingRead) {
    TcpPeer peer;
    TcpClient client;
    ASSERT_FALSE(client.connect_one(peer.endpoint(), 1000ms));
    auto session = peer.accept();
    auto result = std::async(std::launch::async, [&] {
        char byte = 0;
        // Passing nullptr for the count is allowed when the caller does not need it.
        return client.read_exact(&byte, 1, 60'000ms, nullptr);
    });
    client.close();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto ec = result.get();
    EXPECT_TRUE(ec);
    // The timeout lies 60 s away, so a timeout code here would mean that the close was reported as
    // the wrong kind of failure.
    EXPECT_FALSE(is_timeout(ec));
    EXPECT_FALSE(client.is_connected());
}

TEST(TcpClient, ReconnectStartsFromAFreshSocket) {
    TcpPeer peer;
    TcpClient client;
    ASSERT_FALSE(client.connect_one(peer.endpoint(), 1000ms));
    auto first = peer.accept();
    // Connects again without calling close() first; connect_one itself drops the old connection.
    ASSERT_FALSE(client.connect_one(peer.endpoint(), 1000ms));
    auto second = peer.accept();
    // The first session was closed by the reconnect.
    char byte = 0;
    std::error_code ec;
    // This overload reports the end of the stream through ec, where the one without it would
    // throw.
    asio::read(first, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::make_error_code(asio::error::eof));
    // The byte must arrive on the second session, which shows that writes use the new connection.
    ASSERT_FALSE(client.write_all("x", 1, 1000ms));
    asio::read(second, asio::buffer(&byte, 1));
    EXPECT_EQ(byte, 'x');
}

// Calls on a socket that is not open fail at once with the descriptor error,
// whichever thread serves them.
TEST(SocketCalls, CallsOnASocketThatIsNotOpenFailAtOnce) {
    const auto badDescriptor = asio::error::make_error_code(asio::error::bad_descriptor);
    std::array<char, 8> buffer{};
    UdpSocket neverOpened;
    // Two ways of being closed are covered: a socket that was never opened and one that was
    // opened, bound and closed again.
    auto reopened = boundLoopbackSocket();
    // Taken before close(), while the socket still has a local port to read.
    const auto target = loopbackEndpoint(*reopened);
    reopened->close();
    for (UdpSocket* socket : {&neverOpened, reopened.get()}) {
        // The long timeout makes a wrong wait obvious, and the exact code tells an immediate
        // failure from an expired deadline.
        EXPECT_EQ(socket->send_to("x", 1, target, 60'000, false), badDescriptor);
        // Both outputs start with non-default values, so the checks below prove that a call
        // failing at once still clears them.
        asio::ip::udp::endpoint from(kLoopback, 9);
        std::size_t received = 5;
        EXPECT_EQ(socket->recv_from(buffer.data(), buffer.size(), from, received, 60'000, false), badDescriptor);
        EXPECT_EQ(received, 0u);
        EXPECT_EQ(from, asio::ip::udp::endpoint());
    }
    TcpClient client;
    std::size_t transferred = 5;
    EXPECT_EQ(client.read_exact(buffer.data(), buffer.size(), 60'000ms, &transferred), badDescriptor);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(client.write_all("x", 1, 60'000ms), badDescriptor);
}

TEST(UdpSocket, AZeroTimeoutReturnsAQueuedDatagramAndOtherwiseTimesOutWithOneLine) {
    auto a = boundLoopbackSocket();
    auto b = boundLoopbackSocket();
    LogCapture logs;
    std::array<char, 16> buffer{};
    asio::ip::udp::endpoint from;
    std::size_t received = 9;
    // Nothing has been sent yet, so a zero timeout gives up without waiting. The last argument is
    // true here, which is what produces the single log line.
    EXPECT_EQ(b->recv_from(buffer.data(), buffer.size(), from, received, 0, true), timed_out_error());
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(logs.infoLines(), std::vector<std::string>{"[with_deadline] timeout fired after 0 ms udp_recv"});

    ASSERT_FALSE(a->send_to("ping", 4, loopbackEndpoint(*b), 1000, true));
    // Waits until the datagram is queued at the receiver. With a zero timeout the next receive
    // does not wait for it, so without this step the result would depend on timing.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return b->socket().available() > 0; }));
    ASSERT_FALSE(b->recv_from(buffer.data(), buffer.size(), from, received, 0, true));
    EXPECT_EQ(std::string(buffer.data(), received), "ping");
    EXPECT_EQ(from.port(), a->local_port());
    // Still the one line from the first receive: neither the send nor the successful receive logs
    // anything, although logging was asked for.
    EXPECT_EQ(logs.infoLines().size(), 1u);
}

// Posts a handler that holds the shared I/O thread until the test lets go.
class IoThreadHold {
public:
    IoThreadHold() {
        // Shared with the handler, so the promise stays alive until set_value has returned there,
        // even if the constructor has already moved on.
        auto held = std::make_shared<std::promise<void>>();
        auto heldFuture = held->get_future();
        // The handler gets its own copy of the release_ pointer. The destructor does not wait for
        // the handler, so the promise must survive the object until the handler's wait has
        // returned.
        asio::post(*shared_io_context(), [held, release = release_] {
            held->set_value();
            release->get_future().wait();
        });
        // Returns only when the handler is running, so the I/O thread is really occupied once the
        // object exists.
        heldFuture.wait();
    }
    ~IoThreadHold() { release_->set_value(); }
    IoThreadHold(const IoThreadHold&) = delete;
    IoThreadHold& operator=(const IoThreadHold&) = delete;

private:
    std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
};

// A device's reads and writes do not wait for the shared I/O thread, so one
// slow handler there cannot stall every link.
TEST(SocketCalls, TrafficFlowsWhileTheIoThreadIsBusy) {
#if !ORVANE_NET_CALLER_IO
    GTEST_SKIP() << "socket calls go through the I/O thread here";
#endif
    TcpPeer peer;
    TcpClient client;
    // Must come before the hold: the connect runs on the shared I/O context and could not complete
    // while its thread is blocked.
    ASSERT_FALSE(client.connect_one(peer.endpoint(), 1000ms));
    auto session = peer.accept();
    auto a = boundLoopbackSocket();
    auto b = boundLoopbackSocket();

    // Declared after the sockets and the client so that it is destroyed first. That frees the I/O
    // thread before their destructors run, and a client's close goes through that thread.
    IoThreadHold hold;
    ASSERT_FALSE(a->send_to("dgram", 5, loopbackEndpoint(*b), 1000, false));
    std::array<char, 16> buffer{};
    asio::ip::udp::endpoint from;
    std::size_t received = 0;
    ASSERT_FALSE(b->recv_from(buffer.data(), buffer.size(), from, received, 1000, false));
    EXPECT_EQ(std::string(buffer.data(), received), "dgram");

    EXPECT_TRUE(client.is_connected());
    // Write and read both have to finish within their 1000 ms while the I/O thread is still
    // blocked, so neither can depend on it.
    ASSERT_FALSE(client.write_all("cmd", 3, 1000ms));
    std::string got(3, '\0');
    asio::read(session, asio::buffer(got));
    EXPECT_EQ(got, "cmd");
    asio::write(session, asio::buffer(std::string("reply")));
    std::size_t transferred = 0;
    ASSERT_FALSE(client.read_exact(buffer.data(), 5, 1000ms, &transferred));
    EXPECT_EQ(std::string(buffer.data(), transferred), "reply");
}

// A blocking call on the I/O thread would stall every socket: it is refused
// with one line, as with_deadline refuses it.
TEST(SocketCalls, ACallOnTheIoThreadIsRefusedWithOneLine) {
    TcpPeer peer;
    TcpClient client;
    ASSERT_FALSE(client.connect_one(peer.endpoint(), 1000ms));
    auto session = peer.accept();
    auto socket = boundLoopbackSocket();
    const auto self = loopbackEndpoint(*socket);
    LogCapture logs;
    std::promise<std::vector<std::error_code>> results;
    // The handler uses the test's locals by reference, so the test has to wait for the results
    // before it leaves this scope.
    asio::post(*shared_io_context(), [&] {
        std::array<char, 8> buffer{};
        asio::ip::udp::endpoint from;
        std::size_t received = 0;
        // A braced list is evaluated from left to right, so the calls run in the order send,
        // receive, write, read.
        results.set_value({socket->send_to("x", 1, self, 1000, false),
                           socket->recv_from(buffer.data(), buffer.size(), from, received, 1000, false),
                           client.write_all("x", 1, 1000ms), client.read_exact(buffer.data(), 1, 1000ms, nullptr)});
    });
    auto future = results.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    // All four refusals give the same code, so the log lines below are what tells the operations
    // apart.
    for (const auto& ec : future.get()) EXPECT_EQ(ec, aborted_error());
    const auto errors = logs.errorLines();
    for (const char* op : {"udp_send", "udp_recv", "tcp_write", "tcp_read"}) {
        // The count is taken for each operation's own prefix, so it catches both a missing line
        // and a repeated one.
        EXPECT_EQ(LogCapture::countStartingWith(errors, std::string("[with_deadline] dispatch failed ") + op +
                                                            " called on the network I/O thread"),
                  1u)
            << op;
    }
}

// A clock that stands still and counts how often one thread reads it. A call
// waiting for its socket reads the clock between waits, so a growing count
// shows that the call is inside its wait.
class WatchingClock final : public platform::Clock {
public:
    std::int64_t nowNs() const override {
        // Other threads may read the clock as well, so only reads by the watched thread count as
        // progress of the call.
        if (std::this_thread::get_id() == watched_.load()) reads_.fetch_add(1);
        // A fixed 1000 s in nanoseconds. A deadline set 60 s after it stays 60 s away, so a call
        // under this clock cannot time out.
        return 1'000'000'000'000LL;
    }
    // Returns at once without sleeping, and gives false only when an interrupt was passed and has
    // been raised.
    bool sleepUntil(std::int64_t, const platform::Interrupt* interrupt) override {
        return interrupt == nullptr || !interrupt->raised();
    }
    // Has to be called on the thread that makes the call, before the call, since it records the
    // current thread's id.
    void watchThisThread() { watched_.store(std::this_thread::get_id()); }
    int reads() const { return reads_.load(); }

private:
    // A default id matches no running thread, so nothing is counted until a thread is watched.
    std::atomic<std::thread::id> watched_{};
    mutable std::atomic<int> reads_{0};
};

// Starts `call` on its own thread with the clock standing still, waits until
// it is inside its wait, closes with `close` and returns the call's result.
std::error_code closeWhileWaiting(const std::function<std::error_code()>& call, const std::function<void()>& close) {
    WatchingClock clock;
    platform::ScopedClockOverride useClock(clock);
    // Declared after the clock and its override: the future of std::async waits for its thread
    // when destroyed, so the thread cannot outlive the clock it reads.
    auto result = std::async(std::launch::async, [&] {
        clock.watchThisThread();
        return call();
    });
    // One read is not enough, because the call may read the clock once just to work out its
    // deadline before it waits.
    EXPECT_TRUE(orvane::test::waitUntil([&] { return clock.reads() >= 3; }));
    close();
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    return result.get();
}

TEST(SocketCalls, CloseEndsACallWaitingInsideItsWaitWithAborted) {
#if !ORVANE_NET_CALLER_IO
    GTEST_SKIP() << "the waiting happens on the I/O thread here";
#endif
    {
        SCOPED_TRACE("udp receive");
        auto socket = boundLoopbackSocket();
        std::array<char, 16> buffer{};
        asio::ip::udp::endpoint from;
        std::size_t received = 9;
        const auto ec = closeWhileWaiting(
            [&] { return socket->recv_from(buffer.data(), buffer.size(), from, received, 60'000, false); },
            [&] { socket->close(); });
        // The exact code can be demanded here, unlike in the looser close tests, because the call
        // is known to have reached its wait before the close.
        EXPECT_EQ(ec, aborted_error());
        EXPECT_EQ(received, 0u);
        EXPECT_FALSE(socket->is_open());
    }
    {
        SCOPED_TRACE("tcp read with part of the reply in");
        TcpPeer peer;
        TcpClient client;
        ASSERT_FALSE(client.connect_one(peer.endpoint(), 1000ms));
        auto session = peer.accept();
        // Two of eight bytes, so the read has taken some data and still has to wait for the rest.
        asio::write(session, asio::buffer(std::string("ab")));
        std::array<char, 8> buffer{};
        std::size_t transferred = 0;
        const auto ec = closeWhileWaiting(
            [&] { return client.read_exact(buffer.data(), buffer.size(), 60'000ms, &transferred); },
            [&] { client.close(); });
        EXPECT_EQ(ec, aborted_error());
        // The part that arrived before the close is still counted, just as it is after a timeout.
        EXPECT_EQ(transferred, 2u);
        EXPECT_EQ(std::string(buffer.data(), 2), "ab");
        EXPECT_FALSE(client.is_connected());
        // The peer sees the connection end.
        char byte = 0;
        std::error_code peerEc;
        asio::read(session, asio::buffer(&byte, 1), peerEc);
        EXPECT_EQ(peerEc, asio::error::make_error_code(asio::error::eof));
    }
}

// A close racing a call at any point (before it takes the socket, while it
// tries, while it waits) ends it as closed or aborted, never as a timeout,
// a success or a hang.
TEST(SocketCalls, CloseRacingACallAtAnyPointEndsIt) {
    const auto badDescriptor = asio::error::make_error_code(asio::error::bad_descriptor);
    // Both codes are correct: the descriptor error when the close came before the call took the
    // socket, the aborted error when the call already had it.
    auto endedByClose = [&](const std::error_code& ec) { return ec == aborted_error() || ec == badDescriptor; };
    TcpPeer peer;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto socket = boundLoopbackSocket();
        TcpClient client;
        ASSERT_FALSE(client.connect_one(peer.endpoint(), 1000ms));
        // Accepted in each round and kept until its end. If the peer's side were closed, the read
        // could end with end-of-file instead of through the client's close.
        auto session = peer.accept();
        std::atomic<bool> started{false};
        auto udp = std::async(std::launch::async, [&] {
            started = true;
            std::array<char, 16> buffer{};
            asio::ip::udp::endpoint from;
            std::size_t received = 0;
            return socket->recv_from(buffer.data(), buffer.size(), from, received, 60'000, false);
        });
        auto tcp = std::async(std::launch::async, [&] {
            char byte = 0;
            return client.read_exact(&byte, 1, 60'000ms, nullptr);
        });
        // Spread the close over the calls' start.
        if (round % 2 == 1) {
            ASSERT_TRUE(orvane::test::waitUntil([&] { return started.load(); }));
        }
        // The delay grows with the round, from no yields in round 0 to 39 * 50 = 1950 in the last,
        // moving the close to later points of the calls.
        for (int spin = 0; spin < round * 50; ++spin) std::this_thread::yield();
        // Both calls have 60 s timeouts, so each can end within the 5 s waits below only through
        // its own socket's close.
        socket->close();
        client.close();
        ASSERT_EQ(udp.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(tcp.wait_for(5s), std::future_status::ready);
        const auto udpEc = udp.get();
        const auto tcpEc = tcp.get();
        EXPECT_TRUE(endedByClose(udpEc)) << udpEc.message();
        EXPECT_TRUE(endedByClose(tcpEc)) << tcpEc.message();
    }
}

TEST(ByteBuffer, AppendsLittleEndianGoldenBytes) {
    ByteBuffer buffer;
    // A new buffer already has room for 32768 bytes, so the appends below need no reallocation.
    EXPECT_GE(buffer.bytes.capacity(), 32768u);
    buffer.append_u8(0xAB);
    buffer.append_u16_le(258);
    buffer.append_u32_le(1);
    buffer.append_u32_le(65536);
    buffer.append_u32_le(0xDEADBEEF);
    // Low byte first: 258 is 0x0102 and gives 02 01, 65536 is 0x00010000 and gives 00 00 01 00.
    // Together the five appends make 1 + 2 + 4 + 4 + 4 = 15 bytes.
    const std::vector<std::uint8_t> expected{0xAB, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0x01, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(buffer.bytes, expected);
    const auto capacity = buffer.bytes.capacity();
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    // Clearing drops the contents but keeps the memory, so a reused buffer does not allocate
    // again.
    EXPECT_EQ(buffer.bytes.capacity(), capacity);
}

}  // namespace
}  // namespace orvane::net

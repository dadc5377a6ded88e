/*
 * Connects, reads, writes and closes one TCP stream with blocking calls. The connect runs on the
 * I/O thread; where calls are served on their callers, its completion moves the socket to the
 * parked context and publishes the handle in gate_, which later calls hold while they use it
 * directly. On Windows reads and writes stay asynchronous under with_deadline. A close retires the
 * gate before it touches socket_.
 */
#include "core/net/tcp_client.hpp"

#include "core/log.hpp"
#include "core/net/close_on_exec.hpp"
#include "core/net/net_service.hpp"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <cstdint>

#if ORVANE_NET_CALLER_IO
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvane::net {

namespace {
std::chrono::milliseconds nonNegative(std::chrono::milliseconds timeout) {
    return timeout.count() < 0 ? std::chrono::milliseconds(0) : timeout;
}
#if ORVANE_NET_CALLER_IO
#if defined(MSG_NOSIGNAL)
// MSG_DONTWAIT keeps a send from blocking whatever mode the descriptor is in, leaving the wait to
// poll(). Without MSG_NOSIGNAL, writing to a connection the peer dropped would raise SIGPIPE
// instead of just returning EPIPE.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif
#endif
}  // namespace

// socket_ is built from strand_ and strand_ from context_, so the members must be declared in that
// order.
TcpClient::TcpClient() : context_(shared_io_context()), strand_(asio::make_strand(*context_)), socket_(strand_) {}

TcpClient::~TcpClient() { retireAndClose(); }

void TcpClient::closeSocket() {
    if (!socket_.is_open()) return;
    std::error_code ignored;
    socket_.cancel(ignored);
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// Closing before the gate is retired would let the system reuse the handle's number under a recv
// or send still running. A thread holding the gate must not call this: it would wait for itself.
void TcpClient::retireAndClose() {
    gate_.retire();
    detail::run_on_executor(strand_, [this] { closeSocket(); });
}

void TcpClient::close() {
    log::logInfo("[TcpClient] close()");
    retireAndClose();
}

std::error_code TcpClient::handOver(std::uint64_t epoch) {
#if ORVANE_NET_CALLER_IO
    // Reads and writes run on the caller's thread: the connected socket moves
    // to the parked context, so that data arriving does not wake the I/O
    // thread.
    try {
        // Read before release(), after which socket_ has no endpoint to ask.
        const auto protocol = socket_.local_endpoint().protocol();
        asio::ip::tcp::socket parked(detail::parked_io_context());
        const auto handle = socket_.release();
        std::error_code ec;
        parked.assign(protocol, handle, ec);
        // No socket object owns the descriptor after release(), so a failed assign must close it
        // here.
        if (ec) {
            ::close(handle);
            return ec;
        }
        socket_ = std::move(parked);
    } catch (const std::system_error& e) {
        return e.code();
    }
#endif
    // If a close began during the connect, the handle stays unpublished and later calls fail at
    // the gate.
    gate_.publishIfCurrent(socket_.native_handle(), epoch);
    return {};
}

// The epoch is read after this call's own close(), which would otherwise count as a newer close
// and block publishing.
std::error_code TcpClient::connect_one(const asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout) {
    close();
    // A close from another thread while connecting must not see its socket
    // handed to the reads and writes afterwards.
    const std::uint64_t epoch = gate_.epoch();
    // A fresh socket for every attempt, so nothing of an earlier connection
    // leaks into this one. Swapped in on the strand like every other change.
    // Opened here, close-on-exec: async_connect would open it without the flag.
    detail::run_on_executor(strand_, [this, &endpoint] {
        // An earlier handOver may have left socket_ on the parked context, which nothing runs; a
        // connect started there would never complete.
        socket_ = asio::ip::tcp::socket(strand_);
        std::error_code ignored;  // the connect then opens it, and fails the same way
        openCloseOnExec(socket_, endpoint.protocol(), ignored);
    });
    std::error_code ec = with_deadline(
        strand_, nonNegative(timeout),
        [this, endpoint, epoch](DeadlineCompletion done) {
            socket_.async_connect(endpoint, [this, epoch, done = std::move(done)](const std::error_code& opEc) {
                // The handover finishes before done() wakes the caller, so a read can follow at
                // once; its failure becomes the connect's result.
                done(opEc ? opEc : handOver(epoch));
            });
        },
        [this] {
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "tcp_connect", false);
    if (ec) close();
    return ec;
}

#if ORVANE_NET_CALLER_IO

// One deadline covers the whole read, and count survives each wait. For size 10, a first recv of 4
// leaves count at 4; the next attempt asks for 6 bytes at offset 4. If the deadline passes first,
// the result is a timeout with 4 in transferred.
std::error_code TcpClient::read_exact(void* data, std::size_t size, std::chrono::milliseconds timeout,
                                      std::size_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (auto refused = detail::refuse_unservable(*context_, "tcp_read")) return refused;
    if (size == 0) return {};
    detail::SocketGate::Hold hold(gate_);
    if (hold.error()) return hold.error();
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::size_t count = 0;
    const std::error_code ec = detail::run_on_caller(
        gate_, hold.handle(), POLLIN, nonNegative(timeout), "tcp_read", false, [&](std::error_code& opEc) {
            while (count < size) {
                const auto got = ::recv(hold.handle(), bytes + count, size - count, MSG_DONTWAIT);
                if (got > 0) {
                    count += static_cast<std::size_t>(got);
                    continue;
                }
                // The requested length is never zero here, so zero bytes means the peer ended its
                // sending side.
                if (got == 0) {
                    opEc = asio::error::make_error_code(asio::error::eof);
                    return true;
                }
                if (errno == EINTR) continue;
                if (detail::last_error_would_block()) return false;
                opEc = detail::last_socket_error();
                return true;
            }
            return true;
        });
    if (transferred != nullptr) *transferred = count;
    return ec;
}

// Success means the kernel took every byte, not that the peer received them. After an error part
// of the data may already be sent, and how much is not reported.
std::error_code TcpClient::write_all(const void* data, std::size_t size, std::chrono::milliseconds timeout) {
    if (auto refused = detail::refuse_unservable(*context_, "tcp_write")) return refused;
    if (size == 0) return {};
    detail::SocketGate::Hold hold(gate_);
    if (hold.error()) return hold.error();
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t count = 0;
    return detail::run_on_caller(
        gate_, hold.handle(), POLLOUT, nonNegative(timeout), "tcp_write", false, [&](std::error_code& opEc) {
            while (count < size) {
                const auto sent = ::send(hold.handle(), bytes + count, size - count, kSendFlags);
                if (sent >= 0) {
                    count += static_cast<std::size_t>(sent);
                    continue;
                }
                if (errno == EINTR) continue;
                if (detail::last_error_would_block()) return false;
                opEc = detail::last_socket_error();
                return true;
            }
            return true;
        });
}

// Asks only the local kernel and sends nothing, so a peer that vanished silently still counts as
// connected.
bool TcpClient::is_connected() {
    detail::SocketGate::Hold hold(gate_);
    if (hold.error()) return false;
    sockaddr_storage peer{};
    auto length = static_cast<socklen_t>(sizeof peer);
    return ::getpeername(hold.handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

#else

std::error_code TcpClient::read_exact(void* data, std::size_t size, std::chrono::milliseconds timeout,
                                      std::size_t* transferred) {
    // Shared with the completion, which may still run after with_deadline has given up and this
    // frame is gone.
    auto count = std::make_shared<std::size_t>(0);
    std::error_code ec = with_deadline(
        strand_, nonNegative(timeout),
        [this, data, size, count](DeadlineCompletion done) {
            asio::async_read(socket_, asio::buffer(data, size),
                             [count, done = std::move(done)](const std::error_code& opEc, std::size_t bytes) {
                                 *count = bytes;
                                 done(opEc);
                             });
        },
        [this] {
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "tcp_read", false);
    if (transferred != nullptr) *transferred = *count;
    return ec;
}

std::error_code TcpClient::write_all(const void* data, std::size_t size, std::chrono::milliseconds timeout) {
    return with_deadline(
        strand_, nonNegative(timeout),
        [this, data, size](DeadlineCompletion done) {
            asio::async_write(socket_, asio::buffer(data, size),
                              [done = std::move(done)](const std::error_code& opEc, std::size_t) { done(opEc); });
        },
        [this] {
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "tcp_write", false);
}

// Runs on the strand so the check cannot overlap a close; the caller waits, so capturing connected
// by reference holds.
bool TcpClient::is_connected() {
    bool connected = false;
    detail::run_on_executor(strand_, [this, &connected] {
        if (!socket_.is_open()) return;
        std::error_code ec;
        socket_.remote_endpoint(ec);
        connected = !ec;
    });
    return connected;
}

#endif

}  // namespace orvane::net

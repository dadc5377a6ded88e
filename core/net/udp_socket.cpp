/*
 * Sends and receives UDP datagrams by blocking the caller up to a deadline, in one of two builds.
 * With ORVANE_NET_CALLER_IO the calling thread makes non-blocking system calls itself and waits
 * for readiness in between; otherwise it starts an asio operation and with_deadline waits for its
 * completion. A socket has to be opened before it is bound or used. In the caller-thread build
 * each transfer holds gate_ while it uses the handle that open_v4 published, and close() retires
 * gate_ before it closes the socket.
 */
#include "core/net/udp_socket.hpp"

#include "core/log.hpp"
#include "core/net/close_on_exec.hpp"
#include "core/net/net_error.hpp"
#include "core/net/net_service.hpp"
#include "platform/clock.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#if ORVANE_NET_CALLER_IO
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace orvane::net {

UdpSocket::UdpSocket() : UdpSocket(shared_io_context()) {}

#if ORVANE_NET_CALLER_IO
// The socket is attached to the parked context, while context_ is kept only for the check that
// refuses calls it could not serve.
UdpSocket::UdpSocket(std::shared_ptr<asio::io_context> context)
    : context_(std::move(context)), socket_(detail::parked_io_context()) {}
#else
// Reads context_ rather than the moved-from parameter, which works because context_ is declared
// before socket_ and so is initialised first. That order also destroys the socket before the
// context it refers to. The pointer must not be null.
UdpSocket::UdpSocket(std::shared_ptr<asio::io_context> context) : context_(std::move(context)), socket_(*context_) {}
#endif

UdpSocket::~UdpSocket() { close(); }

std::error_code UdpSocket::open_v4(bool log) {
    std::error_code ec;
    openCloseOnExec(socket_, asio::ip::udp::v4(), ec);
    // The handle is published only after a successful open, so a failed open leaves the gate
    // without a new handle.
    if (!ec) gate_.publish(socket_.native_handle());
    if (ec && log) log::logErrorJoined("[UdpSocket] open_v4 failed", ec.message());
    return ec;
}

std::error_code UdpSocket::bind_any(std::uint16_t port, bool log) {
    std::error_code ec;
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec && log) log::logErrorJoined("[UdpSocket] bind_any failed on port", port, ec.message());
    return ec;
}

std::error_code UdpSocket::bind(const asio::ip::udp::endpoint& local, bool log) {
    std::error_code ec;
    socket_.bind(local, ec);
    if (ec && log)
        log::logErrorJoined("[UdpSocket] bind failed on", local.address().to_string(), local.port(), ec.message());
    return ec;
}

#if ORVANE_NET_CALLER_IO

namespace {
#if defined(MSG_NOSIGNAL)
// MSG_DONTWAIT makes the single call non-blocking whatever mode the socket is in, leaving the
// waiting to the deadline loop. MSG_NOSIGNAL, where defined, turns a possible SIGPIPE into an
// error code.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif
}  // namespace

std::error_code UdpSocket::send_to(const void* data, std::size_t size, const asio::ip::udp::endpoint& to, int timeoutMs,
                                   bool log) {
    if (auto refused = detail::refuse_unservable(*context_, "udp_send")) return refused;
    detail::SocketGate::Hold hold(gate_);
    if (hold.error()) return hold.error();
    // The lambda is one attempt: true means finished, with ec telling success or failure, and
    // false means wait for POLLOUT and try again. The hold lives until the return, so the handle
    // stays usable throughout.
    return detail::run_on_caller(gate_, hold.handle(), POLLOUT, std::chrono::milliseconds(timeoutMs), "udp_send", log,
                                 [&](std::error_code& ec) {
                                     const auto sent = ::sendto(hold.handle(), data, size, kSendFlags, to.data(),
                                                                static_cast<socklen_t>(to.size()));
                                     // Zero counts as success too, since an empty datagram is
                                     // valid.
                                     if (sent >= 0) return true;
                                     if (errno == EINTR || detail::last_error_would_block()) return false;
                                     ec = detail::last_socket_error();
                                     return true;
                                 });
}

std::error_code UdpSocket::recv_from(void* data, std::size_t capacity, asio::ip::udp::endpoint& from,
                                     std::size_t& received, int timeoutMs, bool log) {
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    return receive(data, capacity, from, received, detail::deadline_after(platform::nowNs(), timeout), timeout, log);
}

std::error_code UdpSocket::recv_from_until(void* data, std::size_t capacity, asio::ip::udp::endpoint& from,
                                           std::size_t& received, std::int64_t deadlineNs, bool log) {
    // This value is only for the timeout log line and rounds down: 1,500,000 ns left is reported
    // as 1 ms, a passed deadline as 0. The wait itself uses deadlineNs unchanged.
    const auto timeout = std::chrono::milliseconds(
        std::max<std::int64_t>(0, (deadlineNs - platform::nowNs()) / 1'000'000));
    return receive(data, capacity, from, received, deadlineNs, timeout, log);
}

std::error_code UdpSocket::receive(void* data, std::size_t capacity, asio::ip::udp::endpoint& from,
                                   std::size_t& received, std::int64_t deadlineNs, std::chrono::milliseconds timeout,
                                   bool log) {
    // Both outputs are cleared before the first early return, so a refused or failed call leaves
    // no values from an earlier datagram.
    received = 0;
    from = asio::ip::udp::endpoint();
    if (auto refused = detail::refuse_unservable(*context_, "udp_recv")) return refused;
    detail::SocketGate::Hold hold(gate_);
    if (hold.error()) return hold.error();
    // The datagram lands in the caller's buffer plus one spare byte: anything
    // in the spare byte means the datagram did not fit (Linux would otherwise
    // truncate it silently).
    std::uint8_t overflow = 0;
    asio::ip::udp::endpoint sender;
    std::size_t bytes = 0;
    std::error_code ec = detail::run_on_caller_until(
        gate_, hold.handle(), POLLIN, deadlineNs, timeout, "udp_recv", log, [&](std::error_code& opEc) {
            // Rebuilt on every attempt because recvmsg writes back into the message header. With
            // capacity 4, a 6-byte datagram fills 4 bytes plus the spare one and returns 5, which
            // becomes 4 bytes with the too-large error; a 4-byte datagram returns 4 and succeeds.
            std::array<iovec, 2> parts{iovec{data, capacity}, iovec{&overflow, 1}};
            msghdr message{};
            message.msg_name = sender.data();
            message.msg_namelen = static_cast<socklen_t>(sender.capacity());
            message.msg_iov = parts.data();
            message.msg_iovlen = parts.size();
            const auto got = ::recvmsg(hold.handle(), &message, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR || detail::last_error_would_block()) return false;
                opEc = detail::last_socket_error();
                return true;
            }
            // The kernel stored the address straight into the endpoint's memory, so the endpoint
            // must be given the length actually written.
            sender.resize(message.msg_namelen);
            bytes = static_cast<std::size_t>(got);
            if (bytes > capacity) {
                bytes = capacity;
                opEc = message_too_large_error();
            }
            return true;
        });
    // Too large is the one error that still delivers data and sender; all others leave the outputs
    // cleared.
    if (ec && ec != message_too_large_error()) return ec;
    received = bytes;
    from = sender;
    return ec;
}

#else

std::error_code UdpSocket::send_to(const void* data, std::size_t size, const asio::ip::udp::endpoint& to, int timeoutMs,
                                   bool log) {
    // asio::buffer does not copy, so the caller's bytes must stay valid until the completion
    // handler has run. The destination is captured by value.
    return with_deadline(
        socket_.get_executor(), std::chrono::milliseconds(timeoutMs),
        [this, data, size, to](DeadlineCompletion done) {
            socket_.async_send_to(asio::buffer(data, size), to,
                                  [done = std::move(done)](const std::error_code& ec, std::size_t) { done(ec); });
        },
        [this] {
            // Cancelling does not drop the handler: asio still runs it, with an aborted error, and
            // that is what calls done.
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "udp_send", log);
}

std::error_code UdpSocket::recv_from(void* data, std::size_t capacity, asio::ip::udp::endpoint& from,
                                     std::size_t& received, int timeoutMs, bool log) {
    // The datagram lands in the caller's buffer plus one spare byte: anything
    // in the spare byte means the datagram did not fit (Linux would otherwise
    // truncate it silently).
    struct Receive {
        asio::ip::udp::endpoint sender;
        std::size_t bytes = 0;
        std::uint8_t overflow = 0;
    };
    // Shared with the completion handler, so the sender and spare byte that asio writes into live
    // as long as the operation.
    auto receive = std::make_shared<Receive>();
    received = 0;
    std::error_code ec = with_deadline(
        socket_.get_executor(), std::chrono::milliseconds(timeoutMs),
        [this, data, capacity, receive](DeadlineCompletion done) {
            std::array<asio::mutable_buffer, 2> buffers{asio::buffer(data, capacity),
                                                        asio::buffer(&receive->overflow, 1)};
            socket_.async_receive_from(buffers, receive->sender,
                                       [receive, capacity, done = std::move(done)](std::error_code opEc,
                                                                                   std::size_t bytes) {
                                           if (bytes > capacity) {
                                               bytes = capacity;
                                               // An error already reported by the platform is kept;
                                               // only the count is clamped.
                                               if (!opEc) opEc = message_too_large_error();
                                           }
                                           receive->bytes = bytes;
                                           done(opEc);
                                       });
        },
        [this] {
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "udp_recv", log);
    received = receive->bytes;
    from = receive->sender;
    return ec;
}

std::error_code UdpSocket::recv_from_until(void* data, std::size_t capacity, asio::ip::udp::endpoint& from,
                                           std::size_t& received, std::int64_t deadlineNs, bool log) {
    // The remaining time is rounded up to whole milliseconds so the wait does not end early: 1 ns
    // gives 1 ms, 1,500,000 ns gives 2 ms, and a passed deadline gives 0. The cap keeps the cast
    // to int in range.
    const std::int64_t left = std::max<std::int64_t>(0, deadlineNs - platform::nowNs());
    return recv_from(data, capacity, from, received,
                     static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, std::int64_t{INT32_MAX})),
                     log);
}

#endif

void UdpSocket::close() {
    // Serialises closers, for instance an explicit close() on another thread and the destructor. A
    // second close finds the socket no longer open and does nothing more.
    std::lock_guard lock(closeMutex_);
    // Must come before the close: otherwise the descriptor could be closed, and its number reused,
    // under a call still using it.
    gate_.retire();
#if ORVANE_NET_CALLER_IO
    // Nothing runs on the parked context, so once no call holds the socket
    // nothing else touches it.
    if (!socket_.is_open()) return;
    std::error_code ignored;
    socket_.close(ignored);
#else
    // The socket is touched on its executor, where its asynchronous operations run, so the open
    // check belongs inside the lambda as well.
    detail::run_on_executor(socket_.get_executor(), [this] {
        if (!socket_.is_open()) return;
        std::error_code ignored;
        socket_.cancel(ignored);
        socket_.close(ignored);
    });
#endif
}

bool UdpSocket::is_open() const { return socket_.is_open(); }

std::uint16_t UdpSocket::local_port() const {
    std::error_code ec;
    auto endpoint = socket_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

}  // namespace orvane::net

#pragma once
// A UDP socket whose waiting calls block their caller with a deadline, with
// the results with_deadline gives. One owning
// thread makes the blocking calls; close() may come from another thread to
// wake a receive. The calls run on the caller's own thread (see caller_io.hpp),
// except on Windows where they go through the I/O thread.

#include "core/net/caller_io.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

namespace orvane::net {

class UdpSocket {
public:
    // A closed socket whose calls are served as on `context` (the shared
    // context when none is given): refused on its I/O thread or once it
    // stopped. The socket keeps the context alive.
    UdpSocket();
    explicit UdpSocket(std::shared_ptr<asio::io_context> context);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::error_code open_v4(bool log);
    // Binds to 0.0.0.0:port (0 picks a free port; see local_port()).
    std::error_code bind_any(std::uint16_t port, bool log);
    // Binds to a given local address, e.g. a loopback one.
    std::error_code bind(const asio::ip::udp::endpoint& local, bool log);

    std::error_code send_to(const void* data, std::size_t size, const asio::ip::udp::endpoint& to, int timeoutMs,
                            bool log);

    // Waits for one datagram. `received` is the byte count of the completion
    // (0 when aborted or timed out) and never exceeds `capacity`. A datagram
    // longer than `capacity` is reported as message_too_large_error() with its
    // first `capacity` bytes in the buffer, the same on every platform.
    std::error_code recv_from(void* data, std::size_t capacity, asio::ip::udp::endpoint& from, std::size_t& received,
                              int timeoutMs, bool log);
    // The same, waiting until `deadlineNs` on the process clock: a wait that
    // must end with a window, even when the clock jumped since it was read.
    std::error_code recv_from_until(void* data, std::size_t capacity, asio::ip::udp::endpoint& from,
                                    std::size_t& received, std::int64_t deadlineNs, bool log);

    // Cancels pending operations and closes the socket; errors are ignored.
    // Safe from any thread: a waiting call ends with aborted_error() and the
    // socket is closed once no call uses it.
    void close();

    bool is_open() const;
    // The bound local port, 0 when unbound or closed.
    std::uint16_t local_port() const;

    // For socket options, set by the owner before the socket is in use.
    asio::ip::udp::socket& socket() { return socket_; }

private:
    // Served on the caller's thread: waits until `deadlineNs`; `timeout` is
    // what a timeout line reports.
    std::error_code receive(void* data, std::size_t capacity, asio::ip::udp::endpoint& from, std::size_t& received,
                            std::int64_t deadlineNs, std::chrono::milliseconds timeout, bool log);

    std::shared_ptr<asio::io_context> context_;
    asio::ip::udp::socket socket_;
    detail::SocketGate gate_;
    std::mutex closeMutex_;
};

}  // namespace orvane::net

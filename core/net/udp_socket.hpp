#pragma once
// A UDP socket on the shared I/O context whose waiting calls block their
// caller with a deadline (see with_deadline). One owning thread makes the
// blocking calls; close() may come from another thread to wake a receive.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

namespace orvane::net {

class UdpSocket {
public:
    // A closed socket on `context` (the shared context when none is given); the
    // socket keeps the context alive.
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

    std::error_code send_to(const void* data, std::size_t size, const asio::ip::udp::endpoint& to,
                            int timeoutMs, bool log);

    // Waits for one datagram. `received` is the byte count of the completion
    // (0 when aborted or timed out) and never exceeds `capacity`. A datagram
    // longer than `capacity` is reported as message_too_large_error() with its
    // first `capacity` bytes in the buffer, the same on every platform.
    std::error_code recv_from(void* data, std::size_t capacity, asio::ip::udp::endpoint& from,
                              std::size_t& received, int timeoutMs, bool log);

    // Cancels pending operations and closes the socket; errors are ignored.
    // Safe from any thread: it runs through the socket's executor.
    void close();

    bool is_open() const;
    // The bound local port, 0 when unbound or closed.
    std::uint16_t local_port() const;

    // For socket options, set by the owner before the socket is in use.
    asio::ip::udp::socket& socket() { return socket_; }

private:
    std::shared_ptr<asio::io_context> context_;
    asio::ip::udp::socket socket_;
};

}  // namespace orvane::net

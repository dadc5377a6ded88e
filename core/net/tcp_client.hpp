#pragma once
// A TCP client. The connect, its timer and the socket's close run through the
// client's strand on the shared I/O context; reads and writes run on the
// calling thread (see caller_io.hpp; on Windows they go through the strand
// too). The waiting calls block their caller with a deadline, give the
// results with_deadline gives and report failures as error codes. A timed-out
// read or write leaves the socket open with part of the data possibly moved,
// so callers treat any error as the end of the connection.

#include "core/net/caller_io.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

namespace orvane::net {

class TcpClient {
public:
    TcpClient();
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Starts from a closed socket, connects within `timeout` (negative acts as
    // zero) and leaves the client closed again when that fails.
    std::error_code connect_one(const asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout);

    // Reads exactly `size` bytes. `transferred` (when given) gets the bytes
    // that arrived, fewer than `size` after an error or the deadline.
    std::error_code read_exact(void* data, std::size_t size, std::chrono::milliseconds timeout,
                               std::size_t* transferred);
    std::error_code write_all(const void* data, std::size_t size, std::chrono::milliseconds timeout);

    // Logs "[TcpClient] close()" on every call; safe from any thread. A read
    // or write waiting meanwhile ends with aborted_error().
    void close();
    // Open and the peer's address can be read.
    bool is_connected();

    // For socket options (no-delay, keep-alive) once connected.
    asio::ip::tcp::socket& socket() { return socket_; }

    std::chrono::milliseconds ioTimeout{1000};
    std::chrono::milliseconds connectTimeout{1000};

private:
    void closeSocket();
    void retireAndClose();
    // Makes a just connected socket ready for the reads and writes (it is
    // not handed to them when a close began since `epoch`).
    std::error_code handOver(std::uint64_t epoch);

    std::shared_ptr<asio::io_context> context_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::socket socket_;
    detail::SocketGate gate_;
};

}  // namespace orvane::net

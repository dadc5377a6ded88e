#pragma once
// The byte stream an EtherDreamController talks over: TCP in production, a
// scripted peer in the fuzz target. Only the controller's worker (and its
// connect before the worker starts) calls it; no locking.

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

namespace orvane::etherdream {

class EtherDreamTransport {
public:
    virtual ~EtherDreamTransport() = default;
    // Closes any previous connection first.
    virtual std::error_code connect(const asio::ip::address& address, std::uint16_t port,
                                    std::chrono::milliseconds timeout) = 0;
    virtual std::error_code writeAll(const std::uint8_t* data, std::size_t size) = 0;
    // Reads exactly `size` bytes; `got` is what arrived before a failure.
    virtual std::error_code readExact(std::uint8_t* data, std::size_t size, std::size_t* got) = 0;
    virtual bool isConnected() = 0;
    virtual bool isOpen() = 0;
    virtual void close() = 0;
};

// TCP with TCP_NODELAY and SO_KEEPALIVE, every read and write bounded by
// `ioTimeout`.
std::unique_ptr<EtherDreamTransport> makeTcpTransport(std::chrono::milliseconds ioTimeout);

}  // namespace orvane::etherdream

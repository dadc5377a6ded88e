/*
 * Adapts the shared TCP client to the controller's byte-stream interface: one client carries the
 * connection from connect to close, and its outcomes come back as error codes.
 */
#include "drivers/etherdream/etherdream_transport.hpp"

#include <asio/ip/tcp.hpp>

#include "core/net/tcp_client.hpp"

namespace orvane::etherdream {

namespace {

class TcpTransport final : public EtherDreamTransport {
public:
    // The timeout is kept in the client, where writeAll and readExact look it up on each call;
    // connect is given its own.
    explicit TcpTransport(std::chrono::milliseconds ioTimeout) { client_.ioTimeout = ioTimeout; }

    std::error_code connect(const asio::ip::address& address, std::uint16_t port,
                            std::chrono::milliseconds timeout) override {
        client_.connectTimeout = timeout;
        const std::error_code ec = client_.connect_one(asio::ip::tcp::endpoint(address, port), timeout);
        if (ec) return ec;
        // Failures to set either option are dropped, so an established connection still counts as
        // success. no_delay keeps small commands from being held back until earlier data is
        // acknowledged.
        std::error_code ignored;
        client_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        client_.socket().set_option(asio::socket_base::keep_alive(true), ignored);
        return {};
    }
    std::error_code writeAll(const std::uint8_t* data, std::size_t size) override {
        return client_.write_all(data, size, client_.ioTimeout);
    }
    std::error_code readExact(std::uint8_t* data, std::size_t size, std::size_t* got) override {
        return client_.read_exact(data, size, client_.ioTimeout, got);
    }
    bool isConnected() override { return client_.is_connected(); }
    bool isOpen() override { return client_.socket().is_open(); }
    void close() override { client_.close(); }

private:
    net::TcpClient client_;
};

}  // namespace

std::unique_ptr<EtherDreamTransport> makeTcpTransport(std::chrono::milliseconds ioTimeout) {
    return std::make_unique<TcpTransport>(ioTimeout);
}

}  // namespace orvane::etherdream

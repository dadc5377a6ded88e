#pragma once
// Runs of free loopback TCP ports, for hosts that listen on consecutive ports.

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

namespace orvane::test {

// A base port whose next `count` ports are all free on 127.0.0.1 right now;
// 0 when no such run was found.
inline std::uint16_t freeTcpPortRange(std::size_t count = 1) {
    asio::io_context io;
    for (int attempt = 0; attempt < 200; ++attempt) {
        asio::ip::tcp::acceptor first(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        const std::uint32_t base = first.local_endpoint().port();
        if (base + count - 1 > 65535) continue;
        std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
        bool ok = true;
        for (std::size_t k = 1; k < count && ok; ++k) {
            auto a = std::make_unique<asio::ip::tcp::acceptor>(io);
            std::error_code ec;
            a->open(asio::ip::tcp::v4(), ec);
            a->bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                            static_cast<std::uint16_t>(base + k)),
                    ec);
            if (ec) ok = false;
            held.push_back(std::move(a));
        }
        if (ok) return static_cast<std::uint16_t>(base);
    }
    return 0;
}

}  // namespace orvane::test

#pragma once
// A plain UDP socket on a loopback address for sending crafted datagrams and
// catching what the code under test sends. Blocking calls with a real-time
// bound; no thread of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

class UdpPeer {
public:
    // Binds to `address` on any free port.
    explicit UdpPeer(const std::string& address = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const;
    void sendTo(const std::vector<std::uint8_t>& bytes, std::uint16_t port, const std::string& address = "127.0.0.1");

    struct Datagram {
        std::vector<std::uint8_t> bytes;
        std::string fromAddress;
        std::uint16_t fromPort = 0;
    };
    // The next datagram, or none within `timeout`.
    std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::test

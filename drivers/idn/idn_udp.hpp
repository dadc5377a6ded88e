#pragma once
// A plain IPv4 UDP socket for the IDN family: synchronous sends, and receives
// that wait for a datagram until a deadline read from the clock seam (so a test
// clock decides when a wait ends). Never used on the network I/O thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::idn {

struct Ipv4Endpoint {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
    friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// Dotted decimal only ("10.0.0.7"); no name lookup.
std::optional<std::uint32_t> parseIpv4(std::string_view text);
std::string formatIpv4(std::uint32_t address);

class UdpDatagramSocket {
public:
    enum class Receive { Datagram, TimedOut, Failed };

    UdpDatagramSocket();
    ~UdpDatagramSocket();
    UdpDatagramSocket(const UdpDatagramSocket&) = delete;
    UdpDatagramSocket& operator=(const UdpDatagramSocket&) = delete;

    // Opens an IPv4 socket bound to `bindAddress`:`port` (any address, an
    // ephemeral port by default), optionally allowed to send broadcasts.
    bool open(bool broadcast = false, std::uint32_t bindAddress = 0, std::uint16_t port = 0);
    bool isOpen() const;
    void close();
    std::optional<Ipv4Endpoint> localEndpoint() const;

    // True only when the whole datagram was handed to the network.
    bool sendTo(const Ipv4Endpoint& to, std::span<const std::uint8_t> data);

    // Waits for one datagram until `deadlineNs` (clock seam). A datagram
    // longer than `buffer` is cut to it; `received` is its stored length.
    Receive receiveUntil(std::span<std::uint8_t> buffer, std::size_t& received, Ipv4Endpoint& from,
                         std::int64_t deadlineNs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::idn

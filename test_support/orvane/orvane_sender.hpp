#pragma once
// A laser-software sender of the Orvane protocol for tests and the load
// benchmark: hears announcements, connects, performs the handshake and sends
// every record a sender may send. Every call is bounded by a real-time
// deadline; nothing blocks forever.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/orvane/sender_codec.hpp"

namespace orvane::test {

using namespace std::chrono_literals;

// Listens for announcement datagrams on 127.0.0.1 and a free port.
class AnnouncementListener {
public:
    struct Heard {
        orvane_wire::Announce announce;
        std::string sourceAddress;
        std::uint16_t sourcePort = 0;
        std::size_t size = 0;
        std::vector<std::uint8_t> bytes;
    };

    AnnouncementListener();
    std::uint16_t port() const { return port_; }
    // The next datagram that decodes as an announcement, or none in time.
    std::optional<Heard> next(std::chrono::milliseconds timeout = 5000ms);

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::uint16_t port_ = 0;
};

class OrvaneSender {
public:
    struct Handshake {
        std::optional<orvane_wire::Welcome> welcome;
        std::optional<orvane_wire::Reject> reject;
        std::uint32_t sequence = 0;
    };

    OrvaneSender();
    ~OrvaneSender();
    OrvaneSender(const OrvaneSender&) = delete;
    OrvaneSender& operator=(const OrvaneSender&) = delete;

    bool connect(std::uint16_t port, const std::string& address = "127.0.0.1");
    void disconnect();
    bool connected() const;

    // Raw access for crafted input.
    bool sendBytes(const orvane_wire::Bytes& bytes, std::chrono::milliseconds timeout = 5000ms);
    bool sendRecord(std::uint16_t type, const orvane_wire::Bytes& payload, std::uint32_t sequence = 0);
    // The next record from the host; none on timeout or when the host closed.
    std::optional<orvane_wire::ProtocolRecord> readRecord(std::chrono::milliseconds timeout = 5000ms);
    // True once the host has closed the connection (reads until end of stream).
    bool waitPeerClosed(std::chrono::milliseconds timeout = 5000ms);

    // Handshake: Hello, then the host's Welcome or Reject.
    Handshake hello(const orvane_wire::Hello& hello);
    bool startStream();
    // Hello + StartStream; the Welcome, or none when refused.
    std::optional<orvane_wire::Welcome> handshake(const orvane_wire::Hello& hello = defaultHello());

    bool sendPoints(const std::vector<orvane_wire::ProtocolPoint>& points);
    bool sendPointPayload(const orvane_wire::Bytes& payload);
    bool frameMarker(std::uint32_t pointCount, std::uint32_t pointRate = 0, std::uint64_t targetOffsetNs = 0);
    bool streamConfig(std::uint32_t pointRate, std::uint16_t streamMode, std::uint8_t userChannels);
    bool scannerSync(std::int64_t colourDelayNs, bool enabled);
    // Sends a ClockProbe and waits for its echo: the echoed record.
    std::optional<orvane_wire::ProtocolRecord> clockProbe(std::uint64_t value);
    bool close();

    std::uint8_t userChannels() const { return userChannels_; }
    static orvane_wire::Hello defaultHello();

private:
    bool readExact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline);

    asio::io_context io_;
    std::unique_ptr<asio::ip::tcp::socket> socket_;
    std::uint8_t userChannels_ = 0;
};

}  // namespace orvane::test

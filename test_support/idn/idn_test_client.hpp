#pragma once
// A loopback IDN client for tests and benchmarks: one UDP socket bound to
// 127.0.0.1, requests with bounded waits for their replies.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support/idn/idn_stream_encoder.hpp"

namespace orvane::test::idn {

class IdnTestClient {
public:
    // Talks to 127.0.0.1:`serverPort` (or `serverAddress`, which must be a
    // loopback address).
    explicit IdnTestClient(std::uint16_t serverPort, const std::string& serverAddress = "127.0.0.1");
    ~IdnTestClient();
    IdnTestClient(const IdnTestClient&) = delete;
    IdnTestClient& operator=(const IdnTestClient&) = delete;

    bool ok() const { return socket_ >= 0; }
    std::uint16_t localPort() const { return localPort_; }

    bool send(const Bytes& datagram);
    // The next datagram from the server, or nothing when `timeout` passed.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    // Sends and waits for the reply with the given command byte and the
    // request's sequence number; other datagrams are skipped.
    std::optional<Bytes> request(const Bytes& datagram, std::uint8_t replyCommand,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    std::optional<ScanReply> scan();
    std::optional<std::vector<ServiceEntry>> serviceMap();
    std::optional<RtAck> sendWithAck(const Bytes& rtPacketWithAckRequest);

private:
    int socket_ = -1;
    std::uint16_t localPort_ = 0;
    std::uint16_t sequence_ = 0x100;
    std::vector<std::uint8_t> server_;  // sockaddr_in bytes
};

}  // namespace orvane::test::idn

/*
 * Speaks UDP to one loopback server and pairs requests with their replies. The constructor checks
 * the address and binds a socket; an early return leaves socket_ at -1, after which send and
 * receive fail at once. scan, serviceMap and sendWithAck go through request, which sends once and
 * then calls receive until a matching reply arrives or the time is up. Nothing is resent, so a
 * lost datagram ends as an empty result.
 */
#include "test_support/idn/idn_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/net/idn_hello_commands.hpp"

namespace orvane::test::idn {

IdnTestClient::IdnTestClient(std::uint16_t serverPort, const std::string& serverAddress) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(serverPort);
    if (::inet_pton(AF_INET, serverAddress.c_str(), &server.sin_addr) != 1) return;
    // Loopback only.
    if ((ntohl(server.sin_addr.s_addr) >> 24) != 127) return;
    server_.resize(sizeof server);
    std::memcpy(server_.data(), &server, sizeof server);

    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_ < 0) return;
    // The port stays 0, so the system picks a free one, which getsockname then reads back for
    // localPort().
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(socket_);
        socket_ = -1;
        return;
    }
    socklen_t length = sizeof local;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    localPort_ = ntohs(local.sin_port);
}

IdnTestClient::~IdnTestClient() {
    if (socket_ >= 0) ::close(socket_);
}

bool IdnTestClient::send(const Bytes& datagram) {
    if (socket_ < 0) return false;
    const ssize_t n = ::sendto(socket_, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(server_.data()), sizeof(sockaddr_in));
    return n == static_cast<ssize_t>(datagram.size());
}

std::optional<Bytes> IdnTestClient::receive(std::chrono::milliseconds timeout) {
    if (socket_ < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // The cast truncates towards zero: 0.4 ms past the deadline still gives 0, not a negative
        // count. A zero timeout therefore polls once and can return a datagram that is already
        // queued.
        if (left.count() < 0) return std::nullopt;
        pollfd p{socket_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) continue;  // interrupted
        if (ready == 0) return std::nullopt;
        // Larger than the biggest IPv4 UDP payload (65507 bytes), so recv does not cut a datagram
        // short. An empty datagram gives an empty buffer, not nullopt.
        Bytes buffer(65536);
        const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
        if (n < 0) continue;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

std::optional<Bytes> IdnTestClient::request(const Bytes& datagram, std::uint8_t replyCommand,
                                            std::chrono::milliseconds timeout) {
    // Bytes 2 and 3 are compared below, so a request shorter than four bytes is refused before it
    // is sent.
    if (datagram.size() < 4 || !send(datagram)) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        // Passing only the time left keeps skipped datagrams from extending the wait: a stray one
        // after 300 of 2000 ms leaves 1700.
        auto reply = receive(left);
        if (!reply) return std::nullopt;
        if (reply->size() >= 4 && (*reply)[0] == replyCommand && (*reply)[2] == datagram[2] &&
            (*reply)[3] == datagram[3])
            return reply;
    }
}

std::optional<ScanReply> IdnTestClient::scan() {
    auto reply = request(scanRequest(sequence_++), orvane::idn::kCmdScanResponse);
    if (!reply) return std::nullopt;
    return parseScanReply(*reply);
}

std::optional<std::vector<ServiceEntry>> IdnTestClient::serviceMap() {
    auto reply = request(serviceMapRequest(sequence_++), orvane::idn::kCmdServiceMapResponse);
    if (!reply) return std::nullopt;
    return parseServiceMapReply(*reply);
}

// The sequence number to match comes from the packet the caller built, not from sequence_.
std::optional<RtAck> IdnTestClient::sendWithAck(const Bytes& packet) {
    auto reply = request(packet, orvane::idn::kCmdRtAcknowledge);
    if (!reply) return std::nullopt;
    return parseAck(*reply);
}

}  // namespace orvane::test::idn

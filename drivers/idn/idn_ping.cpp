/*
 * Sends one hello ping over its own UDP socket, waits for the matching reply, and names the event
 * that a run of failures deserves. pingIdnTarget reports how the ping ended as a PingOutcome.
 * pingFailureEvent keeps no state, so its caller has to count consecutive failures and track when
 * the controller was last seen.
 */
#include "drivers/idn/idn_ping.hpp"

#include <array>
#include <span>

#include "drivers/idn/idn_udp.hpp"
#include "drivers/idn/idn_wire.hpp"
#include "platform/clock.hpp"

namespace orvane::idn {

std::string_view pingOutcomeName(PingOutcome outcome) {
    // There is no default case, so a compiler can warn when a new outcome is left out; the final
    // return covers values outside the enum.
    switch (outcome) {
        case PingOutcome::Answered: return "answered";
        case PingOutcome::Timeout: return "timeout";
        case PingOutcome::SendFailed: return "send_failed";
        case PingOutcome::WaitFailed: return "wait_failed";
        case PingOutcome::ReceiveFailed: return "receive_failed";
        case PingOutcome::NoTarget: return "no_target";
        case PingOutcome::NoSocket: return "no_socket";
    }
    return "unknown";
}

PingResult pingIdnTarget(const IdnTarget& target, std::uint16_t sequence, std::int64_t timeoutMs) {
    // Only dotted decimal parses, so a host name such as "laser.local" ends as NoTarget before a
    // socket is opened.
    const auto address = parseIpv4(target.host);
    if (target.host.empty() || target.port == 0 || !address) return {PingOutcome::NoTarget};

    UdpDatagramSocket socket;
    if (!socket.open()) return {PingOutcome::NoSocket};

    auto& clock = platform::steadyClock();
    const auto request = encodeHelloRequest(kCmdPingRequest, 0, sequence);
    if (!socket.sendTo({*address, target.port}, request)) return {PingOutcome::SendFailed};
    const std::int64_t sentAt = clock.nowNs();
    // The deadline is fixed once, 250 ms becoming 250'000'000 ns, so skipped datagrams do not
    // prolong the wait.
    const std::int64_t deadline = sentAt + timeoutMs * 1'000'000;

    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        std::size_t received = 0;
        Ipv4Endpoint from;
        switch (socket.receiveUntil(buffer, received, from, deadline)) {
            case UdpDatagramSocket::Receive::TimedOut: return {PingOutcome::Timeout};
            case UdpDatagramSocket::Receive::Failed: return {PingOutcome::ReceiveFailed};
            case UdpDatagramSocket::Receive::Datagram: break;
        }
        if (received < 4) return {PingOutcome::ReceiveFailed};
        if (from.address != *address) continue;
        // Only the received bytes are passed on, since the rest of the buffer may still hold an
        // earlier, skipped datagram.
        if (!isPingReply(std::span<const std::uint8_t>(buffer.data(), received), sequence)) continue;
        return {PingOutcome::Answered, (clock.nowNs() - sentAt) / 1000};
    }
}

std::optional<std::string_view> pingFailureEvent(PingOutcome outcome, int consecutiveFailures, bool everAnswered,
                                                 std::int64_t lastSeenNs, std::int64_t nowNs) {
    if (outcome == PingOutcome::Answered || consecutiveFailures < kPingFailuresBeforeEvent) return std::nullopt;
    if (everAnswered) {
        if (outcome == PingOutcome::Timeout) return "idn.ping_timeout";
        if (outcome == PingOutcome::ReceiveFailed) return "idn.ping_protocol_error";
        return "idn.ping_failed";
    }
    // A controller last seen at 10 s that never answered raises this from 85 s on, whatever the
    // outcome of the failed ping.
    if (lastSeenNs != 0 && nowNs - lastSeenNs >= kDiscoveryStaleNs) return "idn.discovery_stale";
    return std::nullopt;
}

}  // namespace orvane::idn

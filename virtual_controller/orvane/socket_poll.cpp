// The socket waits of the host's non-blocking loops: a socket and the
// endpoint's stop wake-up polled together, with timeouts taken from the
// deadline of the wait rather than a fixed short step.

#include <algorithm>

#include "virtual_controller/orvane/protocol_endpoint.hpp"

namespace orvane_link::virtual_controller::orvane_protocol {

namespace {

bool processClockIsReal() {
    return dynamic_cast<const orvane::platform::SteadyClock*>(&orvane::platform::steadyClock()) != nullptr;
}

}  // namespace

void waitSocketReady(const ProtocolEndpoint& endpoint, asio::detail::socket_type handle, SocketReadiness what,
                     int timeoutMs) {
    using orvane::platform::PollFor;
    orvane::platform::waitReadyOrWoken(static_cast<orvane::platform::PollHandle>(handle),
                                       what == SocketReadiness::Read ? PollFor::Read : PollFor::Write, endpoint.wake,
                                       timeoutMs);
}

int sessionPollTimeoutMs(std::int64_t remainingNs, bool realClock) {
    if (remainingNs <= 0) return 0;
    if (!realClock) return kSimulatedClockPollMs;
    // Rounded up, so a wait never ends just short of its deadline and spins.
    const std::int64_t ms = remainingNs / 1'000'000 + (remainingNs % 1'000'000 != 0 ? 1 : 0);
    return static_cast<int>(std::min<std::int64_t>(ms, kSessionPollCapMs));
}

void waitSocketUntil(const ProtocolEndpoint& endpoint, asio::detail::socket_type handle, SocketReadiness what,
                     std::int64_t deadlineNs) {
    const std::int64_t remaining = deadlineNs - orvane::platform::nowNs();
    waitSocketReady(endpoint, handle, what, sessionPollTimeoutMs(remaining, processClockIsReal()));
}

}  // namespace orvane_link::virtual_controller::orvane_protocol

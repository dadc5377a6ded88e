#pragma once
// IDN-Hello ping of one IDN network controller, and the rule that turns a
// run of failed pings into a controller event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::idn {

// The controller's IDN-Hello address; an empty host or port 0 is no target.
struct IdnTarget {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const IdnTarget&, const IdnTarget&) = default;
};

enum class PingOutcome { Answered, Timeout, SendFailed, WaitFailed, ReceiveFailed, NoTarget, NoSocket };
std::string_view pingOutcomeName(PingOutcome outcome);

struct PingResult {
    PingOutcome outcome = PingOutcome::NoTarget;
    std::int64_t roundTripUs = 0;
};

inline constexpr std::int64_t kPingTimeoutMs = 250;

// One ping from a fresh socket: the 4-byte request, then datagrams until a
// matching reply from the target's address or until `timeoutMs` after the
// send (clock seam). Replies from other hosts, with another first byte or
// another sequence are skipped; a datagram shorter than 4 bytes ends the ping
// as a receive failure.
PingResult pingIdnTarget(const IdnTarget& target, std::uint16_t sequence, std::int64_t timeoutMs = kPingTimeoutMs);

inline constexpr int kPingFailuresBeforeEvent = 3;
inline constexpr std::int64_t kDiscoveryStaleNs = 75'000'000'000LL;

// The warning a failed ping raises, if any: from the third consecutive
// failure, by outcome for a controller that answered before; for one that
// never answered only "idn.discovery_stale", once discovery has not seen it
// for 75 s (lastSeenNs 0 = never seen).
std::optional<std::string_view> pingFailureEvent(PingOutcome outcome, int consecutiveFailures, bool everAnswered,
                                                 std::int64_t lastSeenNs, std::int64_t nowNs);

}  // namespace orvane::idn

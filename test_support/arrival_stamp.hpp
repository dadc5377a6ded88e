#pragma once
// When a received packet reached this host, on the steady clock: from the
// kernel's receive stamp (SO_TIMESTAMPNS), which is on the real-time clock.
// Emulated units judge a command by it, so that their own thread, held up
// on a busy machine, cannot make them see a host as late.

#if defined(__linux__)

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/clock.hpp"

namespace orvane::test {

struct ClockPair {
    std::int64_t steadyNs = 0;
    std::int64_t realNs = 0;
};

// The steady and the real clock read as one instant. A pair whose reads a
// preemption split would misdate every stamp by the pause, so the real read
// is bracketed by two steady reads and the tightest of a few tries wins.
template <class ReadSteady, class ReadReal>
ClockPair readClockPair(ReadSteady readSteady, ReadReal readReal) {
    constexpr std::int64_t kTightNs = 2'000;
    ClockPair best;
    std::int64_t bestSpan = -1;
    for (int attempt = 0; attempt < 8 && (bestSpan < 0 || bestSpan > kTightNs); ++attempt) {
        const std::int64_t before = readSteady();
        const std::int64_t real = readReal();
        const std::int64_t span = readSteady() - before;
        if (bestSpan < 0 || span < bestSpan) {
            bestSpan = span;
            best = {before + span / 2, real};
        }
    }
    return best;
}

inline std::int64_t realClockNs() {
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    return static_cast<std::int64_t>(real.tv_sec) * 1'000'000'000 + real.tv_nsec;
}

// `stamp` (real time) on the steady clock of `now`; never later than now.
inline std::int64_t steadyTimeOfStamp(const timespec& stamp, const ClockPair& now) {
    const std::int64_t stampNs = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    return now.steadyNs - std::max<std::int64_t>(0, now.realNs - stampNs);
}

// The arrival of what `msg` received; now when it carries no stamp.
inline std::int64_t kernelArrivalNs(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        return steadyTimeOfStamp(stamp, readClockPair([] { return platform::nowNs(); }, realClockNs));
    }
    return platform::nowNs();
}

}  // namespace orvane::test

#endif

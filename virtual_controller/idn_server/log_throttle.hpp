#pragma once
// Keeps lines that a peer can cause once per packet or connection to one per
// second per kind; the next line of a kind that gets through tells how many
// were left out. A kind is the address of its format text.
//
// One owner thread per throttle (the network thread's environment, a
// feeder's adapter); no locks.

#include <array>
#include <cstdint>

class LogThrottle {
public:
    static constexpr std::int64_t kIntervalNs = 1'000'000'000;

    // True when a line of `kind` may be written at `nowNs`; `leftOut` is then
    // the number refused since the last one written.
    bool admit(const void* kind, std::int64_t nowNs, std::uint64_t& leftOut);

private:
    struct Entry {
        const void* kind = nullptr;
        std::int64_t lastNs = 0;
        std::uint64_t leftOut = 0;
    };
    // Formats are a fixed set of literals; a small table covers them all, and
    // a full table reuses the least recently written entry.
    std::array<Entry, 64> entries_{};
};

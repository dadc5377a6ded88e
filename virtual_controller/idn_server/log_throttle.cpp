/*
 * Finds the kind's entry by address, then either counts the line as left out or admits it and
 * hands over that count.
 */
#include "virtual_controller/idn_server/log_throttle.hpp"

bool LogThrottle::admit(const void* kind, std::int64_t nowNs, std::uint64_t& leftOut) {
    Entry* oldest = &entries_[0];
    for (Entry& e : entries_) {
        if (e.kind == kind) {
            if (nowNs - e.lastNs < kIntervalNs) {
                ++e.leftOut;
                return false;
            }
            leftOut = e.leftOut;
            e.leftOut = 0;
            e.lastNs = nowNs;
            return true;
        }
        if (e.kind == nullptr || e.lastNs < oldest->lastNs) oldest = &e;
        // Entries fill in order, so nothing lies beyond an empty one.
        if (e.kind == nullptr) break;
    }
    *oldest = Entry{kind, nowNs, 0};
    leftOut = 0;
    return true;
}

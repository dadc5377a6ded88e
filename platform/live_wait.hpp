#pragma once
// Bounds that name or hold someone, kept in live time (platform/clock.hpp):
// time the whole process was stopped counts for nobody. Whoever waits for a
// live deadline looks at least every kLiveSliceNs, so a look that comes
// seconds late is a stop, not a wait.
//
// And how a load that has not finished is told from a hung one: by the
// processor time its process or thread used, not by the wall clock of a busy
// machine. One that still uses processor time is working; one that used
// the bound's worth, or none for the bound, or ran past the cap, is not.
//
// Threads: any. A LiveDeadline or a HangWatch belongs to one thread.

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"

namespace orvane::platform {

class LiveDeadline {
public:
    // `boundNs` of live time from now.
    LiveDeadline(Clock& clock, std::int64_t boundNs);
    static LiveDeadline at(Clock& clock, std::int64_t liveDeadlineNs);

    bool passed() const { return clock_->liveNs() >= deadlineNs_; }
    // How long to wait (steady ns) before looking again: what is left, at
    // most kLiveSliceNs; 0 once passed.
    std::int64_t sliceNs() const;
    std::int64_t deadlineNs() const { return deadlineNs_; }

private:
    LiveDeadline() = default;
    Clock* clock_ = nullptr;
    std::int64_t deadlineNs_ = 0;
};

// Sleeps on `clock` in slices until its live time reaches `liveDeadlineNs`
// (true) or `interrupt` is raised (false).
bool sleepUntilLive(Clock& clock, std::int64_t liveDeadlineNs, const Interrupt* interrupt = nullptr);

// The live deadline that leaves as much time as `steadyDeadlineNs` leaves now.
std::int64_t liveDeadlineOf(Clock& clock, std::int64_t steadyDeadlineNs);

// When a load that has not finished counts as hung: it used `cpuNs` of
// processor time; or it used none for `idleNs` of live time (it waits for
// something that does not come); or it ran `capNs` of live time (too slow).
struct HangRule {
    std::int64_t cpuNs = 0;
    std::int64_t idleNs = 0;
    std::int64_t capNs = 0;
    // `bound` of processor time and of idleness; a cap of twelve bounds.
    static HangRule within(std::chrono::milliseconds bound);
};

enum class HangVerdict {
    Working,
    UsedItsTime,  // processor time of the bound used
    Idle,         // none used for the bound
    TooSlow,      // past the cap
};

class HangWatch {
public:
    HangWatch(const HangRule& rule, std::int64_t liveNowNs);
    // One look: the processor time used so far (< 0: unknown, taken as none
    // used since the last look) at live time `liveNowNs`. While `paused` (the
    // process stopped from outside) using none is no idleness.
    HangVerdict look(std::int64_t cpuNs, std::int64_t liveNowNs, bool paused = false);
    std::int64_t cpuNs() const { return cpuNs_; }

private:
    HangRule rule_;
    std::int64_t startNs_;
    std::int64_t progressNs_;  // live time processor time was last seen used
    std::int64_t cpuNs_ = 0;
};

// What /proc/<pid>/stat says of a process: its processor time (user and
// system, all its threads) and whether it is stopped (by a signal or a
// tracer). None when the text is not such a line.
struct ProcessCpu {
    std::int64_t cpuNs = 0;
    bool stopped = false;
};
std::optional<ProcessCpu> parseProcessStat(std::string_view text, long ticksPerSecond);
// Of a child not yet reaped (its pid is not reused meanwhile).
std::optional<ProcessCpu> readProcessCpu(pid_t pid);

// The processor-time clock of the calling thread; none where there is none.
std::optional<clockid_t> currentThreadCpuClock();
// Its reading in ns, or -1 (the thread ended).
std::int64_t readCpuClockNs(clockid_t clock);

}  // namespace orvane::platform

#pragma once
// Bounds that name or hold someone, kept in live time (platform/clock.hpp):
// time the whole process was stopped counts for nobody. Whoever waits for a
// live deadline looks at least every kLiveSliceNs, so a look that comes
// seconds late is a stop, not a wait. A process starved of processor time
// shows such gaps too, and would then never reach its deadline: so every live
// bound also ends at a plain steady-clock ceiling (ceilingOf), whatever the
// gaps.
//
// And how a load that has not finished is told from a hung one: by the time
// it had, not by the wall clock of a busy machine. One that used the bound's
// processor time, or had the bound's live time while not waiting for a
// processor (the kernel's per-thread schedstat), or ran past the cap, is hung.
// Time it waited for a processor or was stopped counts for nobody.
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

// The steady-clock ceiling of a live bound: four times the bound, and at
// least 20 s, so a busy machine does not reach it and a starved process still
// ends its waits.
inline constexpr std::int64_t kMinCeilingNs = 20'000'000'000;
std::int64_t ceilingOf(std::int64_t boundNs);

// A moment read on both clocks, for bounds counted from it.
struct LiveMark {
    std::int64_t liveNs = 0;
    std::int64_t steadyNs = 0;
    static LiveMark now(Clock& clock);
};

// Whether `boundNs` has passed since `since`: in live time, or its ceiling in
// steady time.
bool boundPassed(Clock& clock, const LiveMark& since, std::int64_t boundNs);

class LiveDeadline {
public:
    // `boundNs` of live time from now, its ceiling of steady time from now.
    LiveDeadline(Clock& clock, std::int64_t boundNs);
    // `boundNs` from `since`.
    LiveDeadline(Clock& clock, const LiveMark& since, std::int64_t boundNs);
    // A live deadline; its bound is what is left of it now.
    static LiveDeadline at(Clock& clock, std::int64_t liveDeadlineNs);

    bool passed() const;
    // How long to wait (steady ns) before looking again: what is left, at
    // most kLiveSliceNs; 0 once passed.
    std::int64_t sliceNs() const;
    std::int64_t deadlineNs() const { return deadlineNs_; }
    std::int64_t ceilingNs() const { return ceilingNs_; }  // steady

private:
    LiveDeadline() = default;
    Clock* clock_ = nullptr;
    std::int64_t deadlineNs_ = 0;
    std::int64_t ceilingNs_ = 0;
};

// Sleeps on `clock` in slices until its live time reaches `liveDeadlineNs`
// or the ceiling of what was left of it at the call passes (true), or
// `interrupt` is raised (false).
bool sleepUntilLive(Clock& clock, std::int64_t liveDeadlineNs, const Interrupt* interrupt = nullptr);

// The live deadline that leaves as much time as `steadyDeadlineNs` leaves now.
std::int64_t liveDeadlineOf(Clock& clock, std::int64_t steadyDeadlineNs);

// When a load that has not finished counts as hung: it used `cpuNs` of
// processor time; or it had `idleNs` of live time while not waiting for a
// processor (named as using its time when it was on a processor nearly all
// of it; where waits cannot be read: it used none for `idleNs`); or it ran
// `capNs` of live time (too slow), or the cap's ceiling of steady time.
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
    Idle,         // none used for the bound (where run-queue waits cannot be read)
    NotFinished,  // the bound's time had, not waiting for a processor
    TooSlow,      // past the cap
};

// One look at a load.
struct HangSample {
    std::int64_t cpuNs = -1;     // processor time used so far; < 0: unknown, taken as none since the last look
    std::int64_t waitedNs = -1;  // time its thread waited for a processor so far; < 0: unknown
    bool paused = false;         // stopped from outside
    std::int64_t liveNs = 0;
    std::int64_t steadyNs = 0;
};

class HangWatch {
public:
    HangWatch(const HangRule& rule, std::int64_t liveNowNs, std::int64_t steadyNowNs);
    explicit HangWatch(const HangRule& rule, std::int64_t liveNowNs = 0) : HangWatch(rule, liveNowNs, liveNowNs) {}
    HangVerdict look(const HangSample& sample);
    // A look without run-queue waits, on live time alone.
    HangVerdict look(std::int64_t cpuNs, std::int64_t liveNowNs, bool paused = false) {
        return look(HangSample{cpuNs, -1, paused, liveNowNs, liveNowNs + (steadyStartNs_ - startNs_)});
    }
    std::int64_t cpuNs() const { return cpuNs_; }

private:
    HangRule rule_;
    std::int64_t startNs_;
    std::int64_t steadyStartNs_;
    std::int64_t progressNs_;  // live time processor time was last seen used
    std::int64_t cpuNs_ = 0;
    std::int64_t lastNs_;        // live time of the last look
    std::int64_t waitedNs_ = 0;  // run-queue wait at the last look that read it
    std::int64_t hadNs_ = 0;     // live time not waiting for a processor nor stopped
    bool waitsRead_ = true;      // run-queue waits were read at every look so far
};

// What /proc/<pid>/task/<tid>/schedstat says of a thread ("<on a processor
// ns> <waiting on a run queue ns> <timeslices>"): its time waiting on a run
// queue. None when the text is not such a line.
struct ThreadSched {
    std::int64_t waitedNs = 0;
};
std::optional<ThreadSched> parseSchedstat(std::string_view text);
// Of a thread of a child not yet reaped, or of this process (pid = getpid()).
std::optional<ThreadSched> readThreadSched(pid_t pid, pid_t tid);
// The calling thread's id.
pid_t currentThreadId();

// What /proc/<pid>/stat says of a process: its processor time (user and
// system, all its threads) and whether it is stopped (by a signal or a
// tracer). None when the text is not such a line.
struct ProcessCpu {
    std::int64_t cpuNs = 0;
    bool stopped = false;
    pid_t parent = 0;  // its parent process now
};
std::optional<ProcessCpu> parseProcessStat(std::string_view text, long ticksPerSecond);
// Of a child not yet reaped (its pid is not reused meanwhile).
std::optional<ProcessCpu> readProcessCpu(pid_t pid);

// The processor-time clock of the calling thread; none where there is none.
std::optional<clockid_t> currentThreadCpuClock();
// Its reading in ns, or -1 (the thread ended).
std::int64_t readCpuClockNs(clockid_t clock);

}  // namespace orvane::platform

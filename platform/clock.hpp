#pragma once
// The clock seam. Every wait and every time reading of the engine goes through
// `steadyClock()`, so tests can swap in a ManualClock and run long timeouts in
// milliseconds.
//
// Live time: the steady clock with the time the whole process was stopped
// cut out (Ctrl+Z then fg, a debugger, a paused VM). A bound that names or
// holds someone counts live time: a stop shorter than the bound's steady
// ceiling (ceilingOf, platform/live_wait.hpp) is no evidence against anyone;
// one past it ends the bound all the same, as a starved process must, and
// whoever it waited for is named. No clock says when a process was stopped,
// so it is seen from the readings: one that comes more than kStopGapNs after
// the one before (in the whole process) marks a stop, and that gap is cut
// out. So whoever waits for a live deadline looks at least every kLiveSliceNs
// (platform/live_wait.hpp); a gap nobody watched (an idle program) is cut
// too, which shortens nothing that anyone was measuring. A thread the
// scheduler keeps waiting is late by milliseconds, a stop by seconds; a late
// wake counted as a stop only makes a bound longer, never shorter.

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvane::platform {

// A raisable flag that wakes any sleeper waiting on it. Used as the cancel or
// stop signal of a thread's interruptible waits.
class Interrupt {
public:
    void raise();
    void clear();
    bool raised() const { return flag_.load(std::memory_order_acquire) != 0; }

private:
    friend class SteadyClock;
    friend class ManualClock;
    // A 32-bit word so that Linux sleepers can wait on it directly (futex):
    // one system call per sleep, and none for a raise nobody waits for.
    std::atomic<std::uint32_t> flag_{0};
    std::atomic<int> waiters_{0};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Steady time in nanoseconds.
    virtual std::int64_t nowNs() const = 0;
    // Waits until `deadlineNs` (steady ns) or until `interrupt` is raised.
    // Returns true when the deadline was reached, false when interrupted.
    virtual bool sleepUntil(std::int64_t deadlineNs, const Interrupt* interrupt = nullptr) = 0;

    bool sleepFor(std::int64_t durationNs, const Interrupt* interrupt = nullptr) {
        return sleepUntil(nowNs() + durationNs, interrupt);
    }
    bool sleepForMs(std::int64_t ms, const Interrupt* interrupt = nullptr) {
        return sleepFor(ms * 1'000'000, interrupt);
    }
    std::int64_t nowMs() const { return nowNs() / 1'000'000; }
    // Live time in nanoseconds (see the top of this file); a clock that sees
    // no stops has the steady time.
    virtual std::int64_t liveNs() const { return nowNs(); }
};

inline constexpr std::int64_t kStopGapNs = 500'000'000;
inline constexpr std::int64_t kLiveSliceNs = 100'000'000;

// The stop detection of live time, on readings of a steady clock given in
// order: the live time of each.
class StopGapCut {
public:
    std::int64_t live(std::int64_t steadyNs) {
        if (lastNs_ != kNone && steadyNs - lastNs_ > kStopGapNs) cutNs_ += steadyNs - lastNs_;
        if (lastNs_ == kNone || steadyNs > lastNs_) lastNs_ = steadyNs;
        return steadyNs - cutNs_;
    }
    std::int64_t cutNs() const { return cutNs_; }

private:
    static constexpr std::int64_t kNone = INT64_MIN;
    std::int64_t lastNs_ = kNone;
    std::int64_t cutNs_ = 0;
};

// The real steady clock.
class SteadyClock final : public Clock {
public:
    std::int64_t nowNs() const override;
    bool sleepUntil(std::int64_t deadlineNs, const Interrupt* interrupt = nullptr) override;
    // One live time for the whole process, whichever SteadyClock reads it.
    std::int64_t liveNs() const override;
};

// A clock for tests. Time moves only through advance()/setNow(), or, with
// auto-advance on, jumps to the deadline of every sleep (simulated time).
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t startNs = 1'000'000'000'000LL, bool autoAdvance = false);
    std::int64_t nowNs() const override;
    bool sleepUntil(std::int64_t deadlineNs, const Interrupt* interrupt = nullptr) override;

    void advanceNs(std::int64_t ns);
    void advanceMs(std::int64_t ms) { advanceNs(ms * 1'000'000); }
    // Time passes as in a stop of the whole process: steady time moves on,
    // live time does not. A ManualClock sees no other stops.
    void stopForMs(std::int64_t ms);
    std::int64_t liveNs() const override;
    void setNowNs(std::int64_t ns);
    void setAutoAdvance(bool on);
    // Number of threads currently blocked in sleepUntil (lets a test step
    // time only once a worker is waiting).
    int sleepers() const;
    // Whether some thread sleeps and every sleeper still waits for time to
    // pass: one woken by the last step but not yet run is not waiting, so a
    // test stepping only then never outruns a late worker.
    bool allSleepersWaiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::int64_t now_;
    std::int64_t stoppedNs_ = 0;
    bool autoAdvance_;
    std::vector<std::int64_t> deadlines_;  // one per sleeper
};

// The process clock: the real steady clock unless a test installed another.
Clock& steadyClock();
std::int64_t nowNs();

// Installs `clock` as the process clock for the lifetime of this object.
class ScopedClockOverride {
public:
    explicit ScopedClockOverride(Clock& clock);
    ~ScopedClockOverride();
    ScopedClockOverride(const ScopedClockOverride&) = delete;
    ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

private:
    Clock* previous_;
};

}  // namespace orvane::platform

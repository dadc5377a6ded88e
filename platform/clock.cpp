#include "platform/clock.hpp"

#include <thread>

namespace orvane::platform {

void Interrupt::raise() {
    {
        std::lock_guard lock(mutex_);
        flag_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

void Interrupt::clear() {
    std::lock_guard lock(mutex_);
    flag_.store(false, std::memory_order_release);
}

std::int64_t SteadyClock::nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SteadyClock::sleepUntil(std::int64_t deadlineNs, const Interrupt* interrupt) {
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs));
    if (interrupt == nullptr) {
        std::this_thread::sleep_until(deadline);
        return true;
    }
    auto* in = const_cast<Interrupt*>(interrupt);
    std::unique_lock lock(in->mutex_);
    const bool interrupted = in->cv_.wait_until(lock, deadline, [in] { return in->raised(); });
    return !interrupted;
}

ManualClock::ManualClock(std::int64_t startNs, bool autoAdvance) : now_(startNs), autoAdvance_(autoAdvance) {}

std::int64_t ManualClock::nowNs() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualClock::sleepUntil(std::int64_t deadlineNs, const Interrupt* interrupt) {
    std::unique_lock lock(mutex_);
    if (interrupt && interrupt->raised()) return false;
    if (autoAdvance_) {
        if (deadlineNs > now_) now_ = deadlineNs;
        cv_.notify_all();
        lock.unlock();
        std::this_thread::yield();
        return true;
    }
    ++sleepers_;
    cv_.notify_all();
    bool reached = true;
    // Interrupts have their own condition variable; poll them at a short
    // real-time step so a raised flag is seen promptly.
    while (now_ < deadlineNs) {
        if (interrupt && interrupt->raised()) {
            reached = false;
            break;
        }
        if (autoAdvance_) {
            now_ = deadlineNs;
            break;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
    --sleepers_;
    return reached;
}

void ManualClock::advanceNs(std::int64_t ns) {
    {
        std::lock_guard lock(mutex_);
        now_ += ns;
    }
    cv_.notify_all();
}

void ManualClock::setNowNs(std::int64_t ns) {
    {
        std::lock_guard lock(mutex_);
        now_ = ns;
    }
    cv_.notify_all();
}

void ManualClock::setAutoAdvance(bool on) {
    {
        std::lock_guard lock(mutex_);
        autoAdvance_ = on;
    }
    cv_.notify_all();
}

int ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

namespace {
SteadyClock& realClock() {
    static SteadyClock clock;
    return clock;
}
std::atomic<Clock*>& currentClock() {
    static std::atomic<Clock*> current{&realClock()};
    return current;
}
}  // namespace

Clock& steadyClock() { return *currentClock().load(std::memory_order_acquire); }

std::int64_t nowNs() { return steadyClock().nowNs(); }

ScopedClockOverride::ScopedClockOverride(Clock& clock)
    : previous_(currentClock().exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClockOverride::~ScopedClockOverride() { currentClock().store(previous_, std::memory_order_release); }

}  // namespace orvane::platform

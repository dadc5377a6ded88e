#include "platform/clock.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#endif

namespace orvane::platform {

#if defined(__linux__)
namespace {
long futexCall(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* deadline) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, deadline, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
}
}  // namespace

void Interrupt::raise() {
    flag_.store(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0) futexCall(&flag_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    // ManualClock sleepers poll the flag; nothing else waits on cv_ here.
}

void Interrupt::clear() { flag_.store(0, std::memory_order_release); }
#else
void Interrupt::raise() {
    {
        std::lock_guard lock(mutex_);
        flag_.store(1, std::memory_order_release);
    }
    cv_.notify_all();
}

void Interrupt::clear() {
    std::lock_guard lock(mutex_);
    flag_.store(0, std::memory_order_release);
}
#endif

std::int64_t SteadyClock::nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SteadyClock::sleepUntil(std::int64_t deadlineNs, const Interrupt* interrupt) {
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs));
    if (interrupt == nullptr) {
        std::this_thread::sleep_until(deadline);
        return true;
    }
    auto* in = const_cast<Interrupt*>(interrupt);
#if defined(__linux__)
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000);
    until.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000);
    if (deadlineNs < 0) until = timespec{0, 0};
    in->waiters_.fetch_add(1, std::memory_order_seq_cst);
    bool reached = false;
    for (;;) {
        if (in->flag_.load(std::memory_order_seq_cst) != 0) break;
        // An absolute steady-clock deadline: the wait ends when the flag
        // leaves 0, on a raise, or at the deadline.
        const long r = futexCall(&in->flag_, FUTEX_WAIT_BITSET_PRIVATE, 0, &until);
        if (r == -1 && errno == ETIMEDOUT) {
            reached = !in->raised();
            break;
        }
        if (r == -1 && errno != EAGAIN && errno != EINTR) {
            // No futex: finish the wait the portable way.
            std::this_thread::sleep_until(deadline);
            reached = !in->raised();
            break;
        }
    }
    in->waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return reached;
#else
    std::unique_lock lock(in->mutex_);
    const bool interrupted = in->cv_.wait_until(lock, deadline, [in] { return in->raised(); });
    return !interrupted;
#endif
}

namespace {
// A reading this close to the last one seen cannot end a stop (kStopGapNs is
// far longer), so it needs no lock: streaming workers read the live clock at
// every plugin call.
constexpr std::int64_t kLiveStepNs = 50'000'000;
constexpr std::int64_t kNoReading = INT64_MIN;

struct LiveState {
    std::mutex mutex;
    StopGapCut cut;
    // Copies of the cut's state for lock-free readers: the cut is published
    // before the last reading, so whoever sees a reading sees its cut.
    std::atomic<std::int64_t> cutNs{0};
    std::atomic<std::int64_t> lastNs{kNoReading};
};
LiveState& liveState() {
    // Never destroyed: an exit's watchdog reads it while static objects go.
    static auto* state = new LiveState;
    return *state;
}
}  // namespace

std::int64_t SteadyClock::liveNs() const {
    auto& state = liveState();
    const std::int64_t now = nowNs();
    const std::int64_t last = state.lastNs.load(std::memory_order_acquire);
    if (last != kNoReading && now - last < kLiveStepNs) return now - state.cutNs.load(std::memory_order_acquire);
    // Under the lock, so the readings that may end a stop reach the cut in their order.
    std::lock_guard lock(state.mutex);
    const std::int64_t live = state.cut.live(now);
    state.cutNs.store(state.cut.cutNs(), std::memory_order_release);
    // Every store is made under the lock: the last reading only moves forward.
    const std::int64_t seen = state.lastNs.load(std::memory_order_relaxed);
    if (seen == kNoReading || now > seen) state.lastNs.store(now, std::memory_order_release);
    return live;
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
    deadlines_.push_back(deadlineNs);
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
    deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadlineNs));
    return reached;
}

void ManualClock::advanceNs(std::int64_t ns) {
    {
        std::lock_guard lock(mutex_);
        now_ += ns;
    }
    cv_.notify_all();
}

void ManualClock::stopForMs(std::int64_t ms) {
    {
        std::lock_guard lock(mutex_);
        now_ += ms * 1'000'000;
        stoppedNs_ += ms * 1'000'000;
    }
    cv_.notify_all();
}

std::int64_t ManualClock::liveNs() const {
    std::lock_guard lock(mutex_);
    return now_ - stoppedNs_;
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
    return static_cast<int>(deadlines_.size());
}

bool ManualClock::allSleepersWaiting() const {
    std::lock_guard lock(mutex_);
    return !deadlines_.empty() &&
           std::all_of(deadlines_.begin(), deadlines_.end(), [this](std::int64_t d) { return d > now_; });
}

namespace {
SteadyClock& realClock() {
    // Never destroyed: threads left behind in a call (a plugin's) read it after main returns.
    static auto* clock = new SteadyClock;
    return *clock;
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

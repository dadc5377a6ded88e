#pragma once
// A test clock that runs at real speed except while a condition says a peer
// still has work in hand: then it stands still. A fixed window the code under
// test waits through (a scan, a reply deadline) so never closes on an answer
// that a loaded machine schedules late, and still ends on its own once the
// peer is done.
//
// Threads: any thread may read or sleep on it; one mutex guards the held
// total. The condition is called with that mutex held, so it must not touch
// the clock. Time held adds up to at most `maxHeld` of real time, so a peer
// that never settles fails the test instead of hanging it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/clock.hpp"

namespace orvane::test {

class HeldClock final : public platform::Clock {
public:
    explicit HeldClock(std::function<bool()> held, std::chrono::milliseconds maxHeld = std::chrono::seconds(10))
        : held_(std::move(held)), maxHeldNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(maxHeld).count()) {}

    std::int64_t nowNs() const override {
        std::lock_guard lock(mutex_);
        const std::int64_t real = real_.nowNs();
        if (holdingSince_ >= 0) {
            if (heldNs_ + (real - holdingSince_) < maxHeldNs_ && held_()) return holdingSince_ - heldNs_;
            heldNs_ += real - holdingSince_;
            holdingSince_ = -1;
        } else if (heldNs_ < maxHeldNs_ && held_()) {
            holdingSince_ = real;
        }
        return real - heldNs_;
    }

    // Sleeps in short real slices so that a hold starting or ending is seen.
    bool sleepUntil(std::int64_t deadlineNs, const platform::Interrupt* interrupt = nullptr) override {
        for (;;) {
            if (interrupt != nullptr && interrupt->raised()) return false;
            const std::int64_t now = nowNs();
            if (now >= deadlineNs) return true;
            if (!real_.sleepFor(std::min<std::int64_t>(deadlineNs - now, kSliceNs), interrupt)) return false;
        }
    }

private:
    static constexpr std::int64_t kSliceNs = 1'000'000;

    std::function<bool()> held_;
    const std::int64_t maxHeldNs_;
    mutable platform::SteadyClock real_;
    mutable std::mutex mutex_;
    mutable std::int64_t heldNs_ = 0;         // real time spent held so far
    mutable std::int64_t holdingSince_ = -1;  // real time the current hold began, or -1
};

}  // namespace orvane::test

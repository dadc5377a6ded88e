#pragma once
// A bounded wait around a phase that must end (a teardown, a join): when the
// phase outlives its limit, the stack of every thread still alive is written
// to standard error and the process ends with exit code 3, so a hang shows
// where it is instead of running into a test's timeout. Threads: one
// watchdog thread while armed; the dump interrupts each other thread with a
// real-time signal, one at a time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::test {

// Writes the name and stack of every thread of this process (the caller's
// included) to standard error.
void dumpThreadStacks();

class HangWatchdog {
public:
    HangWatchdog() = default;
    // Disarms and joins the watchdog thread.
    ~HangWatchdog();
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;

    // Starts the clock: `what` must end (disarm or destruction) within `limit`.
    void arm(std::chrono::milliseconds limit, std::string what);
    void disarm();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    std::thread thread_;
};

}  // namespace orvane::test

#pragma once
// Raising a worker thread's scheduling priority, best effort.
// Windows: THREAD_PRIORITY_HIGHEST, then the multimedia class scheduler task
// "Pro Audio" (avrt.dll loaded at run time, reverted on destruction).
// Elsewhere: the real-time round-robin class when the process's real-time
// priority limit permits it, else a better nice value for this thread.
// Nothing here throws or stops the thread; the steps that failed are reported
// so the caller can log them in its own words.

#include <string>
#include <vector>

namespace orvane::platform {

class ThreadPriorityBoost {
public:
    struct Failure {
        std::string call;  // the system call that failed, e.g. "setpriority"
        long errorCode = 0;
    };

    // Applies the boost to the calling thread.
    ThreadPriorityBoost();
    // Reverts the multimedia registration (Windows); the priority stays.
    ~ThreadPriorityBoost();
    ThreadPriorityBoost(const ThreadPriorityBoost&) = delete;
    ThreadPriorityBoost& operator=(const ThreadPriorityBoost&) = delete;

    // Failed steps, in the order they were tried.
    const std::vector<Failure>& failures() const { return failures_; }
    // Undoes the multimedia registration (Windows) once; its failures are
    // then in revertFailures(). The destructor calls it too.
    void revert();
    const std::vector<Failure>& revertFailures() const { return revertFailures_; }
    // True when the thread runs above normal priority.
    bool raised() const { return raised_; }

private:
    std::vector<Failure> failures_;
    std::vector<Failure> revertFailures_;
    bool raised_ = false;
    bool reverted_ = false;
    [[maybe_unused]] void* library_ = nullptr;   // multimedia scheduling library (Windows)
    [[maybe_unused]] void* task_ = nullptr;      // multimedia task handle (Windows)
    [[maybe_unused]] void* revertFn_ = nullptr;  // its revert entry point
};

}  // namespace orvane::platform

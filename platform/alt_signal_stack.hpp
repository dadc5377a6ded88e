#pragma once
// An alternate signal stack for the calling thread, for its scope: a fatal
// signal handler installed with SA_ONSTACK (fatal_signal.hpp) then runs even
// when the thread's own stack is exhausted (a stack overflow). Made first
// thing on every thread that may run plugin code; the stack is given back
// when the scope ends, which must be on the same thread.
//
// Threads: each object belongs to the thread that made it.

#include <cstddef>

namespace orvane::platform {

class AltSignalStack {
public:
    AltSignalStack();
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

    // Whether this scope set the thread's alternate stack (false: it had one,
    // or none could be had).
    bool active() const { return memory_ != nullptr; }

private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
};

// For the main thread, which lives as long as the process: an alternate stack
// that is never given back. Later calls on a thread that has one do nothing.
void keepAltSignalStackForThisThread();

}  // namespace orvane::platform

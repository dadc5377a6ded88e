#pragma once
// A wake-up that a socket wait can sleep on next to the socket itself, so a
// thread blocked in a long poll ends the moment its owner stops instead of
// waking every few milliseconds to look at a flag.
//
// Level-triggered: once raised it stays raised, and its descriptor stays
// readable, until clear(). Every waiter of a stopping owner sees it.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace orvane::platform {

#ifdef _WIN32
using PollHandle = std::uintptr_t;  // a SOCKET
inline constexpr PollHandle kNoPollHandle = ~PollHandle{0};
#else
using PollHandle = int;
inline constexpr PollHandle kNoPollHandle = -1;
#endif

class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    void raise();
    void clear();
    bool raised() const { return raised_.load(std::memory_order_acquire); }

    // The descriptor that reads as ready while raised, or kNoPollHandle where
    // there is none (Windows, or no descriptor could be made). Waiters then
    // fall back to short poll steps and look at raised().
    PollHandle pollHandle() const { return readFd_; }

private:
    std::atomic<bool> raised_{false};
    std::mutex mutex_;  // orders raise and clear against the descriptor's state
    PollHandle readFd_ = kNoPollHandle;
    PollHandle writeFd_ = kNoPollHandle;  // the same as readFd_ for an eventfd
};

enum class PollFor { Read, Write };
enum class WaitResult { Ready, Woken, TimedOut };

// Short step of the fallback waits that cannot sleep on the wake-up itself.
inline constexpr int kWakeFallbackStepMs = 2;

// Waits at most `timeoutMs` of real time (negative: no limit) until `handle`
// is ready for `what` or `wake` is raised. Woken wins when both hold. An
// error or hang-up on the handle counts as ready: the caller's next socket
// call reports it. Interrupted by a signal it returns TimedOut early, so
// callers judge their deadlines themselves.
WaitResult waitReadyOrWoken(PollHandle handle, PollFor what, const WakeFd& wake, int timeoutMs);

}  // namespace orvane::platform

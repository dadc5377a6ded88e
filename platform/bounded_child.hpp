#pragma once
// Short-lived helper programs run with a bound: several at once, each
// started fresh (posix_spawn, never a fork of this threaded process), its
// standard output read up to a byte bound. One judged hung by its rule
// (platform/live_wait.hpp: the processor time it used, or the live time its
// first thread had while not waiting for a processor, or the cap), or writing past the byte bound, is killed. Each
// child leads a process group of its own, so a signal to this program's
// group (a terminal's Ctrl+C, a service manager's stop) does not reach it:
// the caller ends its children through `cancel`. However a child ends, its
// group is killed (SIGKILL) before it is reaped, so nothing it started
// outlives it; no child is left behind, whatever it does.
//
// Threads: any; each call waits for its own children only (by their ids).

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/live_wait.hpp"
#include "platform/process_spawn.hpp"

namespace orvane::platform {

struct BoundedRun {
    enum class End {
        NotStarted,     // `error` says why
        Exited,         // exitCode
        Signalled,      // signal: it died of it
        TimedOut,       // killed when its rule judged it hung: `hang` says how
        TooMuchOutput,  // killed when its output passed the byte bound
        Cancelled,      // killed (or never started) when the cancel was raised
    };
    End end = End::NotStarted;
    int exitCode = -1;
    int signal = 0;
    std::string out;  // at most the byte bound
    std::string error;
    HangVerdict hang = HangVerdict::Working;
    bool stoppedFromOutside = false;  // TimedOut while stopped by a signal or a tracer
};

// Runs every request, at most `atOnce` at a time, each judged by `rule` from
// its own start; the results in the order of the requests. Once `cancel`
// (when given) is raised, every child is killed within kCancelStep and none
// started.
inline constexpr std::chrono::milliseconds kCancelStep{20};
std::vector<BoundedRun> runAllBounded(const std::vector<SpawnRequest>& requests, std::size_t maxOutputBytes,
                                      const HangRule& rule, std::size_t atOnce = 16, const Interrupt* cancel = nullptr);

}  // namespace orvane::platform

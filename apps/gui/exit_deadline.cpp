#include "apps/gui/exit_deadline.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/live_wait.hpp"
#include "platform/stop_signals.hpp"
#include "platform/thread_name.hpp"
#include "plugin/containment/crash_record.hpp"

namespace orvane::gui {

namespace {

// Plain objects only: the handlers and the watchdog read them while the
// program's static objects may already be destroyed.
std::atomic<bool> gExitAsked{false};
std::atomic<bool> gAskedBySignal{false};
std::atomic<long long> gAskedAtNs{0};
// Written once at the request: one for the backstop, one for the wake, so
// that a wake that waits (a display lock held by a stuck thread) never holds
// the backstop.
int gPipe[2] = {-1, -1};
int gWakePipe[2] = {-1, -1};

long long monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Records the first request; false when the exit was already asked for.
bool ask() {
    if (gExitAsked.exchange(true)) return false;
    gAskedAtNs.store(monotonicNs());
    const char byte = 1;
    for (const int to : {gPipe[1], gWakePipe[1]}) {
        if (to < 0) continue;
        [[maybe_unused]] const auto n = ::write(to, &byte, 1);
    }
    return true;
}

// On the signals' thread (a handler only when it could not be started).
void onTerminateSignal(int) {
    const bool already = gExitAsked.load();
    if (already) ::_exit(0);  // a second request: at once
    gAskedBySignal.store(true);
    if (!ask()) ::_exit(0);
}

struct Wake {
    std::mutex mutex;
    std::function<void()> call;
};

Wake& wakeSlot() {
    // Never destroyed: the watchdog may still take it during the exit.
    static Wake* slot = new Wake;
    return *slot;
}

// Waits for the request's byte on `fd`; false when the pipe failed.
bool requestArrives(int fd) {
    char byte = 0;
    while (::read(fd, &byte, 1) != 1) {
        if (errno != EINTR) return false;
    }
    return true;
}

void waker() {
    platform::setCurrentThreadName("exit-wake");
    if (!requestArrives(gWakePipe[0])) return;
    auto& wake = wakeSlot();
    std::lock_guard lock(wake.mutex);
    if (wake.call) wake.call();
}

// Takes no lock and allocates nothing from the request on: whatever a
// plugin holds, the process ends by the backstop.
void watchdog() {
    platform::setCurrentThreadName("exit-deadline");
    if (!requestArrives(gPipe[0])) return;
    // In live time: a stop of the whole program (Ctrl+Z, a debugger) while
    // it exits is no time the exit took, so the backstop does not fire from it;
    // its steady ceiling still ends a starved program.
    platform::SteadyClock clock;
    const long long endAt = gAskedAtNs.load() + std::chrono::nanoseconds(kExitBackstop).count();
    platform::sleepUntilLive(clock, platform::liveDeadlineOf(clock, endAt));
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, kExitBackstopLine, sizeof kExitBackstopLine - 1);
    plugin::hostEndsTheProcess();
    ::_exit(0);
}

}  // namespace

void takeExitSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::blockStopSignals();
        if (::pipe2(gPipe, O_CLOEXEC) != 0) gPipe[0] = gPipe[1] = -1;
        if (::pipe2(gWakePipe, O_CLOEXEC) != 0) gWakePipe[0] = gWakePipe[1] = -1;
        if (gPipe[0] >= 0) std::thread(watchdog).detach();
        if (gWakePipe[0] >= 0) std::thread(waker).detach();
        platform::watchStopSignals(&onTerminateSignal);
    });
}

void setExitWake(std::function<void()> wake) {
    auto& slot = wakeSlot();
    std::lock_guard lock(slot.mutex);
    slot.call = std::move(wake);
}

void clearExitWake() {
    auto& slot = wakeSlot();
    std::lock_guard lock(slot.mutex);
    slot.call = nullptr;
}

bool exitRequested() { return gAskedBySignal.load(); }

std::chrono::steady_clock::time_point beginExit() {
    ask();
    // steady_clock counts CLOCK_MONOTONIC, as the request's time does.
    const auto askedAt = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(gAskedAtNs.load())));
    return askedAt + kOrderlyExitBound;
}

void endProcessNow() {
    // The program ends itself: a fault a plugin recovered from is no crash.
    plugin::hostEndsTheProcess();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace orvane::gui

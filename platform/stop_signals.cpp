#include "platform/stop_signals.hpp"

#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"
#endif

namespace orvane::platform {

#ifndef _WIN32

namespace {

// Decided once, by the first call: a plugin that later sets SIGHUP to
// SIG_IGN must not turn a hangup into nothing.
sigset_t& stopSet() {
    static sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigaddset(&s, SIGTERM);
        struct sigaction hangup;
        std::memset(&hangup, 0, sizeof(hangup));
        // A hangup ignored at the start (nohup) stays ignored: not taken.
        if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) sigaddset(&s, SIGHUP);
        return s;
    }();
    return set;
}

std::atomic<bool> stopsBlocked{false};

std::atomic<bool> pipesIgnored{false};

// A child forked from the program is not the program: it starts with the
// stop signals as they were before the program blocked them, and SIGPIPE at
// its default, as a child a shell starts does, whatever it then runs.
void unblockInForkedChild() {
    if (stopsBlocked.load(std::memory_order_acquire)) pthread_sigmask(SIG_UNBLOCK, &stopSet(), nullptr);
    if (pipesIgnored.load(std::memory_order_acquire)) {
        struct sigaction standard;
        std::memset(&standard, 0, sizeof(standard));
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        sigaction(SIGPIPE, &standard, nullptr);
    }
}

void watchForksOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, unblockInForkedChild); });
}

std::atomic<void (*)(const char*)> senderReport{nullptr};
std::atomic<bool (*)(int, int)> senderJudge{nullptr};

// Sent by a process (kill, sigqueue, tgkill), not by the terminal or the kernel.
bool sentByProcess(const siginfo_t& info) { return info.si_pid > 0 && info.si_code <= 0; }

// A signal sent by a process: its sender, by id and name, to the program's report.
void nameSender(int signal, const siginfo_t& info) {
    const auto report = senderReport.load(std::memory_order_acquire);
    if (report == nullptr || !sentByProcess(info)) return;
    char name[64];
    processName(static_cast<int>(info.si_pid), name, sizeof name);
    const char* which = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    char text[160];
    std::snprintf(text, sizeof text, "%s came from process %d (%s)", which, static_cast<int>(info.si_pid), name);
    report(text);
}

// Whether a process that plugin code started sent it (the judge has said so).
bool plugins(int signal, const siginfo_t& info) {
    const auto judge = senderJudge.load(std::memory_order_acquire);
    return judge != nullptr && sentByProcess(info) && judge(signal, static_cast<int>(info.si_pid));
}

// Every signal but those a fault of the thread's own raises: a process-wide
// signal goes to another thread, and a fault here still reaches the crash hook.
sigset_t watcherMask() {
    sigset_t mask;
    sigfillset(&mask);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&mask, fault);
    return mask;
}

}  // namespace

void reportStopSignalSenders(void (*report)(const char* text)) {
    senderReport.store(report, std::memory_order_release);
}

void judgeStopSignalSenders(bool (*fromPlugin)(int signal, int senderPid)) {
    senderJudge.store(fromPlugin, std::memory_order_release);
}

void processName(int pid, char* name, unsigned size) {
    if (size == 0) return;
    const char* unknown = "unknown";
    std::snprintf(name, size, "%s", unknown);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    const long fd = ::syscall(SYS_openat, static_cast<long>(AT_FDCWD), path, static_cast<long>(O_RDONLY | O_CLOEXEC));
    if (fd < 0) return;
    const long n = ::syscall(SYS_read, fd, name, static_cast<long>(size - 1));
    ::syscall(SYS_close, fd);
    if (n <= 0) {
        std::snprintf(name, size, "%s", unknown);
        return;
    }
    name[n] = '\0';
    name[std::strcspn(name, "\n")] = '\0';
}

void blockStopSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)stopSet();
        watchForksOnce();
        stopsBlocked.store(true, std::memory_order_release);
    });
    // Each call: a forked child that plays the program blocks them again.
    pthread_sigmask(SIG_BLOCK, &stopSet(), nullptr);
}

bool watchStopSignals(void (*onSignal)(int signal)) {
    blockStopSignals();
    const sigset_t stops = stopSet();
    // The thread starts with every signal blocked, and so never runs a
    // handler before it has its own mask.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = false;
    try {
        // Never joined: it waits in sigwaitinfo for as long as the process lives.
        std::thread([stops, onSignal] {
            const sigset_t mask = watcherMask();
            pthread_sigmask(SIG_SETMASK, &mask, nullptr);
            setCurrentThreadName("stop-signals");
            for (;;) {
                siginfo_t info{};
                const int signal = sigwaitinfo(&stops, &info);
                if (signal <= 0 || plugins(signal, info)) continue;
                nameSender(signal, info);
                onSignal(signal);
            }
        }).detach();
        started = true;
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): no thread, so the handler below
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started) return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&stops, s)) sigaction(s, &action, nullptr);
    }
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return false;
}

void ignoreBrokenPipes() {
    watchForksOnce();
    pipesIgnored.store(true, std::memory_order_release);
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

#else

void reportStopSignalSenders(void (*)(const char*)) {}
void judgeStopSignalSenders(bool (*)(int, int)) {}
void processName(int, char* name, unsigned size) {
    if (size > 0) std::snprintf(name, size, "unknown");
}
void blockStopSignals() {}
void ignoreBrokenPipes() {}
bool watchStopSignals(void (*)(int)) { return false; }

#endif

}  // namespace orvane::platform

#ifndef _WIN32
extern "C" void orvane_child_signal_mask(sigset_t* mask) {
    pthread_sigmask(SIG_SETMASK, nullptr, mask);
    if (!orvane::platform::stopsBlocked.load(std::memory_order_acquire)) return;
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&orvane::platform::stopSet(), s) == 1) sigdelset(mask, s);
    }
}
#endif

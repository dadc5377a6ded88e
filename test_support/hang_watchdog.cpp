/*
 * Ends the process when an armed phase outlives its limit, after writing the stack of each thread
 * listed in /proc/self/task to standard error. The dumping thread prints its own stack directly
 * and signals the others in turn; the handler prints the stack of the thread it interrupts and
 * sets gDumped, on which the dumper waits. The watchdog thread sleeps on a condition variable
 * until disarm() clears the flag under the shared mutex, wakes it and joins it.
 */
#include "test_support/hang_watchdog.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace orvane::test {

namespace {

std::atomic<bool> gDumped{false};

int dumpSignal() { return SIGRTMIN + 3; }

void writeText(const char* text) {
    const std::size_t length = std::strlen(text);
    if (::write(STDERR_FILENO, text, length) < 0) return;
}

void writeStack() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

extern "C" void onDumpSignal(int) {
    writeStack();
    gDumped.store(true);
}

std::string threadName(long tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::vector<long> threadIds() {
    std::vector<long> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') ids.push_back(std::atol(e->d_name));
        }
        ::closedir(dir);
    }
    return ids;
}

}  // namespace

void dumpThreadStacks() {
    // The unwinder loads on first use; do that here, not in a handler.
    void* warm[1];
    ::backtrace(warm, 1);
    struct sigaction action {};
    action.sa_handler = onDumpSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(dumpSignal(), &action, nullptr);

    const long self = ::syscall(SYS_gettid);
    for (const long tid : threadIds()) {
        const std::string header = "--- thread " + std::to_string(tid) + " \"" + threadName(tid) + "\"" +
                                   (tid == self ? " (watchdog)" : "") + "\n";
        writeText(header.c_str());
        if (tid == self) {
            writeStack();
            continue;
        }
        // Cleared before the signal goes out, or a quick handler's store would be lost. A thread
        // that does not answer is given up after 200 polls of 5 ms, about one second.
        gDumped.store(false);
        if (::syscall(SYS_tgkill, ::getpid(), tid, dumpSignal()) != 0) continue;  // it ended meanwhile
        // One thread at a time, so the stacks do not interleave.
        for (int k = 0; k < 200 && !gDumped.load(); ++k) ::usleep(5000);
    }
}

HangWatchdog::~HangWatchdog() { disarm(); }

void HangWatchdog::arm(std::chrono::milliseconds limit, std::string what) {
    // Any former thread must be joined first, because assigning to a joinable std::thread
    // terminates the process. This comes before the lock since disarm() takes the same
    // non-recursive mutex.
    disarm();
    std::lock_guard lock(mutex_);
    armed_ = true;
    thread_ = std::thread([this, limit, what = std::move(what)] {
        std::unique_lock waitLock(mutex_);
        if (changed_.wait_for(waitLock, limit, [this] { return !armed_; })) return;
        const std::string line = "\n" + what + " did not end within " + std::to_string(limit.count()) +
                                 " ms; threads still alive:\n";
        writeText(line.c_str());
        dumpThreadStacks();
        std::fflush(nullptr);
        // _Exit runs no static destructors or atexit handlers, which could block on the same hang.
        std::_Exit(3);
    });
}

void HangWatchdog::disarm() {
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }
    changed_.notify_all();
    // Joined with the mutex released, since the watchdog must take it again to wake.
    if (thread_.joinable()) thread_.join();
}

}  // namespace orvane::test

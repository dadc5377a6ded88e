#pragma once
// Per-thread CPU time and wake-ups (voluntary context switches) of one
// thread, for the USB benchmarks. Linux only.

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace orvane::bench {

struct ThreadProbe {
    clockid_t cpuClock{};
    pid_t tid = 0;

    // Called on the thread to watch.
    void capture() {
        pthread_getcpuclockid(pthread_self(), &cpuClock);
        tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    std::int64_t cpuNs() const {
        timespec ts{};
        clock_gettime(cpuClock, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    // Times the thread went to sleep on its own.
    std::int64_t wakeups() const {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
        }
        return 0;
    }
};

}  // namespace orvane::bench

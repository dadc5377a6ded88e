#pragma once
// Per-thread CPU time and wake-ups (voluntary context switches) of one
// thread, for the USB benchmarks. Linux only.

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/laser_point.hpp"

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

// A point source for a controller under measurement: a lit ramp, and the
// worker thread captured into `probe` on its first call (then `captured`).
struct RampSource {
    ThreadProbe probe;
    std::atomic<bool> captured{false};
    std::uint64_t next = 0;

    void fill(const core::PointFillRequest& request, std::vector<core::LaserPoint>& out) {
        if (!captured.load(std::memory_order_acquire)) {
            probe.capture();
            captured.store(true, std::memory_order_release);
        }
        for (std::uint64_t k = 0; k < request.needMax; ++k, ++next) {
            const float x = static_cast<float>(next % 2000) / 1000.0f - 1.0f;
            out.push_back(core::LaserPoint{x, -x, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f});
        }
    }
};

}  // namespace orvane::bench

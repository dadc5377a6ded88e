#pragma once
// Per-thread CPU time and wake-ups (voluntary context switches) of one
// thread, for the USB benchmarks. Linux only.

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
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

// How late the machine wakes a sleeping thread while a benchmark runs: a
// thread of its own sleeps 4 ms at a time (as the paced workers do) and
// counts the wake-ups that came more than 10 ms late, the margin a paced
// worker keeps at latency 0.
class WakeLatencyProbe {
public:
    WakeLatencyProbe() : thread_([this] { loop(); }) {}
    ~WakeLatencyProbe() { stop(); }
    WakeLatencyProbe(const WakeLatencyProbe&) = delete;
    WakeLatencyProbe& operator=(const WakeLatencyProbe&) = delete;

    void stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    double latePercent() const {
        const auto n = sleeps_.load();
        return n == 0 ? 0.0 : 100.0 * static_cast<double>(late_.load()) / static_cast<double>(n);
    }
    double maxLateMs() const { return static_cast<double>(maxLateNs_.load()) / 1e6; }

private:
    void loop() {
        while (running_.load()) {
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
            std::this_thread::sleep_until(due);
            const auto late =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - due).count();
            sleeps_.fetch_add(1);
            if (late > 10'000'000) late_.fetch_add(1);
            if (late > maxLateNs_.load()) maxLateNs_.store(late);
        }
    }

    std::atomic<bool> running_{true};
    std::atomic<std::int64_t> sleeps_{0};
    std::atomic<std::int64_t> late_{0};
    std::atomic<std::int64_t> maxLateNs_{0};
    std::thread thread_;
};

// A point source for a controller under measurement: a lit ramp, and the
// worker thread captured into `probe` on its first call (then `captured`).
struct RampSource {
    ThreadProbe probe;
    std::atomic<bool> captured{false};
    std::uint64_t next = 0;

    void fill(const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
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

// One EtherDreamController streaming to the emulated unit on loopback, on the
// real clock, for a stretch of wall time at each rate: underflows of the
// unit, data commands per second, points per command, the buffer the unit
// still held when each command arrived, worker wake-ups (clock sleeps and
// voluntary context switches of the worker thread) and worker CPU. With
// --busy N it first starts N busy-looping child processes (and stops them by
// their ids afterwards), to see the stream on a loaded machine.
//
//   etherdream_rate_bench [--seconds S] [--rates 30000,100000] [--busy N|auto] [--revision R]
//
// auto = cores minus two. With ED_TRACE set, every run-dry is printed with the
// buffer the previous data command left and how late the next one came.

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/laser_controller.hpp"
#include "core/log.hpp"
#include "drivers/etherdream/etherdream_controller.hpp"
#include "platform/clock.hpp"
#include "test_support/etherdream/emulated_unit_info.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"

namespace {

using namespace orvane;

// The real clock, counting the sleeps of one thread.
class CountingClock final : public platform::Clock {
public:
    std::int64_t nowNs() const override { return real_.nowNs(); }
    bool sleepUntil(std::int64_t deadlineNs, const platform::Interrupt* interrupt) override {
        if (std::this_thread::get_id() == watched_.load(std::memory_order_acquire))
            sleeps_.fetch_add(1, std::memory_order_relaxed);
        return real_.sleepUntil(deadlineNs, interrupt);
    }
    void watch(std::thread::id id) { watched_.store(id, std::memory_order_release); }
    std::uint64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }

private:
    platform::SteadyClock real_;
    std::atomic<std::thread::id> watched_{};
    std::atomic<std::uint64_t> sleeps_{0};
};

std::int64_t threadCpuNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Scheduling priority and nice value of a thread (fields 18 and 19 of its stat).
std::string schedulingOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return "?";
    std::stringstream fields(text.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    if (v.size() < 17) return "?";
    return "prio " + v[15] + " nice " + v[16];
}

long voluntarySwitches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return 0;
}

struct Worker {
    std::atomic<bool> known{false};
    clockid_t cpuClock{};
    pid_t tid = 0;
};

struct Result {
    std::uint32_t rate = 0;
    double seconds = 0;
    std::size_t underflows = 0;
    double dataPerSecond = 0;
    double pointsPerData = 0;
    double sleepsPerSecond = 0;
    double switchesPerSecond = 0;
    double cpuPercent = 0;
    double leftMedianMs = 0;
    double leftMinMs = 0;
    double gapP999Ms = 0;
    double gapMaxMs = 0;
    double playedShare = 0;  // points accepted / points due at the rate
    std::string scheduling;
};

Result runOnce(std::uint32_t rate, double seconds, std::uint16_t revision) {
    CountingClock clock;
    platform::ScopedClockOverride useClock(clock);
    core::ScopedControllerTiming timing(0, 2000);  // a running link's output latency

    test::EtherDreamEmulatorConfig config;
    config.address = "127.0.0.2";
    config.hardwareRevision = revision;
    config.maxPointRate = 100000;
    config.raisePriority = true;
    test::EtherDreamEmulator unit(config);

    const auto info = test::etherDreamInfoFor(unit);

    Worker worker;
    std::uint64_t next = 0;
    auto controller = std::make_shared<etherdream::EtherDreamController>(info);
    controller->setPointCallback([&](const core::PointFillRequest& request, std::vector<core::LaserPoint>& out) {
        if (!worker.known.load(std::memory_order_acquire)) {
            pthread_getcpuclockid(pthread_self(), &worker.cpuClock);
            worker.tid = static_cast<pid_t>(syscall(SYS_gettid));
            clock.watch(std::this_thread::get_id());
            worker.known.store(true, std::memory_order_release);
        }
        for (std::uint64_t k = 0; k < request.needMin; ++k, ++next) {
            const float x = static_cast<float>(next % 2000) / 1000.0f - 1.0f;
            out.push_back(core::LaserPoint{x, -x, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f});
        }
    });
    controller->setPointRate(rate);
    controller->setOutputEnabled(true);
    controller->connect(info);
    controller->startThread();
    const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((unit.status().playbackState != 2 || !worker.known.load()) &&
           std::chrono::steady_clock::now() < startDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Settle, then measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unit.clearRecords();
    const auto cpu0 = threadCpuNs(worker.cpuClock);
    const auto switches0 = voluntarySwitches(worker.tid);
    const auto sleeps0 = clock.sleeps();
    const auto t0 = std::chrono::steady_clock::now();

    std::vector<double> leftMs;
    std::vector<double> gapsMs;  // between consecutive commands at the unit
    std::int64_t lastArrival = 0;
    test::EtherDreamReceivedCommand previousData;
    std::size_t dataCommands = 0;
    std::size_t points = 0;
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto records = unit.takeRecords();
        for (const auto& c : records.commands) {
            if (lastArrival != 0) gapsMs.push_back(static_cast<double>(c.timeNs - lastArrival) / 1e6);
            if (c.command == 'd' && c.playbackBefore != 2 && previousData.command == 'd' &&
                previousData.playbackBefore == 2 && std::getenv("ED_TRACE"))
                std::printf("  dry: previous d held %u + %zu points, next command %.2f ms later (%.2f ms of points)\n",
                            previousData.fullnessBefore, previousData.points,
                            static_cast<double>(c.timeNs - previousData.timeNs) / 1e6,
                            1000.0 * (previousData.fullnessBefore + previousData.points) / rate);
            lastArrival = c.timeNs;
            if (c.command == 'd') previousData = c;
            if (c.command != 'd') continue;
            ++dataCommands;
            if (c.accepted) points += c.points;
            if (c.playbackBefore == 2) leftMs.push_back(1000.0 * c.fullnessBefore / rate);
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto cpu1 = threadCpuNs(worker.cpuClock);
    const auto switches1 = voluntarySwitches(worker.tid);
    const auto sleeps1 = clock.sleeps();
    const auto stats = unit.stats();
    const std::string scheduling = schedulingOf(worker.tid);
    controller->stopThread();
    controller.reset();

    Result r;
    r.rate = rate;
    r.seconds = wall;
    r.underflows = stats.underruns;
    r.dataPerSecond = static_cast<double>(dataCommands) / wall;
    r.pointsPerData = dataCommands ? static_cast<double>(points) / static_cast<double>(dataCommands) : 0.0;
    r.sleepsPerSecond = static_cast<double>(sleeps1 - sleeps0) / wall;
    r.switchesPerSecond = static_cast<double>(switches1 - switches0) / wall;
    r.cpuPercent = 100.0 * static_cast<double>(cpu1 - cpu0) / (wall * 1e9);
    if (!leftMs.empty()) {
        std::sort(leftMs.begin(), leftMs.end());
        r.leftMedianMs = leftMs[leftMs.size() / 2];
        r.leftMinMs = leftMs.front();
    }
    if (!gapsMs.empty()) {
        std::sort(gapsMs.begin(), gapsMs.end());
        r.gapP999Ms = gapsMs[gapsMs.size() * 999 / 1000];
        r.gapMaxMs = gapsMs.back();
    }
    r.playedShare = static_cast<double>(points) / (wall * rate);
    r.scheduling = scheduling;
    return r;
}

std::vector<pid_t> startBusyLoops(int count) {
    std::vector<pid_t> children;
    for (int k = 0; k < count; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) children.push_back(pid);
    }
    return children;
}

void stopBusyLoops(const std::vector<pid_t>& children) {
    for (const pid_t pid : children) kill(pid, SIGKILL);
    for (const pid_t pid : children) waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::vector<std::uint32_t> rates{30000, 100000};
    int busy = 0;
    std::uint16_t revision = 20;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool hasValue = a + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            seconds = std::atof(argv[++a]);
        } else if (arg == "--rates" && hasValue) {
            rates.clear();
            std::stringstream list(argv[++a]);
            std::string item;
            while (std::getline(list, item, ',')) rates.push_back(static_cast<std::uint32_t>(std::stoul(item)));
        } else if (arg == "--busy" && hasValue) {
            const std::string value = argv[++a];
            busy = value == "auto" ? std::max(0, static_cast<int>(std::thread::hardware_concurrency()) - 2)
                                   : std::atoi(value.c_str());
        } else if (arg == "--revision" && hasValue) {
            revision = static_cast<std::uint16_t>(std::atoi(argv[++a]));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--rates a,b] [--busy N|auto] [--revision R]\n", argv[0]);
            return 2;
        }
    }
    log::setSinks([](std::string_view) {}, [](std::string_view) {});
    const auto children = startBusyLoops(busy);
    std::printf("busy loops %d, %.0f s per rate, hardware revision %u\n", busy, seconds, revision);
    std::printf("%8s %6s %10s %8s %9s %9s %10s %8s %9s %9s %7s\n", "rate", "s", "underflows", "d/s", "pts/d",
                "sleeps/s", "switches/s", "cpu%", "left p50", "left min", "played");
    for (const auto rate : rates) {
        const Result r = runOnce(rate, seconds, revision);
        std::printf("%8u %6.1f %10zu %8.1f %9.1f %9.1f %10.1f %8.2f %7.2fms %7.2fms %6.1f%%\n", r.rate, r.seconds,
                    r.underflows, r.dataPerSecond, r.pointsPerData, r.sleepsPerSecond, r.switchesPerSecond,
                    r.cpuPercent, r.leftMedianMs, r.leftMinMs, 100.0 * r.playedShare);
        std::printf("         worker thread: %s; gap between commands p99.9 %.2f ms, max %.2f ms\n",
                    r.scheduling.c_str(), r.gapP999Ms, r.gapMaxMs);
        std::fflush(stdout);
    }
    stopBusyLoops(children);
    log::resetSinks();
    return 0;
}

// Sustained streaming from an EtherDreamController to the emulated unit on
// loopback, on the real clock: commands per second, CPU of the controller's
// worker thread, and how the unit's buffer fares against the controller's
// target (fill found by each data command; underruns). Arguments: point rate,
// hardware revision (20: no floor; 30: a 256-point floor), output latency ms.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/laser_controller.hpp"
#include "core/log.hpp"
#include "drivers/etherdream/etherdream_controller.hpp"
#include "drivers/etherdream/etherdream_stream_math.hpp"
#include "test_support/etherdream/emulated_unit_info.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"

namespace {

using namespace orvane;

std::int64_t threadCpuNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void BM_SustainedStreaming(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto hardwareRevision = static_cast<std::uint16_t>(state.range(1));
    const auto latencyMs = state.range(2);
    const auto seconds = 3;
    log::setSinks([](std::string_view) {}, [](std::string_view) {});
    // A running link sets the output latency to 0; the last cases give the
    // controller 20 ms of room for comparison.
    core::ScopedControllerTiming timing(latencyMs, 2000);

    test::EtherDreamEmulatorConfig config;
    config.address = "127.0.0.2";
    config.hardwareRevision = hardwareRevision;
    config.maxPointRate = 100000;
    test::EtherDreamEmulator unit(config);

    const auto info = test::etherDreamInfoFor(unit);

    std::atomic<bool> haveClock{false};
    clockid_t workerClock{};
    std::uint64_t next = 0;
    for (auto _ : state) {
        auto controller = std::make_shared<etherdream::EtherDreamController>(info);
        controller->setPointCallback([&](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
            if (!haveClock.load(std::memory_order_acquire)) {
                pthread_getcpuclockid(pthread_self(), &workerClock);
                haveClock.store(true, std::memory_order_release);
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
        // Wait until playing, then measure a steady stretch.
        while (unit.status().playbackState != 2) std::this_thread::yield();
        unit.clearRecords();
        const auto cpu0 = haveClock.load() ? threadCpuNs(workerClock) : 0;
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto cpu1 = threadCpuNs(workerClock);
        const auto commands = unit.commands();
        const auto stats = unit.stats();
        controller->stopThread();

        state.counters["commands_per_s"] = static_cast<double>(commands.size()) / wall;
        state.counters["worker_cpu_pct"] = 100.0 * static_cast<double>(cpu1 - cpu0) / (wall * 1e9);
        state.counters["target"] =
            etherdream::etherDreamStreamLevels(rate, config.bufferCapacity, latencyMs, config.hardwareRevision).target;
        state.counters["fill_mean"] = stats.dataWhilePlaying
                                          ? static_cast<double>(stats.fullnessSumAtData) / stats.dataWhilePlaying
                                          : 0.0;
        state.counters["fill_min"] = stats.minFullnessAtData;
        state.counters["fill_max"] = stats.maxFullnessAtData;
        state.counters["underruns"] = static_cast<double>(stats.underruns);
        state.counters["points_per_s"] = static_cast<double>(unit.points().size()) / wall;
    }
    log::resetSinks();
}
BENCHMARK(BM_SustainedStreaming)
    ->Args({30000, 20, 0})
    ->Args({100000, 20, 0})
    ->Args({30000, 30, 0})
    ->Args({100000, 30, 0})
    ->Args({30000, 20, 20})
    ->Args({100000, 20, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

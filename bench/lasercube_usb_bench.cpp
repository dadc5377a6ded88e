// A LaserCubeUsbController streaming to the emulated LaserCube of the fake
// USB stack on the real clock: worker CPU, wake-ups and transfers per second,
// the sizes of the point transfers and the points delivered against the
// rate. Arguments: point rate, output latency (ms) and the bus time of every
// transfer (us; 0 = transfers take no time). The emulated device drains its
// 1024-point buffer at the rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "bench/usb_bench_thread.hpp"
#include "core/log.hpp"
#include "drivers/lasercubeusb/lasercube_usb_controller.hpp"
#include "test_support/usb/fake_usb.hpp"

namespace {

using namespace orvane;

void BM_LaserCubeUsbStreaming(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto latencyMs = state.range(1);
    const auto busTimeUs = state.range(2);
    const int seconds = 3;
    log::setSinks([](std::string_view) {}, [](std::string_view) {});
    core::ScopedControllerTiming timing(latencyMs, 2000);
    auto usbContext = std::make_shared<test::FakeUsbContext>();
    auto fake = std::make_shared<test::FakeLaserCubeDevice>("BENCH", 100000, 0);
    fake->setBusTimeNs(busTimeUs * 1000);
    usbContext->add(fake);

    for (auto _ : state) {
        auto controller = std::make_shared<lasercubeusb::LaserCubeUsbController>(usbContext);
        bench::RampSource source;
        auto& probe = source.probe;
        auto& captured = source.captured;
        controller->setPointCallback(
            [&source](const core::PointFillRequest& request, core::PointBatch& out) { source.fill(request, out); });
        controller->setPointRate(rate);
        controller->setOutputEnabled(true);
        if (controller->connect(lasercubeusb::LaserCubeUsbControllerInfo("BENCH"))) {
            state.SkipWithError("connect failed");
            break;
        }
        controller->startThread();
        while (fake->pointsReceived() < rate / 10 || !captured.load()) std::this_thread::yield();

        fake->clearRecords();
        const std::uint64_t points0 = fake->pointsReceived();
        const int fill0 = fake->fill();
        const int underrun0 = fake->underrunPoints();
        const std::int64_t cpu0 = probe.cpuNs();
        const std::int64_t wake0 = probe.wakeups();
        bench::WakeLatencyProbe wakeProbe;
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        wakeProbe.stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::int64_t cpu1 = probe.cpuNs();
        const std::int64_t wake1 = probe.wakeups();
        const std::uint64_t points1 = fake->pointsReceived();
        const int fill = fake->fill();
        const int underrun = fake->underrunPoints() - underrun0;
        const int controllerFill = controller->lastFill();
        controller->stopThread();
        auto sizes = fake->pointTransfers();
        std::sort(sizes.begin(), sizes.end());

        const double transfers = static_cast<double>(sizes.size());
        const double pointsPerSecond = static_cast<double>(points1 - points0) / wall;
        state.counters["points_per_s"] = pointsPerSecond;
        state.counters["delivered_pct_of_rate"] = 100.0 * pointsPerSecond / rate;
        // What the device played: a buffer that ran dry plays less than the rate.
        const double played = static_cast<double>(points1 - points0) - (fill - fill0);
        state.counters["played_pct_of_rate"] = 100.0 * played / wall / rate;
        state.counters["worker_cpu_pct"] = 100.0 * static_cast<double>(cpu1 - cpu0) / (wall * 1e9);
        state.counters["wakeups_per_s"] = static_cast<double>(wake1 - wake0) / wall;
        state.counters["transfers_per_s"] = transfers / wall;
        if (!sizes.empty()) {
            state.counters["points_per_transfer_mean"] = static_cast<double>(
                                                             std::accumulate(sizes.begin(), sizes.end(), 0LL)) /
                                                         8.0 / transfers;
            state.counters["points_per_transfer_p50"] = sizes[sizes.size() / 2] / 8.0;
            state.counters["points_per_transfer_min"] = sizes.front() / 8.0;
            state.counters["points_per_transfer_max"] = sizes.back() / 8.0;
        }
        state.counters["device_fill_end"] = fill;
        state.counters["estimated_fill_end"] = controllerFill;
        state.counters["overflow_points"] = fake->overflowPoints();
        state.counters["underrun_points"] = underrun;
        // The machine, not the driver: sleeps of another thread that woke
        // more than 10 ms late during the run.
        state.counters["probe_late_10ms_pct"] = wakeProbe.latePercent();
        state.counters["probe_late_max_ms"] = wakeProbe.maxLateMs();
    }
    log::resetSinks();
}
BENCHMARK(BM_LaserCubeUsbStreaming)
    ->ArgNames({"rate", "latency_ms", "bus_us"})
    ->ArgsProduct({{30000, 100000}, {0, 20}, {0, 125}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

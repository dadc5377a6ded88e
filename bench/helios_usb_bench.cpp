// A HeliosController streaming to the emulated Helios of the fake USB stack
// on the real clock: frames and points per second, worker CPU and worker
// wake-ups per second. The emulated device takes each frame at once and
// reports "ready" once the frame before it has started to play, as the
// device does; USB transfer times are not modelled.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/usb_bench_thread.hpp"
#include "core/log.hpp"
#include "drivers/helios/helios_controller.hpp"
#include "test_support/usb/fake_usb.hpp"

namespace {

using namespace orvane;

void BM_HeliosStreaming(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const int seconds = 3;
    log::setSinks([](std::string_view) {}, [](std::string_view) {});
    core::ScopedControllerTiming timing(0, 2000);
    auto usbContext = std::make_shared<test::FakeUsbContext>();
    auto fake = std::make_shared<test::FakeHeliosDevice>();
    fake->setTopology(1, 2, {1, 1});
    usbContext->add(fake);

    for (auto _ : state) {
        auto controller = helios::HeliosController::create(usbContext, std::make_shared<std::mutex>(), "1-1");
        if (!controller) {
            state.SkipWithError("no device");
            break;
        }
        bench::RampSource source;
        auto& probe = source.probe;
        auto& captured = source.captured;
        controller->setPointCallback(
            [&source](const core::PointFillRequest& request, core::PointBatch& out) { source.fill(request, out); });
        controller->setPointRate(rate);
        controller->setOutputEnabled(true);
        controller->startThread();
        while (fake->frameCount() < 5 || !captured.load()) std::this_thread::yield();

        const std::size_t frames0 = fake->frameCount();
        const std::uint64_t points0 = controller->pointsSent();
        const std::int64_t cpu0 = probe.cpuNs();
        const std::int64_t wake0 = probe.wakeups();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::int64_t cpu1 = probe.cpuNs();
        const std::int64_t wake1 = probe.wakeups();
        const std::size_t frames1 = fake->frameCount();
        const std::uint64_t points1 = controller->pointsSent();
        controller->stopThread();

        state.counters["frame_points"] = static_cast<double>(controller->framePoints());
        state.counters["frames_per_s"] = static_cast<double>(frames1 - frames0) / wall;
        state.counters["points_per_s"] = static_cast<double>(points1 - points0) / wall;
        state.counters["worker_cpu_pct"] = 100.0 * static_cast<double>(cpu1 - cpu0) / (wall * 1e9);
        state.counters["wakeups_per_s"] = static_cast<double>(wake1 - wake0) / wall;
        fake->clearRecords();
    }
    log::resetSinks();
}
BENCHMARK(BM_HeliosStreaming)->Arg(30000)->Arg(65535)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The AVB render callback as the audio thread runs it: one buffer of about
// 5.3 ms (256 frames at 48,000/s, 512 at 96,000/s) filled from every bank's
// link target, with 2 and 8 banks. Reports ns per audio frame and heap
// allocations per callback; the feeding of the targets happens outside the
// timed and counted window.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench/core_alloc_counter.hpp"
#include "drivers/avb/avb_device_runtime.hpp"
#include "link/orvane_target.hpp"
#include "test_support/avb/fake_audio_host.hpp"

namespace {

using orvane::avb::AvbController;
using orvane::avb::AvbDeviceRuntime;
using orvane::core::LaserPoint;
using orvane_link::OrvaneTarget;
using orvane_link::virtual_controller::PointChunk;

// Points step 0.01 rad along an ellipse whose x reaches 1.2 while y stays within 1. The 2048
// points asked for at 48,000/s run to 20.47 rad, a little over three turns, so each repeated chunk
// jumps back to angle 0.
std::vector<LaserPoint> figure(std::size_t n) {
    std::vector<LaserPoint> points(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float a = static_cast<float>(k) * 0.01f;
        points[k] = LaserPoint{std::cos(a) * 1.2f, std::sin(a), 1.0f, 0.5f, 0.25f, 1.0f, 0.0f, 0.0f};
    }
    return points;
}

// Arguments: banks, frames per second.
void BM_AvbRenderCallback(benchmark::State& state) {
    const auto banks = static_cast<std::uint32_t>(state.range(0));
    const auto rate = static_cast<std::uint32_t>(state.range(1));
    // The division comes first and is whole-number: 96000 / 48000 * 256 gives 512, while a rate
    // below 48000 would give 0 frames.
    const std::uint32_t frames = rate / 48000 * 256;
    const std::uint32_t channels = banks * 8;

    auto host = std::make_shared<orvane::test::FakeAudioHost>();
    const auto device = orvane::test::fakeAudioDevice("bench", "Bench", channels, rate);
    host->setDevices({device});
    AvbDeviceRuntime runtime(host, device);
    if (!runtime.open(rate)) {
        state.SkipWithError("stream did not open");
        return;
    }
    std::vector<std::shared_ptr<AvbController>> controllers;
    std::vector<std::shared_ptr<OrvaneTarget>> targets;
    // Bank b owns the eight channels from b * 8, and the same offset goes into the id, the
    // controller and the attach call: bank 1 is "bench::ch-8".
    for (std::uint32_t b = 0; b < banks; ++b) {
        const std::string id = "bench::ch-" + std::to_string(b * 8);
        auto controller = std::make_shared<AvbController>(id, "bench", b * 8, 8);
        runtime.attach(b * 8, controller);
        orvane::core::ControllerInfo info("AVB", id, id, static_cast<int>(rate));
        targets.push_back(orvane_link::makeOrvaneTarget(controller, info, orvane_link::LinkOptions{}, nullptr));
        // Odd banks run with half XY on, so each run measures both settings side by side.
        if (b % 2 == 1) controller->setHalfXy(true);
        controllers.push_back(std::move(controller));
    }

    // Eight callbacks' worth per refill keeps every queue above its latency.
    const std::uint32_t refillEvery = 8;
    PointChunk chunk;
    chunk.points = figure(static_cast<std::size_t>(frames) * refillEvery);
    chunk.pointRate = rate;
    const auto refill = [&] {
        for (const auto& t : targets) t->submitContinuous(chunk);
    };
    // Two refills hand over 16 callbacks' worth before the warm-up call, and the first pass of the
    // loop adds 8 more because calls is still 0.
    refill();
    refill();

    std::vector<float> buffer(static_cast<std::size_t>(frames) * channels);
    host->pumpInto("bench", buffer.data(), frames, channels);  // warm the reused buffers

    std::uint64_t allocations = 0;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        // Refills fall on calls 0, 8, 16 and so on, ahead of both the counter read and the clock
        // start, so their cost enters neither figure.
        if (calls % refillEvery == 0) refill();
        // The counter covers the whole process. It is read outside the two clock readings, so the
        // reads themselves are not timed.
        const auto before = core_bench::allocationCount.load(std::memory_order_relaxed);
        const auto start = std::chrono::steady_clock::now();
        host->pumpInto("bench", buffer.data(), frames, channels);
        const auto end = std::chrono::steady_clock::now();
        allocations += core_bench::allocationCount.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(buffer.data());
        // Manual timing needs this once per iteration; it leaves the refill out of the reported
        // time.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ++calls;
    }
    // The rate divides by the measured seconds and the inversion turns it over: 1000 calls of 256
    // frames in 0.0256 s give 0.000256 / 0.0256 = 0.01, reported as 100 ns per frame.
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(calls) * frames * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] = static_cast<double>(allocations) /
                                        static_cast<double>(std::max<std::uint64_t>(1, calls));
    state.counters["frames_per_call"] = frames;
    // The targets are released before the runtime closes, while the controllers vector still holds
    // its controllers.
    targets.clear();
    runtime.close();
}
BENCHMARK(BM_AvbRenderCallback)->ArgsProduct({{2, 8}, {48000, 96000}})->ArgNames({"banks", "rate"})->UseManualTime();

}  // namespace
BENCHMARK_MAIN();

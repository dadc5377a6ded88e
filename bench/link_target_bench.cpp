// The link target's hot paths: fillPoints on the controller's worker and
// submitContinuous on a host thread. Both are timed by hand around the call
// alone, so refilling or preparing between calls is not counted.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/laser_controller.hpp"
#include "link/orvane_target.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Counts every heap allocation of the process; the counts are read around the
// measured calls only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using orvane::core::LaserPoint;
using orvane::core::PointFillRequest;
using orvane_link::virtual_controller::PointChunk;
using Clock = std::chrono::steady_clock;

class QuietController : public orvane::core::LaserController {
public:
    ~QuietController() override { stopThread(); }

protected:
    void run() override {}
};

std::vector<LaserPoint> figure(std::size_t n) {
    std::vector<LaserPoint> points(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float f = static_cast<float>(k) / static_cast<float>(n);
        points[k] = LaserPoint{f * 2 - 1, 1 - f * 2, 1, f, 0.5f, 1, 0, 0};
    }
    return points;
}

PointChunk chunkOf(std::vector<LaserPoint> points) {
    PointChunk c;
    c.durationUs = static_cast<std::uint32_t>(points.size() * 1000000 / 30000);
    c.points = std::move(points);
    return c;
}

struct Rig {
    Rig() {
        controller = std::make_shared<QuietController>();
        // The controller holds plenty, so the target plays instead of buffering.
        controller->setBufferCapacity(1'000'000);
        controller->reportBufferFillAt(100'000, 0, 30000);
        orvane::core::ControllerInfo info("EtherDream", "bench", "Bench", 30000);
        target = orvane_link::makeOrvaneTarget(controller, info, orvane_link::LinkOptions{}, nullptr);
    }
    std::shared_ptr<QuietController> controller;
    std::shared_ptr<orvane_link::OrvaneTarget> target;
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// fillPoints with needMax 1000 from a queue of 3000 points.
void BM_FillPoints(benchmark::State& state) {
    Rig rig;
    const auto refill = chunkOf(figure(1000));
    rig.target->submitContinuous(chunkOf(figure(3000)));
    orvane::core::PointBatch out;
    out.reserve(30000);
    const PointFillRequest request{1000, 1000, 0, 0, false};
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        out.clear();
        const auto before = allocations.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        rig.target->fillPoints(request, out);
        const auto t1 = Clock::now();
        allocated += allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(seconds(t0, t1));
        if (out.size() != 1000) state.SkipWithError("short fill");
        rig.target->submitContinuous(refill);  // back to 3000 queued
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
    state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_fill"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FillPoints)->UseManualTime()->Unit(benchmark::kNanosecond);

// The same 1000 points copied from a plain vector: the floor for a fill.
void BM_PlainCopy(benchmark::State& state) {
    const auto source = figure(3000);
    std::vector<LaserPoint> out;
    out.reserve(30000);
    std::size_t offset = 0;
    for (auto _ : state) {
        out.clear();
        const auto t0 = Clock::now();
        out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(offset),
                   source.begin() + static_cast<std::ptrdiff_t>(offset + 1000));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(seconds(t0, t1));
        offset = (offset + 1000) % 3000;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
    state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainCopy)->UseManualTime()->Unit(benchmark::kNanosecond);

// submitContinuous of 450-point chunks, drained by the worker in between so
// the queue stays at its working size.
void BM_SubmitContinuous(benchmark::State& state) {
    Rig rig;
    const auto base = chunkOf(figure(450));
    rig.target->submitContinuous(chunkOf(figure(1500)));
    orvane::core::PointBatch out;
    out.reserve(30000);
    const PointFillRequest request{450, 450, 0, 0, false};
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        PointChunk chunk = base;  // the host's own copy, not counted
        const auto before = allocations.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        auto result = rig.target->submitContinuous(std::move(chunk));
        const auto t1 = Clock::now();
        allocated += allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(result);
        state.SetIterationTime(seconds(t0, t1));
        if (result.dropped != 0) state.SkipWithError("queue overflowed");
        out.clear();
        rig.target->fillPoints(request, out);
    }
    state.counters["allocs_per_chunk"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SubmitContinuous)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();

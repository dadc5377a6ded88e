// requestPoints with cutting, scrubbing and shaping, per point, next to a
// plain copy of the same points (the floor).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bench/core_alloc_counter.hpp"
#include "core/laser_controller.hpp"

namespace {

using orvane::core::LaserController;
using orvane::core::LaserPoint;
using orvane::core::PointFillRequest;

// Both benchmarks draw their input from pattern(), so equal batch sizes can be compared directly.
// In the controller case a callback appends the batch during requestPoints, and the outcome is
// read through pointBuffer(); the floor does the same insert into a local vector. Each reads the
// allocation count just before and after its loop, and setCounters turns points and allocations
// into figures. run() is empty because the benchmark calls requestPoints itself and starts no
// thread.
class BenchController : public LaserController {
protected:
    void run() override {}
};

std::vector<LaserPoint> pattern(std::size_t n) {
    std::vector<LaserPoint> points(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float a = static_cast<float>(k) * 0.01f;
        points[k] = LaserPoint{std::cos(a), std::sin(a), 1.0f, 0.5f, 0.25f, 1.0f, 0.0f, 0.0f};
    }
    return points;
}

void setCounters(benchmark::State& state, std::uint64_t points, std::uint64_t allocations) {
    // A rate divides by elapsed seconds and kInvert flips it, so the 1e-9 makes the result
    // nanoseconds: 1,000,000 points in 0.002 s give 0.001 / 0.002 = 0.5, inverted to 2 ns.
    state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(points) * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
    state.counters["allocs_per_iter"] = static_cast<double>(allocations) /
                                        static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

// Arguments: batch size, colour delay line on (1) or off (0).
void BM_RequestPoints(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    const std::vector<LaserPoint> source = pattern(batch);
    BenchController controller;
    controller.setScannerSyncEnabled(state.range(1) != 0);
    controller.setOutputEnabled(true);
    // The callback holds source by reference, so source must be declared before the controller and
    // outlive it.
    controller.setPointCallback([&source](const PointFillRequest&, ::orvane::core::PointBatch& out) {
        out.insert(out.end(), source.begin(), source.end());
    });
    PointFillRequest request;
    request.needMin = batch;
    request.needMax = batch;
    controller.requestPoints(request);  // warm the buffers
    // Read after the warm-up call, so buffer growth in that first call is not charged to the
    // iterations.
    const std::uint64_t before = core_bench::allocationCount.load();
    std::uint64_t points = 0;
    for (auto _ : state) {
        controller.requestPoints(request);
        benchmark::DoNotOptimize(controller.pointBuffer().data());
        points += controller.pointBuffer().size();
    }
    setCounters(state, points, core_bench::allocationCount.load() - before);
}
BENCHMARK(BM_RequestPoints)->ArgsProduct({{100, 1000, 4000}, {0, 1}})->ArgNames({"batch", "delay"});

// The floor: the same points copied into a reused buffer.
void BM_PlainCopy(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    const std::vector<LaserPoint> source = pattern(batch);
    std::vector<LaserPoint> out;
    // Well above the largest batch of 4000, so the inserts in the loop never reallocate.
    out.reserve(30000);
    const std::uint64_t before = core_bench::allocationCount.load();
    std::uint64_t points = 0;
    for (auto _ : state) {
        out.clear();
        out.insert(out.end(), source.begin(), source.end());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        points += out.size();
    }
    setCounters(state, points, core_bench::allocationCount.load() - before);
}
BENCHMARK(BM_PlainCopy)->Arg(100)->Arg(1000)->Arg(4000)->ArgName("batch");

}  // namespace

BENCHMARK_MAIN();

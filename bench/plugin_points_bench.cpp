// Conversion of LaserPoints to the plugin's 16-bit points, as the plugin
// controller's worker does before every send: points per second, and heap
// allocations per batch once the reused buffer has grown (expected 0).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/core_alloc_counter.hpp"
#include "plugin/plugin_api.hpp"

namespace {

std::vector<orvane::core::LaserPoint> circle(std::size_t n) {
    std::vector<orvane::core::LaserPoint> points(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float a = 6.2831853f * static_cast<float>(k) / static_cast<float>(n);
        points[k] = {std::cos(a), std::sin(a), 1.0f, 0.5f, 0.25f, 1.0f, 0.0f, 0.0f};
    }
    return points;
}

void BM_ToPluginPoints(benchmark::State& state) {
    const auto in = circle(static_cast<std::size_t>(state.range(0)));
    std::vector<orvane_plugin_point> out;
    out.reserve(4096);
    const std::uint64_t before = core_bench::allocationCount.load();
    for (auto _ : state) {
        orvane::plugin::toPluginPoints(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    const std::uint64_t allocations = core_bench::allocationCount.load() - before;
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["allocs_per_iter"] = static_cast<double>(allocations) /
                                        static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_ToPluginPoints)->Arg(300)->Arg(4096)->ArgName("batch");

}  // namespace

BENCHMARK_MAIN();

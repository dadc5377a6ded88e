// Cost of building the largest 'd' command: 3640 points converted and
// appended to the reused packet buffer.

#include <benchmark/benchmark.h>

#include <vector>

#include "drivers/etherdream/etherdream_packet.hpp"
#include "drivers/etherdream/etherdream_protocol.hpp"

namespace {

using namespace orvane;

// Fills one ramp of points before timing starts, then each iteration writes the header and appends
// the whole ramp, so making the input is not measured.
void BM_BuildDataCommand3640(benchmark::State& state) {
    std::vector<core::LaserPoint> points(etherdream::kMaxPointsPerData);
    for (std::size_t k = 0; k < points.size(); ++k) {
        const float t = static_cast<float>(k) / static_cast<float>(points.size());
        // With t running from 0 to 3639/3640, x climbs from -1 to just below 1 while y mirrors it.
        points[k] = core::LaserPoint{t * 2.0f - 1.0f, 1.0f - t * 2.0f, t, 1.0f - t, 0.5f, 1.0f, 0.0f, 0.0f};
    }
    etherdream::EtherDreamPacket packet;
    for (auto _ : state) {
        packet.setDataHeader(static_cast<std::uint16_t>(points.size()));
        for (const auto& p : points) packet.appendPoint(p);
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
    // The size left by the last pass stands for every pass, since each one builds from the same
    // points.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
    state.counters["bytes_per_command"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_BuildDataCommand3640);

}  // namespace

BENCHMARK_MAIN();

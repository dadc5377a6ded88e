// One frame of the IDN controller's loop without the network: Helios point
// conversion and wave message encoding, at the frame sizes of common rates.

#include <benchmark/benchmark.h>

#include <vector>

#include "drivers/helios_common/helios_points.hpp"
#include "drivers/idn/idn_wire.hpp"

namespace {

void BM_ConvertAndEncodeFrame(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<orvane::core::LaserPoint> points(count);
    for (std::size_t k = 0; k < count; ++k) {
        const float v = static_cast<float>(k) / static_cast<float>(count) * 2.0f - 1.0f;
        points[k] = {v, -v, 1.0f, 0.5f, 0.25f, 1.0f, 0.0f, 0.0f};
    }
    std::vector<orvane::helios::HeliosFramePoint> helios;
    helios.reserve(count);
    orvane::idn::WaveStreamEncoder encoder({.serviceId = 1});
    std::vector<orvane::idn::Bytes> datagrams;
    for (auto _ : state) {
        orvane::helios::convertToHeliosPoints(points, helios);
        datagrams.clear();
        encoder.encodeWave(helios, static_cast<std::uint32_t>(count * 100), true, datagrams);
        benchmark::DoNotOptimize(datagrams.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
// 10 ms frames at 2,000, 30,000 and 100,000 points per second, and the largest frame.
BENCHMARK(BM_ConvertAndEncodeFrame)->Arg(20)->Arg(300)->Arg(1000)->Arg(4095);

}  // namespace

BENCHMARK_MAIN();

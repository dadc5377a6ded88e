// Decoding one 4 MiB PointData payload, in points per second, next to a
// plain copy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "test_support/orvane/sender_codec.hpp"
#include "virtual_controller/orvane/protocol_codec.hpp"

using namespace orvane_link::virtual_controller::orvane_protocol;

namespace {

constexpr std::size_t kPayloadBytes = 4u << 20;

// The division rounds down to whole points, so the payload may fall just short of 4 MiB: a wire
// size of 12 bytes would give 349,525 points.
Bytes payloadFor(std::uint8_t channels) {
    const std::size_t count = kPayloadBytes / pointWireSize(channels);
    return orvane::test::encodePointDataPayload(orvane::test::makeTestPoints(count, channels), channels);
}

// What a session does with every record: decode and convert in one pass.
void BM_DecodeToLaserPoints(benchmark::State& state) {
    const auto channels = static_cast<std::uint8_t>(state.range(0));
    const Bytes payload = payloadFor(channels);
    // Kept outside the loop so that its capacity can serve later iterations. Its size after the
    // last one stands for the points of a single payload.
    std::vector<orvane::core::LaserPoint> points;
    std::string error;
    for (auto _ : state) {
        decodePointDataToLaserPoints(payload.data(), payload.size(), channels, points, error);
        // Exposes the buffer's address, and the clobber after it makes the compiler treat the
        // written points as read. Without the pair, the stores could be optimized away.
        benchmark::DoNotOptimize(points.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
// The argument is the channel count. It sets the wire size of a point, so the two runs decode
// about the same bytes but may differ in points.
BENCHMARK(BM_DecodeToLaserPoints)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// The two-step form: wire points first, then LaserPoints.
void BM_DecodeProtocolPointsThenConvert(benchmark::State& state) {
    const auto channels = static_cast<std::uint8_t>(state.range(0));
    const Bytes payload = payloadFor(channels);
    std::vector<ProtocolPoint> wire;
    std::string error;
    // Carries the point count out of the loop, since the converted vector is destroyed at the end
    // of each iteration.
    std::size_t count = 0;
    for (auto _ : state) {
        decodePointData(payload.data(), payload.size(), channels, wire, error);
        // Builds a new vector every time, so its allocation and release are part of the measured
        // cost, unlike the reused output of the one-pass benchmark.
        auto points = protocolPointsToLaserPoints(wire);
        count = points.size();
        benchmark::DoNotOptimize(points.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeProtocolPointsThenConvert)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// Baseline: copying the payload bytes, counted in the same points.
void BM_PlainCopy(benchmark::State& state) {
    const auto channels = static_cast<std::uint8_t>(state.range(0));
    const Bytes payload = payloadFor(channels);
    // Allocated and zeroed before timing starts, which leaves only the memcpy in the loop.
    std::vector<std::uint8_t> copy(payload.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    // Nothing is decoded here, so the points are derived from the byte count to make items per
    // second comparable with the decoders.
    const std::size_t count = payload.size() / pointWireSize(channels);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_PlainCopy)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

// Frame segmenter on three kinds of stream, and the frame scheduler repeating
// short frames into large point requests.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bench/core_alloc_counter.hpp"
#include "core/frame_scheduler.hpp"
#include "core/frame_segmenter.hpp"

namespace {

using orvane::core::FrameScheduler;
using orvane::core::FrameSegmenter;
using orvane::core::LaserFrame;
using orvane::core::LaserPoint;
using orvane::core::PointCallback;
using orvane::core::PointFillRequest;

// The values double as benchmark arguments and are cast back from state.range(0).
enum Stream { kLoopedFigure = 0, kAllLit = 1, kAllDark = 2 };

// One period of the stream, served cyclically.
std::vector<LaserPoint> period(Stream kind) {
    std::vector<LaserPoint> points;
    if (kind == kLoopedFigure) {
        // A lit circle of 400 points and a 40-point blanked return to its start.
        for (int k = 0; k < 400; ++k) {
            // The step is a full turn over 400, so k = 400 would repeat the first point and is
            // left out.
            const float a = 6.2831853f * static_cast<float>(k) / 400.0f;
            points.push_back(LaserPoint{0.5f * std::cos(a), 0.5f * std::sin(a), 1, 0.3f, 0, 1, 0, 0});
        }
        // The blanked points all rest at (0.5, 0), where the circle starts, so the 440-point cycle
        // closes without a jump.
        for (int k = 1; k <= 40; ++k) {
            points.push_back(LaserPoint{0.5f, 0.0f, 0, 0, 0, 0, 0, 0});
        }
    } else {
        // These two streams hold one brightness throughout, so they have no change between lit and
        // dark. Their 1000 points cover 2.997 rad, and the wrap jumps from about x = -0.99 back to
        // x = 1.
        const float c = kind == kAllLit ? 1.0f : 0.0f;
        for (int k = 0; k < 1000; ++k) {
            const float a = static_cast<float>(k) * 0.003f;
            points.push_back(LaserPoint{std::cos(a), std::sin(a), c, c, c, 1, 0, 0});
        }
    }
    return points;
}

void BM_Segmenter(benchmark::State& state) {
    const auto kind = static_cast<Stream>(state.range(0));
    const std::vector<LaserPoint> cycle = period(kind);
    std::size_t position = 0;
    // Gives needMax points on every request, so the segmenter never runs short. The position lives
    // outside the callback and carries over between requests, going from 439 back to 0 on the
    // looped figure.
    const PointCallback callback = [&](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
        for (std::uint64_t k = 0; k < r.needMax; ++k) {
            out.push_back(cycle[position]);
            position = position + 1 == cycle.size() ? 0 : position + 1;
        }
    };
    FrameSegmenter segmenter;
    // The target of 300 is shorter than the looped figure's 440-point cycle.
    segmenter.setTargetFrameLength(300);
    segmenter.setMaxFrameLength(4095);
    segmenter.setBufferTarget(3300);
    LaserFrame frame;
    PointFillRequest request;
    // One untimed frame lets the buffers grow first; the allocation count is read only after it,
    // so setup does not show in allocs_per_frame.
    segmenter.nextFrame(callback, request, frame);
    const std::uint64_t before = core_bench::allocationCount.load();
    std::uint64_t frames = 0;
    std::uint64_t points = 0;
    for (auto _ : state) {
        // The device took the frame: nothing stays downstream.
        segmenter.nextFrame(callback, request, frame);
        ++frames;
        // Frame lengths are summed because they may differ; points_per_frame is therefore an
        // average.
        points += frame.points.size();
        benchmark::DoNotOptimize(frame.points.data());
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
    state.counters["points_per_frame"] = static_cast<double>(points) /
                                         static_cast<double>(std::max<std::uint64_t>(1, frames));
    // The floor of 1 avoids a division by zero when no iteration ran.
    state.counters["allocs_per_frame"] = static_cast<double>(core_bench::allocationCount.load() - before) /
                                         static_cast<double>(std::max<std::uint64_t>(1, frames));
}
BENCHMARK(BM_Segmenter)->Arg(kLoopedFigure)->Arg(kAllLit)->Arg(kAllDark)->ArgName("stream");

// 30-point frames repeating into 1000-point requests.
void BM_SchedulerFill(benchmark::State& state) {
    FrameScheduler scheduler;
    LaserFrame frame;
    for (int k = 0; k < 30; ++k) {
        const float a = static_cast<float>(k) * 0.005f;
        frame.points.push_back(LaserPoint{a, a, 1, 1, 1, 1, 0, 0});
    }
    // The frame is queued once and moved from, so each fill in the loop has to draw on this one:
    // 1000 points take 33 full passes of 30 and 10 points more.
    scheduler.enqueueFrame(std::move(frame));
    orvane::core::PointBatch out;
    // Room for 30000 points is taken once, so a 1000-point fill does not make this batch allocate.
    out.reserve(30000);
    PointFillRequest request;
    // Equal bounds fix the request at exactly 1000 points.
    request.needMin = 1000;
    request.needMax = 1000;
    request.estimatedFirstPointTime = 1;
    // An untimed first fill keeps one-time allocations out of the count that starts below.
    scheduler.fillPoints(request, 30000, 0, out, false);
    const std::uint64_t before = core_bench::allocationCount.load();
    std::uint64_t points = 0;
    for (auto _ : state) {
        // Emptying the batch keeps its capacity, and it stops the sum below from counting earlier
        // fills again.
        out.clear();
        scheduler.fillPoints(request, 30000, 0, out, false);
        points += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
    state.counters["allocs_per_iter"] = static_cast<double>(core_bench::allocationCount.load() - before) /
                                        static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_SchedulerFill);

}  // namespace

// A closed figure is recognised only through a dark passage of at least four
// points: shorter dark runs are blanking glitches, not a return.

#include <gtest/gtest.h>

#include <vector>

#include "core/frame_segmenter.hpp"

namespace orvane::core {
namespace {

LaserPoint litAt(float x, float y) { return LaserPoint{x, y, 1, 1, 1, 1, 0, 0}; }
LaserPoint darkAt(float x, float y) { return LaserPoint{x, y, 0, 0, 0, 0, 0, 0}; }

// A dark lead-in away from the figure (so no return-to-start cut competes),
// a lit stroke from (0, 0), then `darkRun` dark points: all but the last
// dwell on (0, 0), the last jumps away; drawing goes on elsewhere.
std::vector<LaserPoint> figure(int darkRun) {
    std::vector<LaserPoint> points(5, darkAt(-0.9f, -0.9f));
    for (int k = 0; k < 200; ++k) {
        const float t = static_cast<float>(k) / 199.0f;
        points.push_back(litAt(0.8f * t, 0.8f * t));
    }
    for (int k = 0; k < darkRun - 1; ++k) points.push_back(darkAt(0.0f, 0.0f));
    points.push_back(darkAt(0.2f, 0.0f));
    return points;
}

TEST(FrameSegmenterDarkRun, ClosesTheFigureFromFourDarkPointsOn) {
    struct Case {
        int darkRun;
        std::size_t expectedFrame;  // 300: no natural cut, a fallback at the target length
    };
    // The cut falls before the last dwell point on the figure's start.
    const Case cases[] = {{2, 300}, {3, 300}, {4, 207}, {5, 208}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.darkRun);
        const auto script = figure(c.darkRun);
        std::size_t served = 0;
        const PointCallback source = [&](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
            for (std::uint64_t k = 0; k < r.needMax; ++k, ++served)
                out.push_back(served < script.size() ? script[served] : litAt(0.5f, 0.0f));
        };
        FrameSegmenter seg;
        LaserFrame out;
        ASSERT_TRUE(seg.nextFrame(source, PointFillRequest{}, out));
        EXPECT_EQ(out.points.size(), c.expectedFrame);
    }
}

}  // namespace
}  // namespace orvane::core

// Cutting a point stream into frames: natural cuts, fallback cuts, pull sizes
// and stream positions.

#include "core/frame_segmenter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::core {
namespace {

LaserPoint litAt(float x, float y) { return LaserPoint{x, y, 1, 1, 1, 1, 0, 0}; }
LaserPoint darkAt(float x, float y) { return LaserPoint{x, y, 0, 0, 0, 0, 0, 0}; }

// Serves a scripted stream and then `tail` for ever, recording every pull.
struct ScriptedSource {
    std::vector<LaserPoint> script;
    LaserPoint tail = litAt(0.9f, -0.9f);
    std::size_t served = 0;
    std::vector<PointFillRequest> pulls;

    PointCallback callback() {
        return [this](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
            pulls.push_back(r);
            for (std::uint64_t k = 0; k < r.needMax; ++k, ++served) {
                out.push_back(served < script.size() ? script[served] : tail);
            }
        };
    }
};

PointFillRequest at(std::uint64_t streamPosition) {
    PointFillRequest r;
    r.streamPosition = streamPosition;
    r.estimatedFirstPointTime = 12345;
    return r;
}

TEST(FrameSegmenter, UniformLitStreamIsCutAtTheTargetLength) {
    FrameSegmenter seg;
    ScriptedSource src;
    src.tail = litAt(0.1f, 0.1f);
    LaserFrame out;
    for (std::uint64_t k = 1; k <= 4; ++k) {
        ASSERT_TRUE(seg.nextFrame(src.callback(), at(0), out));
        EXPECT_EQ(out.points.size(), 300u);
        EXPECT_EQ(seg.fallbackCuts(), k + 1);  // one ready frame is always cut ahead
    }
    EXPECT_EQ(src.pulls.front().needMax, 1200u);  // 4 * T ahead at first
    EXPECT_TRUE(src.pulls.front().allowShortRead);
    EXPECT_EQ(src.pulls.front().needMin, src.pulls.front().needMax);
    EXPECT_EQ(src.pulls.front().estimatedFirstPointTime, 12345);

    // After three fallback cuts it pulls only 1.1 * T ahead.
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(seg.nextFrame(src.callback(), at(0), out));
    EXPECT_EQ(seg.bufferedPoints(), 30u);
    for (std::size_t k = 3; k < src.pulls.size(); ++k) EXPECT_LE(src.pulls[k].needMax, 330u - 30u) << k;
    EXPECT_EQ(src.pulls.back().needMax, 300u);
}

TEST(FrameSegmenter, DarkPointBackAtTheStartEndsTheFrame) {
    // T = 300: a dark point at index 299, 0.1 from the first point, then lit.
    ScriptedSource src;
    for (int k = 0; k < 299; ++k) src.script.push_back(litAt(0.5f + 0.001f * static_cast<float>(k), 0.5f));
    src.script[0] = litAt(0.0f, 0.0f);
    src.script.push_back(darkAt(0.1f, 0.0f));
    FrameSegmenter seg;
    LaserFrame out;
    ASSERT_TRUE(seg.nextFrame(src.callback(), at(0), out));
    EXPECT_EQ(out.points.size(), 300u);
    EXPECT_EQ(seg.fallbackCuts(), 1u);  // the second, ready frame had no natural cut

    // The same dark point 0.35 away is no candidate: a fallback cut at T.
    ScriptedSource far;
    far.script = src.script;
    far.script[299] = darkAt(0.35f, 0.0f);
    for (auto& p : far.script) {
        if (p.r > 0 && p.x > 0.2f) p.x += 0.3f;  // keep the lit points away too
    }
    FrameSegmenter seg2;
    seg2.setTargetFrameLength(310);
    ASSERT_TRUE(seg2.nextFrame(far.callback(), at(0), out));
    EXPECT_EQ(out.points.size(), 310u);
}

TEST(FrameSegmenter, BlankedPassThroughTheFirstLitPointClosesTheFigure) {
    ScriptedSource src;
    for (int k = 0; k < 200; ++k) {
        const float t = static_cast<float>(k) / 199.0f;
        src.script.push_back(litAt(0.8f * t, 0.8f * t));
    }
    for (int k = 1; k <= 8; ++k) {  // dark travel back towards (0, 0)
        const float t = 1.0f - static_cast<float>(k) / 8.0f * 0.9f;
        src.script.push_back(darkAt(0.8f * t, 0.8f * t));
    }
    for (int k = 0; k < 5; ++k) src.script.push_back(darkAt(0.0f, 0.0f));  // dwell: 208..212
    for (int k = 1; k <= 7; ++k) src.script.push_back(darkAt(0.07f * static_cast<float>(k), 0.0f));
    src.tail = litAt(0.5f, 0.0f);  // drawing goes on elsewhere
    FrameSegmenter seg;
    LaserFrame out;
    ASSERT_TRUE(seg.nextFrame(src.callback(), at(0), out));
    // Cut just before the last dwell point: the next frame starts back at the
    // figure's first lit position.
    ASSERT_EQ(out.points.size(), 212u);
    EXPECT_EQ(seg.fallbackCuts(), 1u);
}

TEST(FrameSegmenter, NoSourceGivesNoFrameSinglePointIsAFrameNonFiniteIsBlankedZeroLengthsMeanOne) {
    FrameSegmenter seg;
    LaserFrame out;
    out.points.push_back(litAt(0, 0));
    EXPECT_FALSE(seg.nextFrame(PointCallback{}, at(0), out));
    EXPECT_EQ(seg.pulledTotal(), 0u);

    // One point in all: no natural cut, the frame is that point.
    int calls = 0;
    const PointCallback single = [&](const PointFillRequest&, ::orvane::core::PointBatch& o) {
        if (calls++ == 0) o.push_back(litAt(0.3f, 0.3f));
    };
    ASSERT_TRUE(seg.nextFrame(single, at(0), out));
    EXPECT_EQ(out.points.size(), 1u);
    EXPECT_FALSE(seg.nextFrame(single, at(0), out));

    // Non-finite points are scrubbed as they are pulled.
    seg.reset();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const PointCallback bad = [&](const PointFillRequest& r, ::orvane::core::PointBatch& o) {
        o.assign(r.needMax, LaserPoint{nan, 0.2f, 1, 1, 1, 1, 0, 0});
    };
    ASSERT_TRUE(seg.nextFrame(bad, at(0), out));
    EXPECT_EQ(out.points[0], kBlankPoint);

    // Lengths of 0 mean 1.
    seg.setTargetFrameLength(0);
    seg.setMaxFrameLength(0);
    EXPECT_EQ(seg.targetFrameLength(), 1u);
    EXPECT_EQ(seg.maxFrameLength(), 1u);
}

TEST(FrameSegmenter, StreamPositionsFollowThePullsAndRestartAfterReset) {
    ScriptedSource src;
    src.tail = litAt(0.1f, 0.1f);
    FrameSegmenter seg;
    seg.setTargetFrameLength(100);
    LaserFrame out;
    ASSERT_TRUE(seg.nextFrame(src.callback(), at(5000), out));
    ASSERT_TRUE(seg.nextFrame(src.callback(), at(5000), out));
    ASSERT_GE(src.pulls.size(), 2u);
    EXPECT_EQ(src.pulls[0].streamPosition, 5000u);
    EXPECT_EQ(src.pulls[1].streamPosition, 5000u + src.pulls[0].needMax);
    EXPECT_GT(seg.backlogPoints(), 0u);

    seg.reset();
    EXPECT_EQ(seg.backlogPoints(), 0u);
    EXPECT_EQ(seg.targetFrameLength(), 100u);  // lengths survive a reset
    src.pulls.clear();
    ASSERT_TRUE(seg.nextFrame(src.callback(), at(7000), out));
    EXPECT_EQ(src.pulls[0].streamPosition, 7000u);
}

TEST(FrameSegmenter, PullsAheadToCoverTheDownstreamTarget) {
    ScriptedSource src;
    src.tail = litAt(0.1f, 0.1f);
    FrameSegmenter seg;
    seg.setTargetFrameLength(100);
    seg.setBufferTarget(3000);
    seg.setDeviceFill(500);
    LaserFrame out;
    ASSERT_TRUE(seg.nextFrame(src.callback(), at(0), out));
    EXPECT_EQ(src.pulls[0].needMax, 2500u);  // 3000 wanted, 500 already in the device
    EXPECT_EQ(seg.backlogPoints() + out.points.size(), 2500u);
}

TEST(FrameSegmenter, FramesNeverExceedTheMaximumLength) {
    // A target above the maximum (the controller never sets one, but a
    // fallback cut must still respect the device) and a lone dark point.
    ScriptedSource src;
    src.tail = litAt(0.2f, 0.2f);
    for (int k = 0; k < 5000; ++k) src.script.push_back(litAt(0.2f, 0.2f));
    src.script[4500] = darkAt(0.2f, 0.2f);
    FrameSegmenter seg;
    seg.setTargetFrameLength(4095);
    seg.setMaxFrameLength(1000);
    LaserFrame out;
    for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(seg.nextFrame(src.callback(), at(0), out));
        EXPECT_LE(out.points.size(), 1000u);
    }
}

}  // namespace
}  // namespace orvane::core

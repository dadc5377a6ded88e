// Frame queue: room, chunking, due times, stale skips, repeats, hold expiry
// and the eased travel path between frames.

#include "core/frame_scheduler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"

namespace orvane::core {
namespace {

constexpr std::int64_t kStart = 1'000'000'000'000LL;
constexpr std::int64_t kMs = 1'000'000;

LaserPoint at(float x, float y) { return LaserPoint{x, y, 1, 1, 1, 1, 0.5f, 0.25f}; }

// A lit frame of n points along a line from (x0, y0) to (x1, y1); each point
// carries its index in u1 so tests can tell points apart.
LaserFrame line(std::size_t n, float x0, float y0, float x1, float y1, std::int64_t due = 0) {
    LaserFrame f;
    for (std::size_t k = 0; k < n; ++k) {
        const float t = n > 1 ? static_cast<float>(k) / static_cast<float>(n - 1) : 0.0f;
        LaserPoint p = at(x0 + t * (x1 - x0), y0 + t * (y1 - y0));
        p.u1 = static_cast<float>(k);
        f.points.push_back(p);
    }
    f.dueTime = due;
    return f;
}

// A frame whose points all sit at one spot (so repeats need no travel).
LaserFrame spot(std::size_t n, float x, float y, std::int64_t due = 0) { return line(n, x, y, x, y, due); }

FrameRequest frameRequest(std::uint64_t maxPoints, std::uint64_t minPoints = 0, bool repeat = true) {
    FrameRequest r;
    r.maxPoints = maxPoints;
    r.minPoints = minPoints;
    r.repeatLastFrame = repeat;
    return r;
}

PointFillRequest pointRequest(std::uint64_t needMin, std::uint64_t needMax, std::int64_t time = 0) {
    PointFillRequest r;
    r.needMin = needMin;
    r.needMax = needMax;
    r.estimatedFirstPointTime = time;
    return r;
}

bool allBlank(const std::vector<LaserPoint>& points) {
    for (const auto& p : points) {
        if (!(p == kBlankPoint)) return false;
    }
    return true;
}

class FrameSchedulerTest : public ::testing::Test {
protected:
    platform::ManualClock clock{kStart};
    platform::ScopedClockOverride use{clock};
    FrameScheduler s;
    LaserFrame out;
    PointBatch points;
};

TEST_F(FrameSchedulerTest, EnqueueRoomAndClear) {
    EXPECT_FALSE(s.enqueueFrame(LaserFrame{}));
    EXPECT_EQ(s.lastFrameSize(), 1u);
    EXPECT_EQ(s.queuedFrameCount(), 0u);

    ASSERT_TRUE(s.enqueueFrame(spot(500, 0, 0)));
    s.fillFrame(frameRequest(450), 0, out, false);  // 500-point frame now at cursor 450
    ASSERT_EQ(out.points.size(), 450u);
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0, 0)));
    EXPECT_EQ(s.lastFrameSize(), 30u);
    EXPECT_FALSE(s.enqueueFrame(LaserFrame{}));
    EXPECT_EQ(s.lastFrameSize(), 30u);

    EXPECT_EQ(s.backlogPoints(100), 200u);
    EXPECT_EQ(s.backlogPoints(0), 80u);
    EXPECT_FALSE(s.hasRoom(199, 100));
    EXPECT_TRUE(s.hasRoom(200, 100));
    EXPECT_EQ(s.queuedFrameCount(), 2u);

    s.clear();
    EXPECT_EQ(s.queuedFrameCount(), 0u);
    EXPECT_EQ(s.lastFrameSize(), 1u);
    EXPECT_EQ(s.backlogPoints(100), 0u);
}

TEST_F(FrameSchedulerTest, OversizedFrameIsChunkedThenRepeated) {
    test::LogCapture logs;
    ASSERT_TRUE(s.enqueueFrame(spot(5000, 0.1f, 0.1f)));
    s.fillFrame(frameRequest(4095), 0, out, true);
    ASSERT_EQ(out.points.size(), 4095u);
    EXPECT_EQ(out.points.front().u1, 0.0f);
    EXPECT_EQ(out.points.back().u1, 4094.0f);
    s.fillFrame(frameRequest(4095), 0, out, true);
    ASSERT_EQ(out.points.size(), 905u);
    EXPECT_EQ(out.points.front().u1, 4095.0f);
    EXPECT_EQ(out.points.back().u1, 4999.0f);
    s.fillFrame(frameRequest(4095), 0, out, true);
    ASSERT_EQ(out.points.size(), 4095u);
    EXPECT_EQ(out.points.front().u1, 0.0f);  // played again, from its start
    EXPECT_EQ(logs.count("[FrameScheduler] fillFrame: chunking oversized frame framePoints 5000 chunkStart 4095 "
                         "chunkSize 905 max 4095"),
              1u);
    EXPECT_EQ(logs.count("chunking oversized frame"), 3u);

    // A request for nothing gives nothing.
    s.fillFrame(frameRequest(0), 0, out, false);
    EXPECT_TRUE(out.points.empty());
}

TEST_F(FrameSchedulerTest, DistantFramesGetAnEasedBlankTransition) {
    ASSERT_TRUE(s.enqueueFrame(line(100, 0, 0, 1, 1)));
    s.fillFrame(frameRequest(4095), 0, out, false);
    ASSERT_EQ(out.points.size(), 100u);
    ASSERT_TRUE(s.enqueueFrame(line(5000, -1, -1, 0, 0)));
    s.fillFrame(frameRequest(4095), 0, out, false);
    ASSERT_EQ(out.points.size(), 4095u);
    // 2 * trunc(2.83 * 20) = 112 travel points, then the new frame.
    for (std::size_t k = 0; k < 112; ++k) {
        EXPECT_EQ(out.points[k].r + out.points[k].g + out.points[k].b + out.points[k].i, 0.0f) << k;
    }
    EXPECT_FLOAT_EQ(out.points[0].x, 1.0f);
    EXPECT_FLOAT_EQ(out.points[111].x, -1.0f);
    EXPECT_EQ(out.points[112].u1, 0.0f);
    EXPECT_EQ(out.points[112].i, 1.0f);
    EXPECT_EQ(out.points[4094].u1, 3982.0f);
}

TEST_F(FrameSchedulerTest, TransitionLengthAndShape) {
    std::vector<LaserPoint> path;
    struct Case {
        float distance;
        std::size_t points;
    };
    for (const Case c : {Case{0.25f, 10}, Case{0.0f, 4}, Case{1.0f, 40}, Case{2.0f, 80}}) {
        FrameScheduler::buildTransition(at(0, 0), at(c.distance, 0), path);
        EXPECT_EQ(path.size(), c.points) << c.distance;
    }
    LaserPoint from = at(-0.5f, 0.5f);
    from.u1 = 0.3f;
    from.u2 = 0.7f;
    FrameScheduler::buildTransition(from, at(0.5f, -0.5f), path);
    ASSERT_EQ(path.size(), 56u);
    EXPECT_FLOAT_EQ(path.front().x, -0.5f);
    EXPECT_FLOAT_EQ(path.back().y, -0.5f);
    for (std::size_t k = 0; k < path.size(); ++k) {
        EXPECT_EQ(path[k].r + path[k].g + path[k].b + path[k].i, 0.0f);
        EXPECT_EQ(path[k].u1, 0.3f);
        EXPECT_EQ(path[k].u2, 0.7f);
        if (k > 0) {
            EXPECT_GE(path[k].x, path[k - 1].x);
        }
    }
    // Eased: slow at both ends, fast in the middle.
    EXPECT_LT(path[1].x - path[0].x, path[28].x - path[27].x);
    EXPECT_LT(path[55].x - path[54].x, path[28].x - path[27].x);

    // Exactly 0.2 apart: no transition between the frames.
    ASSERT_TRUE(s.enqueueFrame(spot(10, 0, 0)));
    s.fillFrame(frameRequest(100), 0, out, false);
    ASSERT_TRUE(s.enqueueFrame(spot(10, 0.2f, 0)));
    s.fillFrame(frameRequest(100), 0, out, false);
    ASSERT_EQ(out.points.size(), 10u);
    EXPECT_EQ(out.points[0].i, 1.0f);
}

TEST_F(FrameSchedulerTest, FillPointsRepeatsAShortFrameUntilNeedMin) {
    ASSERT_TRUE(s.enqueueFrame(line(30, 0, 0, 0.1f, 0.1f)));
    s.fillPoints(pointRequest(100, 200), 30000, 0, points, false);
    ASSERT_EQ(points.size(), 120u);
    for (std::size_t k = 0; k < points.size(); ++k) EXPECT_EQ(points[k].u1, static_cast<float>(k % 30)) << k;

    // A repeat from a far end to the start travels there blanked.
    s.clear();
    points.clear();
    ASSERT_TRUE(s.enqueueFrame(line(30, -1, 0, 1, 0)));
    s.fillPoints(pointRequest(60, 200), 30000, 0, points, false);
    ASSERT_EQ(points.size(), 30u + 80u + 30u);  // frame, 2 * 40 travel, frame again
    EXPECT_EQ(points[30].i, 0.0f);
    EXPECT_FLOAT_EQ(points[30].x, 1.0f);
    EXPECT_FLOAT_EQ(points[109].x, -1.0f);
    EXPECT_EQ(points[110].u1, 0.0f);
}

TEST_F(FrameSchedulerTest, TravelLongerThanTheRequestCarriesOver) {
    ASSERT_TRUE(s.enqueueFrame(line(10, -1, 0, 1, 0)));
    s.fillPoints(pointRequest(20, 50), 30000, 0, points, false);
    ASSERT_EQ(points.size(), 50u);  // 10 of the frame, 40 of 80 travel
    points.clear();
    s.fillPoints(pointRequest(20, 50), 30000, 0, points, false);
    ASSERT_EQ(points.size(), 50u);  // the other 40 travel points, then the frame
    EXPECT_EQ(points[39].i, 0.0f);
    EXPECT_FLOAT_EQ(points[39].x, -1.0f);
    EXPECT_EQ(points[40].u1, 0.0f);
}

TEST_F(FrameSchedulerTest, FramesWaitForTheirDueTime) {
    test::LogCapture logs;
    const std::int64_t due = kStart + 50 * kMs;
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0.5f, 0.5f, due)));
    s.fillPoints(pointRequest(100, 200, kStart), 30000, 0, points, true);
    ASSERT_EQ(points.size(), 100u);
    EXPECT_TRUE(allBlank(points.points()));
    EXPECT_EQ(logs.count("[FrameScheduler] fillPoints: frame not due, blanking 100 pts frameDueInMs 50 renderLeadMs 0 "
                         "queueSize 1"),
              1u);

    s.fillFrame(frameRequest(4095, 64), 0, out, false);
    EXPECT_EQ(out.points.size(), 64u);
    EXPECT_TRUE(allBlank(out.points));

    FrameRequest ignoring = frameRequest(4095, 64);
    ignoring.ignoreDueTimes = true;
    s.fillFrame(ignoring, 0, out, false);
    ASSERT_EQ(out.points.size(), 30u);
    EXPECT_EQ(out.dueTime, due);

    // An empty queue blanks needMin points.
    s.clear();
    points.clear();
    s.fillPoints(pointRequest(40, 80), 30000, 0, points, true);
    EXPECT_EQ(points.size(), 40u);
    EXPECT_EQ(logs.count("[FrameScheduler] fillPoints: queue empty, blanking 40 pts"), 1u);
    s.fillFrame(frameRequest(20, 64), 0, out, false);
    EXPECT_EQ(out.points.size(), 20u);  // min(minPoints, maxPoints)
}

TEST_F(FrameSchedulerTest, StaleFramesAreSkippedButAStartedFrameNeverIs) {
    test::LogCapture logs;
    ASSERT_TRUE(s.enqueueFrame(spot(10, 0, 0, kStart + 1 * kMs)));
    ASSERT_TRUE(s.enqueueFrame(spot(10, 0, 0.05f, kStart + 2 * kMs)));
    ASSERT_TRUE(s.enqueueFrame(spot(10, 0, 0.1f, kStart + 3 * kMs)));
    clock.advanceMs(5);
    s.fillFrame(frameRequest(4095), 0, out, true);
    ASSERT_EQ(out.points.size(), 10u);
    EXPECT_EQ(out.points[0].y, 0.1f);
    EXPECT_EQ(s.queuedFrameCount(), 1u);
    EXPECT_EQ(logs.count("[FrameScheduler] fillFrame: skipped 2 stale frames"), 1u);

    // A frame that started is played to its end even when the next is due.
    s.clear();
    ASSERT_TRUE(s.enqueueFrame(spot(100, 0, 0)));
    s.fillFrame(frameRequest(60), 0, out, false);
    ASSERT_TRUE(s.enqueueFrame(spot(10, 0, 0.1f)));
    s.fillFrame(frameRequest(60), 0, out, false);
    ASSERT_EQ(out.points.size(), 40u);
    EXPECT_EQ(out.points[0].y, 0.0f);
    s.fillFrame(frameRequest(60), 0, out, false);
    ASSERT_EQ(out.points.size(), 10u);
    EXPECT_EQ(out.points[0].y, 0.1f);

    // The same for the point stream: stale frames go, quietly without verbose.
    s.clear();
    logs.clear();
    ASSERT_TRUE(s.enqueueFrame(spot(10, 0, 0)));
    ASSERT_TRUE(s.enqueueFrame(spot(10, 0, 0.1f)));
    s.fillPoints(pointRequest(10, 10), 30000, 0, points, false);
    ASSERT_EQ(points.size(), 10u);
    EXPECT_EQ(points[0].y, 0.1f);
    EXPECT_TRUE(logs.infoLines().empty());
}

// Frames that arrive while a travel path is being handed out make the frame
// the path heads for stale. Whatever the request sizes, the beam never jumps
// to a lit point: the path is rebuilt toward the frame that takes over.
TEST_F(FrameSchedulerTest, StaleSkipDuringTravelNeverJumpsLit) {
    for (const bool framed : {false, true}) {
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            s.clear();
            std::mt19937 rng(seed);
            std::uniform_real_distribution<float> where(-1.0f, 1.0f);
            std::uniform_int_distribution<int> size(1, 120);
            std::uniform_int_distribution<int> arrivals(0, 2);
            std::vector<LaserPoint> stream;
            ASSERT_TRUE(s.enqueueFrame(spot(20, where(rng), where(rng))));
            for (int call = 0; call < 300; ++call) {
                for (int k = arrivals(rng); k > 0; --k) ASSERT_TRUE(s.enqueueFrame(spot(20, where(rng), where(rng))));
                const auto n = static_cast<std::uint64_t>(size(rng));
                if (framed) {
                    s.fillFrame(frameRequest(n), 0, out, false);
                    stream.insert(stream.end(), out.points.begin(), out.points.end());
                } else {
                    points.clear();
                    s.fillPoints(pointRequest(n / 2, n), 30000, 0, points, false);
                    stream.insert(stream.end(), points.begin(), points.end());
                }
            }
            for (std::size_t k = 1; k < stream.size(); ++k) {
                const LaserPoint& a = stream[k - 1];
                const LaserPoint& b = stream[k];
                if (b.i == 0.0f) continue;
                const float d = std::hypot(a.x - b.x, a.y - b.y);
                ASSERT_LE(d, FrameScheduler::kTransitionDistance)
                    << (framed ? "fillFrame" : "fillPoints") << " seed " << seed << " point " << k << " from (" << a.x
                    << ", " << a.y << ") i=" << a.i << " to (" << b.x << ", " << b.y << ")";
            }
        }
    }
}

TEST_F(FrameSchedulerTest, NextFrameTakesOverWhenDueWithinTheBatch) {
    // 30 points at 30 kpps are 1 ms: a frame due 1 ms after the request time
    // takes over inside this batch, one due later does not.
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0, 0)));
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0, 0.1f, kStart + 1 * kMs)));
    s.fillPoints(pointRequest(60, 60, kStart), 30000, 0, points, false);
    ASSERT_EQ(points.size(), 60u);
    EXPECT_EQ(points[29].y, 0.0f);
    EXPECT_EQ(points[30].y, 0.1f);

    s.clear();
    points.clear();
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0, 0)));
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0, 0.1f, kStart + 2 * kMs)));
    s.fillPoints(pointRequest(60, 60, kStart), 30000, 0, points, false);
    ASSERT_EQ(points.size(), 60u);
    EXPECT_EQ(points[30].y, 0.0f);  // the first frame repeated
}

TEST_F(FrameSchedulerTest, HoldExpiryBlanksAFrameWithNoSuccessor) {
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0.2f, 0.2f)));
    s.fillFrame(frameRequest(100, 16), 2000, out, false);
    ASSERT_EQ(out.points.size(), 30u);
    clock.advanceMs(1999);
    s.fillFrame(frameRequest(100, 16), 2000, out, false);
    ASSERT_EQ(out.points.size(), 30u);  // still repeating
    EXPECT_EQ(out.points[0].i, 1.0f);
    clock.advanceMs(1);
    s.fillFrame(frameRequest(100, 16), 2000, out, false);
    ASSERT_EQ(out.points.size(), 16u);
    EXPECT_TRUE(allBlank(out.points));
    EXPECT_EQ(s.queuedFrameCount(), 0u);

    // Without repeat, a finished frame yields nothing until something is due.
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0.2f, 0.2f)));
    s.fillFrame(frameRequest(100, 16, false), 2000, out, false);
    ASSERT_EQ(out.points.size(), 30u);
    s.fillFrame(frameRequest(100, 16, false), 2000, out, false);
    EXPECT_TRUE(out.points.empty());

    // fillPoints pads the rest of the call with blanks, then sees an empty queue.
    s.clear();
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0.2f, 0.2f)));
    s.fillPoints(pointRequest(20, 20), 30000, 2000, points, false);
    ASSERT_EQ(points.size(), 20u);
    clock.advanceMs(2000);
    points.clear();
    s.fillPoints(pointRequest(100, 200), 30000, 2000, points, false);
    ASSERT_EQ(points.size(), 100u);
    EXPECT_EQ(points[9].i, 1.0f);                                // the rest of the frame...
    EXPECT_TRUE(allBlank({points.begin() + 10, points.end()}));  // ...then blanks
    EXPECT_EQ(s.queuedFrameCount(), 0u);
    points.clear();
    s.fillPoints(pointRequest(10, 20), 30000, 2000, points, false);
    EXPECT_EQ(points.size(), 10u);
    EXPECT_TRUE(allBlank(points.points()));
}

}  // namespace
}  // namespace orvane::core

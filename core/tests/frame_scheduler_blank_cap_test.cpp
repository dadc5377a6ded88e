// Blank fills never hand out more than the request's maximum, even when a
// caller's minimum is larger.

#include <gtest/gtest.h>

#include <vector>

#include "core/frame_scheduler.hpp"
#include "platform/clock.hpp"

namespace orvane::core {
namespace {

constexpr std::int64_t kStart = 1'000'000'000'000LL;
constexpr std::int64_t kMs = 1'000'000;

LaserFrame spot(std::size_t n, float x, float y, std::int64_t due = 0) {
    LaserFrame f;
    // Full colour and intensity keep these points unequal to kBlankPoint, so a frame point that
    // slips into a fill makes allBlank fail.
    f.points.assign(n, LaserPoint{x, y, 1, 1, 1, 1, 0, 0});
    f.dueTime = due;
    return f;
}

// An empty vector also passes, so each caller checks the size as well.
bool allBlank(const std::vector<LaserPoint>& points) {
    for (const auto& p : points)
        if (!(p == kBlankPoint)) return false;
    return true;
}

class BlankCap : public ::testing::Test {
protected:
    // The clock is declared before the override that refers to it, so it is built first and
    // destroyed last.
    platform::ManualClock clock{kStart};
    platform::ScopedClockOverride use{clock};
    FrameScheduler s;
};

TEST_F(BlankCap, PointFillsStopAtTheMaximum) {
    struct Case {
        const char* label;
        bool queueFrame;       // a frame is queued
        std::int64_t dueInMs;  // its due time from now (0: none)
        std::uint64_t needMin;
        std::uint64_t needMax;
        std::size_t expected;
    };
    // The expected size is the smaller of needMin and needMax: 100 and 40 give 40, while 30 and 40
    // give 30.
    const Case cases[] = {
        {"empty queue", false, 0, 100, 40, 40},
        {"empty queue, minimum within maximum", false, 0, 30, 40, 30},
        {"frame not due yet", true, 50, 100, 40, 40},
        {"frame not due, minimum within maximum", true, 50, 25, 40, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The scheduler is shared by all the cases, so a frame still waiting from the previous one
        // has to go.
        s.clear();
        if (c.queueFrame) {
            ASSERT_TRUE(s.enqueueFrame(spot(30, 0.2f, 0.2f, kStart + c.dueInMs * kMs)));
        }
        PointFillRequest r;
        r.needMin = c.needMin;
        r.needMax = c.needMax;
        r.estimatedFirstPointTime = kStart;
        PointBatch out;
        s.fillPoints(r, 30000, 0, out, false);
        EXPECT_EQ(out.size(), c.expected);
        EXPECT_TRUE(allBlank(out.points()));
    }
}

TEST_F(BlankCap, HoldExpiryPadsNoFurtherThanTheMaximum) {
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0.2f, 0.2f)));
    PointFillRequest first;
    first.needMin = first.needMax = 20;
    PointBatch out;
    s.fillPoints(first, 30000, 2000, out, false);
    ASSERT_EQ(out.size(), 20u);
    // This reaches the 2000 ms hold exactly, with 20 of the frame's 30 points played. The 10 left
    // still go out lit, then 50 blanks fill up to 60 rather than to the minimum of 100.
    clock.advanceMs(2000);
    // The frame's last 10 points, then blanks once its hold ran out.
    PointFillRequest r;
    r.needMin = 100;
    r.needMax = 60;
    // Drops the first 20 points, so the size and indices below count the second call alone.
    out.clear();
    s.fillPoints(r, 30000, 2000, out, false);
    EXPECT_EQ(out.size(), 60u);
    EXPECT_EQ(out[9].i, 1.0f);
    EXPECT_TRUE(allBlank(std::vector<LaserPoint>(out.begin() + 10, out.end())));
}

TEST_F(BlankCap, FrameFillsStopAtTheMaximum) {
    FrameRequest r;
    r.maxPoints = 40;
    r.minPoints = 100;
    r.repeatLastFrame = true;
    LaserFrame out;
    s.fillFrame(r, 0, out, false);
    EXPECT_EQ(out.points.size(), 40u) << "empty queue";
    ASSERT_TRUE(s.enqueueFrame(spot(30, 0.2f, 0.2f, kStart + 50 * kMs)));
    r.startTime = kStart;
    // The same frame object is passed again without clearing: 40 points, not 80, shows that the
    // fill replaces its contents.
    s.fillFrame(r, 0, out, false);
    EXPECT_EQ(out.points.size(), 40u) << "frame not due";
    EXPECT_TRUE(allBlank(out.points));
}

}  // namespace
}  // namespace orvane::core

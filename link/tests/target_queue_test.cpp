/*
 * Checks the link's point queue and the arithmetic that sizes and trims it, with no controller,
 * thread or clock involved. The queue is compared with a std::deque under random operations. The
 * sizing tests pass the result of targetLatencyPoints on to liveLimit, and the drop tests give
 * dropPolicyCount a filled queue and such a limit to learn how many points should leave the front.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "link/target_queue.hpp"

using namespace orvane_link;
using orvane::core::LaserPoint;

namespace {

// The number travels in x, so order and identity can be checked after a move. An unlit point loses
// its colour only; its intensity stays 1.
LaserPoint numbered(int n, bool lit = true) {
    return LaserPoint{static_cast<float>(n), 0.0f, lit ? 1.0f : 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
}

}  // namespace

TEST(PointQueue, BehavesAsADequeAcrossWrapAndGrowth) {
    PointQueue queue;
    std::deque<LaserPoint> model;
    // The fixed seed repeats the same steps on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    int next = 0;
    std::vector<LaserPoint> out;
    for (int step = 0; step < 3000; ++step) {
        // Appends average about 350 points, pops and drops together about 550, so the queue often
        // runs dry and requests exceed what is left; both removals must then stop at the queue's
        // size.
        const int op = static_cast<int>(rng() % 3);
        if (op == 0) {
            std::vector<LaserPoint> chunk(rng() % 700);
            for (auto& p : chunk) p = numbered(next++);
            queue.append(chunk);
            model.insert(model.end(), chunk.begin(), chunk.end());
        } else if (op == 1) {
            const std::size_t n = rng() % 800;
            out.clear();
            const std::size_t got = queue.popFrontInto(out, n);
            ASSERT_EQ(got, std::min(n, model.size()));
            for (std::size_t k = 0; k < got; ++k) {
                ASSERT_EQ(out[k], model.front());
                model.pop_front();
            }
        } else {
            const std::size_t n = rng() % 300;
            queue.dropFront(n);
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(n, model.size())));
        }
        ASSERT_EQ(queue.size(), model.size());
        if (!model.empty()) {
            ASSERT_EQ(queue[0], model.front());
            ASSERT_EQ(queue[model.size() - 1], model.back());
        }
    }
    // Negative numbers never occur above, so a leftover point could not pass for a new one.
    std::vector<LaserPoint> fresh{numbered(-1), numbered(-2)};
    queue.assign(std::move(fresh));
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[1], numbered(-2));
}

// Takes points and their duration in microseconds: 450 points in 15000 us make 30000 a second. A
// zero on either side gives 0.
TEST(TargetSizing, PointsPerSecond) {
    EXPECT_EQ(pointsPerSecond(0, 15000), 0u);
    EXPECT_EQ(pointsPerSecond(450, 0), 0u);
    EXPECT_EQ(pointsPerSecond(450, 15000), 30000u);
    EXPECT_EQ(pointsPerSecond(1, 3), 333333u);
    EXPECT_EQ(pointsPerSecond(1, 2000000), 1u);  // 0.5 rounds away from zero
}

TEST(TargetSizing, LatencyAndLiveLimits) {
    struct Case {
        std::uint32_t latencyMs, rate;
        std::uint64_t capacity, target, liveContinuous, liveFrame;
    };
    const Case cases[] = {
        {50, 30000, 300000, 1500, 3000, 1500},
        {10, 30000, 300000, 1000, 3000, 1500},      // target floor; live floors: 100 ms / 50 ms of points
        {1000, 30000, 20000, 19999, 20000, 19999},  // capped by the capacity
        {50, 0, 300000, 1000, 3000, 3000},          // no rate: 3000-point floor
        {50, 30000, 1000, 1000, 1000, 1000},
        {50, 1000, 300000, 1000, 2000, 1000},
    };
    for (const auto& c : cases) {
        // The first row: 50 ms at 30000/s is 1500 points. The stream limit is the larger of twice
        // that and 0.1 s of points, 3000 either way; the frame limit is the larger of 1500 and
        // 0.05 s, also 1500.
        const auto target = targetLatencyPoints(c.latencyMs, c.rate, c.capacity);
        EXPECT_EQ(target, c.target) << c.latencyMs << " ms at " << c.rate;
        EXPECT_EQ(liveLimit(target, c.capacity, c.rate, 2, 0.1), c.liveContinuous)
            << c.latencyMs << " ms at " << c.rate;
        EXPECT_EQ(liveLimit(target, c.capacity, c.rate, 1, 0.05), c.liveFrame) << c.latencyMs << " ms at " << c.rate;
    }
    // m of 0 counts as 1.
    EXPECT_EQ(liveLimit(1500, 300000, 30000, 0, 0.05), 1500u);
}

TEST(DropPolicy, CutsAtTheStartOfADrawnStretchAfterABlankMove) {
    struct Case {
        const char* label;
        std::size_t queued;
        std::uint64_t live;
        std::vector<std::size_t> blanks;
        std::size_t dropped;
    };
    // With 3500 queued and 3000 allowed, at least 500 must go. The cut moves later only to follow
    // a run of two or more blanks that reaches index 499 or beyond and has a lit point after it:
    // blanks at 600 and 601 give 602.
    const Case cases[] = {
        {"within the limit", 3000, 3000, {}, 0},
        {"all lit: exactly the excess", 3500, 3000, {}, 500},
        {"blank pair before 602", 3500, 3000, {600, 601}, 602},
        {"single blank is no move", 3500, 3000, {600}, 500},
        {"run right before the first candidate", 3500, 3000, {498, 499}, 500},
        {"run ending past the candidate start", 3500, 3000, {499, 500, 501}, 502},
        {"blank run to the end: no fit", 3500, 3000, {3497, 3498, 3499}, 500},
        {"earlier blanks do not pull the cut back", 3500, 3000, {100, 101, 102}, 500},
    };
    for (const auto& c : cases) {
        std::vector<LaserPoint> points(c.queued);
        for (std::size_t k = 0; k < c.queued; ++k) points[k] = numbered(static_cast<int>(k));
        for (auto b : c.blanks) points[b] = numbered(static_cast<int>(b), false);
        PointQueue queue;
        queue.append(points);
        EXPECT_EQ(dropPolicyCount(queue, c.live), c.dropped) << c.label;
    }
}

TEST(DropPolicy, BlankMeansColourSumBelowOneHundredth) {
    PointQueue queue;
    std::vector<LaserPoint> points(12, numbered(0));
    // A pair of dim points (sum 0.009) counts as a blank move even with intensity on.
    points[5] = {0, 0, 0.003f, 0.003f, 0.003f, 1, 0, 0};
    points[6] = {0, 0, 0.003f, 0.003f, 0.003f, 1, 0, 0};
    queue.append(points);
    EXPECT_EQ(dropPolicyCount(queue, 10), 7u);
    // Brighter by a hair: no blank move, the excess alone goes.
    PointQueue brighter;
    // The colour sum is now 0.016, so only the excess of 12 over 10 is dropped.
    points[5].r = points[6].r = 0.01f;
    brighter.append(points);
    EXPECT_EQ(dropPolicyCount(brighter, 10), 2u);
}

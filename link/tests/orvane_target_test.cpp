#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/laser_controller.hpp"
#include "link/io_trace.hpp"
#include "link/orvane_target.hpp"
#include "link/tests/link_test_env.hpp"
#include "platform/clock.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvane_link;
using orvane::core::LaserPoint;
using orvane::core::OutputMode;
using orvane::core::PointFillRequest;
using virtual_controller::FrameSubmission;
using virtual_controller::PointChunk;

namespace {

// A controller without a device loop: the tests call the target's fill and
// the controller's requests themselves. With a fixed rate it behaves like an
// AVB bank, whose rate belongs to its audio interface.
class StillController : public orvane::core::LaserController {
public:
    explicit StillController(std::optional<std::uint32_t> fixedRate = std::nullopt) : fixed_(fixedRate) {
        if (fixed_) LaserController::setPointRate(*fixed_);
    }
    ~StillController() override { stopThread(); }
    void setPointRate(std::uint32_t rate) override {
        ++rateRequests;
        if (!fixed_) LaserController::setPointRate(rate);
    }
    int rateRequests = 0;

protected:
    void run() override {}

private:
    std::optional<std::uint32_t> fixed_;
};

// Lit points whose x counts up from `first`, so order and identity show.
std::vector<LaserPoint> lit(std::size_t n, int first = 0) {
    std::vector<LaserPoint> points(n);
    for (std::size_t k = 0; k < n; ++k) {
        points[k] = LaserPoint{static_cast<float>(first + static_cast<int>(k)) / 100000.0f, 0.5f, 1, 0.5f, 0, 1, 0, 0};
    }
    return points;
}

PointChunk chunkAt30k(std::vector<LaserPoint> points) {
    PointChunk c;
    c.durationUs = static_cast<std::uint32_t>(points.size() * 1000000 / 30000);
    c.points = std::move(points);
    return c;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A network unit kept like an Ether Dream at 30000 points/s: 1800 points of
// buffer, topped up with all the target offers once it falls to 449 points
// (up to at least 599, at most full less one slot), its estimate playing
// down between top-ups.
class ToppedUpUnit : public StillController {
public:
    std::optional<orvane::core::BufferStatus> estimateBufferFill() override {
        return orvane::core::makeBufferStatus(1800, heldNow());
    }
    int heldNow() const {
        const std::int64_t played = (orvane::platform::nowNs() - heldAt) * 30000 / 1'000'000'000;
        return static_cast<int>(std::max<std::int64_t>(0, held - played));
    }
    // Takes a top-up when due: what the target handed over (empty when the
    // unit still held enough).
    template <typename Fill>
    std::vector<LaserPoint> topUp(Fill&& fill) {
        const int now = heldNow();
        if (now > 449) return {};
        auto out = fill(static_cast<std::uint64_t>(599 - now), static_cast<std::uint64_t>(1799 - now));
        held = now + static_cast<int>(out.size());
        heldAt = orvane::platform::nowNs();
        return out;
    }
    int held = 0;
    std::int64_t heldAt = 0;
};

class TargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvane::test::linkTestFolders();
        logger = std::make_shared<RuntimeLogger>();
    }

    std::shared_ptr<OrvaneTarget> make(int maxPointRate = 30000, const LinkOptions& options = {},
                                       const std::string& type = "EtherDream",
                                       std::optional<std::uint32_t> fixedRate = {}) {
        controller = std::make_shared<StillController>(fixedRate);
        orvane::core::ControllerInfo info(type, "dac-1", "Dac One", maxPointRate);
        return makeOrvaneTarget(controller, info, options, logger);
    }

    // What the controller holds downstream, as the target's cache sees it.
    void setDownstream(OrvaneTarget& target, int points) {
        controller->setBufferCapacity(1'000'000);
        controller->reportBufferFillAt(points, clock.nowNs(), 30000);
        target.stats();
    }

    std::vector<LaserPoint> fill(OrvaneTarget& target, std::uint64_t needMin, std::uint64_t needMax,
                                 bool shortRead = false) {
        orvane::core::PointBatch out;
        target.fillPoints(PointFillRequest{needMin, needMax, 0, 0, shortRead}, out);
        return out.points();
    }

    std::vector<std::string> linkLines(std::string_view contains) const {
        std::vector<std::string> found;
        for (auto& line : logger->recentLines()) {
            if (line.find(contains) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    orvane::platform::ManualClock clock;
    orvane::platform::ScopedClockOverride clockOverride{clock};
    std::shared_ptr<RuntimeLogger> logger;
    std::shared_ptr<StillController> controller;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and rates
// ---------------------------------------------------------------------------

TEST_F(TargetTest, ConstructionSetsRateOutputAndCallback) {
    struct Case {
        int maxPointRate;
        std::uint32_t rate;
    };
    for (const Case c : {Case{0, 30000}, Case{20000, 20000}, Case{500, 1000}, Case{200000, 30000}}) {
        auto target = make(c.maxPointRate);
        EXPECT_EQ(target->pointRate(), c.rate) << c.maxPointRate;
        EXPECT_EQ(controller->pointRate(), c.rate) << c.maxPointRate;
        EXPECT_EQ(target->stats().inputPointRate, c.rate);
        EXPECT_EQ(target->maxPointRate(), c.maxPointRate == 0 ? 100000u : static_cast<std::uint32_t>(c.maxPointRate));
        EXPECT_TRUE(controller->outputEnabled());
        EXPECT_TRUE(controller->isPointCallbackOwner(target.get()));
        EXPECT_EQ(controller->outputMode(), OutputMode::PointCallback);
        EXPECT_TRUE(target->stats().buffering);
    }
    LinkOptions small;
    small.maxQueuePoints = 10;
    small.latencyMs = 50;
    small.maxLatencyMs = 20;
    auto target = make(30000, small);
    EXPECT_EQ(target->queueCapacity(), 1000u);
    EXPECT_EQ(target->stats().queueCapacity, 1000u);
    EXPECT_EQ(target->maxLatencyMs(), 50u);
    EXPECT_EQ(target->info().id, "dac-1");
    EXPECT_EQ(target->info().name, "Dac One");
}

TEST_F(TargetTest, AnAvbBankKeepsItsOwnRate) {
    auto target = make(0, {}, "AVB", 48000);
    EXPECT_EQ(target->pointRate(), 48000u);
    EXPECT_EQ(target->stats().targetLatencyPoints, 2400u);

    PointChunk chunk = chunkAt30k(lit(450));
    chunk.pointRate = 30000;
    target->submitContinuous(chunk);
    const auto s = target->stats();
    EXPECT_EQ(s.inputPointRate, 30000u);
    EXPECT_EQ(s.pointRate, 48000u);
}

TEST_F(TargetTest, SubmissionRatesAreClampedAndOnlyChangesReachTheController) {
    auto target = make(100000);
    const int before = controller->rateRequests;
    struct Step {
        std::optional<std::uint32_t> declared;
        std::uint32_t durationUs;
        std::uint32_t rate, input;
        int requests;  // controller rate calls so far
    };
    const Step steps[] = {
        {std::nullopt, 0, 30000, 30000, 0},      // no rate to derive: nothing changes
        {30000, 0, 30000, 30000, 0},             // the current rate: input only
        {std::nullopt, 20000, 22500, 22500, 1},  // 450 points in 20 ms
        {500, 0, 1000, 1000, 2},
        {250000, 0, 100000, 100000, 3},
    };
    for (const auto& s : steps) {
        PointChunk chunk;
        chunk.points = lit(450);
        chunk.durationUs = s.durationUs;
        chunk.pointRate = s.declared;
        ASSERT_TRUE(target->submitContinuous(chunk).accepted);
        EXPECT_EQ(target->pointRate(), s.rate);
        EXPECT_EQ(target->stats().inputPointRate, s.input);
        EXPECT_EQ(controller->rateRequests - before, s.requests);
    }
}

// ---------------------------------------------------------------------------
// Submissions
// ---------------------------------------------------------------------------

TEST_F(TargetTest, SubmissionsWithoutPointsAreRefused) {
    auto target = make();
    FrameSubmission onlyEmpty;
    onlyEmpty.slices.resize(3);
    const virtual_controller::SubmitResult results[] = {
        target->submitContinuous(PointChunk{}), target->replaceFrame(FrameSubmission{}),
        target->replaceFrame(onlyEmpty),        target->submitFrame(FrameSubmission{}),
        target->submitFrame(onlyEmpty),
    };
    for (const auto& r : results) {
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.submitted, 0u);
        EXPECT_EQ(r.queued, 0u);
        EXPECT_EQ(r.dropped, 0u);
    }
    const auto raw = target->rawStats();
    EXPECT_EQ(raw.pointsReceived, 0u);
    EXPECT_EQ(raw.slicesReceived, 0u);
    EXPECT_EQ(raw.framesReceived, 0u);
    EXPECT_EQ(controller->outputMode(), OutputMode::PointCallback);
}

TEST_F(TargetTest, ContinuousOverflowDropsTheOldestAtABlankMove) {
    {
        auto target = make();  // live limit 3000
        auto r = target->submitContinuous(chunkAt30k(lit(3000)));
        EXPECT_EQ(r.queued, 3000u);
        EXPECT_EQ(r.dropped, 0u);
        r = target->submitContinuous(chunkAt30k(lit(500, 3000)));
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.submitted, 500u);
        EXPECT_EQ(r.dropped, 500u);
        EXPECT_EQ(r.queued, 0u);
        EXPECT_EQ(r.stats.queuedPoints, 3000u);
        EXPECT_EQ(r.stats.pointsDropped, 500u);
        EXPECT_EQ(r.stats.pointsReceived, 3500u);
        // The oldest went: play starts at point 500.
        const auto out = fill(*target, 1, 1);
        EXPECT_EQ(out[0], lit(1, 500)[0]);
    }
    {
        auto target = make();
        auto first = lit(3000);
        first[600].r = first[600].g = 0;
        first[601].r = first[601].g = 0;
        target->submitContinuous(chunkAt30k(first));
        const auto r = target->submitContinuous(chunkAt30k(lit(500, 3000)));
        EXPECT_EQ(r.dropped, 602u);
        EXPECT_EQ(r.queued, 0u);
        EXPECT_EQ(r.stats.queuedPoints, 2898u);
        EXPECT_EQ(r.stats.pointsDropped, 602u);
    }
}

// A replaced frame is one drawing and is queued whole; the live limit (1500
// points here) only bounds the older stream points still ahead of it: a
// frame that has begun to play is never cut.
TEST_F(TargetTest, ReplacedFrameIsQueuedWholeBehindAtMostTheLiveLimitOfOlderPoints) {
    auto target = make();
    target->submitContinuous(chunkAt30k(lit(800, 50000)));
    FrameSubmission frame;
    for (int k = 0; k < 10; ++k) {
        frame.slices.push_back(PointChunk{lit(1000, k * 1000), 33333, std::nullopt});
        if (k == 4) frame.slices.push_back(PointChunk{});
    }
    auto r = target->replaceFrame(frame);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.submitted, 10000u);
    EXPECT_EQ(r.queued, 10000u);
    EXPECT_EQ(r.dropped, 0u);
    EXPECT_EQ(r.stats.queuedPoints, 10800u);
    EXPECT_EQ(r.stats.pointsReceived, 10800u);
    EXPECT_EQ(r.stats.framesReceived, 1u);
    EXPECT_FALSE(r.stats.buffering);
    EXPECT_EQ(target->rawStats().slicesReceived, 11u);
    EXPECT_EQ(target->pointRate(), 30000u);

    // No buffering for a replaced frame: the first request plays the older
    // points, then the frame from its first point.
    auto out = fill(*target, 900, 900);
    ASSERT_EQ(out.size(), 900u);
    EXPECT_EQ(out.front(), lit(1, 50000)[0]);
    EXPECT_EQ(out[800], lit(1, 0)[0]);

    // 9900 older points, all of the frame that has begun: it plays on
    // whole, nothing is cut from it.
    frame.pointRate = 20000;  // a declared rate is taken
    r = target->replaceFrame(frame);
    EXPECT_EQ(r.dropped, 0u);
    EXPECT_EQ(r.queued, 10000u);
    EXPECT_EQ(r.stats.queuedPoints, 19900u);
    EXPECT_EQ(r.stats.pointsDropped, 0u);
    EXPECT_EQ(target->pointRate(), 20000u);
    out = fill(*target, 9901, 9901);
    EXPECT_EQ(out.front(), lit(1, 100)[0]);
    EXPECT_EQ(out[9899], lit(1, 9999)[0]);
    EXPECT_EQ(out[9900], lit(1, 0)[0]);
}

// Frames of 2000 points at 30000 points/s (67 ms, longer than the 50 ms
// latency) reach the controller whole and in order, whatever the request sizes.
TEST_F(TargetTest, FramesLongerThanTheLatencyArriveWhole) {
    auto target = make();
    std::vector<LaserPoint> drawn;
    std::uint64_t sizes[] = {300, 17, 1024, 450, 1, 799};
    for (int f = 0; f < 4; ++f) {
        FrameSubmission frame;
        for (int k = 0; k < 4; ++k) frame.slices.push_back(PointChunk{lit(500, f * 2000 + k * 500), 16667, {}});
        const auto r = target->replaceFrame(frame);
        ASSERT_EQ(r.queued, 2000u);
        ASSERT_EQ(r.dropped, 0u);
        // The device takes a frame's worth of points before the next arrives.
        for (std::uint64_t taken = 0, k = 0; taken < 2000; ++k) {
            const std::uint64_t n = std::min<std::uint64_t>(sizes[k % 6], 2000 - taken);
            const auto out = fill(*target, n, n);
            drawn.insert(drawn.end(), out.begin(), out.end());
            taken += n;
        }
    }
    ASSERT_EQ(drawn.size(), 8000u);
    for (std::size_t k = 0; k < drawn.size(); ++k) ASSERT_EQ(drawn[k], lit(1, static_cast<int>(k))[0]) << k;
    EXPECT_EQ(target->rawStats().pointsDropped, 0u);
    EXPECT_EQ(target->rawStats().underruns, 0u);
}

// A repeat stands in while the next frame is late, and gives way to it: one
// not yet begun goes whole, one begun stops where it is (the frame was drawn
// whole before it). The new frame follows at once, whole.
TEST_F(TargetTest, ANewFrameReplacesARepeat) {
    const auto frameAt = [](int first) {
        FrameSubmission f;
        f.slices.push_back(PointChunk{lit(2000, first), 66667, std::nullopt});
        f.clearPrefetch = true;
        return f;
    };
    const auto repeatOf = [&](int first) {
        auto f = frameAt(first);
        f.clearPrefetch = false;
        return f;
    };
    for (const std::uint64_t playedOfRepeat : {0, 600}) {
        SCOPED_TRACE(playedOfRepeat);
        auto target = make();
        target->replaceFrame(frameAt(0));
        auto drawn = fill(*target, 1800, 1800);
        target->replaceFrame(repeatOf(0));
        auto out = fill(*target, 200 + playedOfRepeat, 200 + playedOfRepeat);
        drawn.insert(drawn.end(), out.begin(), out.end());
        const auto r = target->replaceFrame(frameAt(10000));
        EXPECT_EQ(r.dropped, 2000 - playedOfRepeat);
        EXPECT_EQ(r.stats.queuedPoints, 2000u);
        out = fill(*target, 2000, 2000);
        drawn.insert(drawn.end(), out.begin(), out.end());

        std::vector<LaserPoint> expected = lit(2000, 0);
        const auto repeat = lit(static_cast<int>(playedOfRepeat), 0);
        expected.insert(expected.end(), repeat.begin(), repeat.end());
        const auto next = lit(2000, 10000);
        expected.insert(expected.end(), next.begin(), next.end());
        ASSERT_EQ(drawn.size(), expected.size());
        for (std::size_t k = 0; k < drawn.size(); ++k) ASSERT_EQ(drawn[k], expected[k]) << k;
        EXPECT_EQ(target->rawStats().underruns, 0u);
    }
}

// A frame marked to repeat is played again, whole and back to back, for as
// long as no newer frame comes, however much the controller asks for at a
// time; a close ends the repeats once the copy playing is whole. A frame not
// so marked plays once, then blanks at its last point fill in.
TEST_F(TargetTest, AMarkedFrameRepeatsWholeUntilANewerFrameOrAClose) {
    const auto frameAt = [](int first, bool repeat) {
        FrameSubmission f;
        f.slices.push_back(PointChunk{lit(300, first), 10000, std::nullopt});
        f.clearPrefetch = true;
        f.repeat = repeat;
        return f;
    };
    auto target = make();
    target->replaceFrame(frameAt(0, true));
    std::vector<LaserPoint> drawn;
    // Requests of every size: the unit asks for what it needs.
    for (const std::uint64_t n : {100, 250, 700, 1, 449, 300, 1200}) {
        const auto out = fill(*target, n, n + 3000);
        ASSERT_GE(out.size(), n);
        drawn.insert(drawn.end(), out.begin(), out.end());
    }
    ASSERT_GE(drawn.size(), 3000u);
    for (std::size_t k = 0; k < drawn.size(); ++k) ASSERT_EQ(drawn[k], lit(1, static_cast<int>(k % 300))[0]) << k;

    // A newer frame: the copy begun stops, the new frame follows whole.
    const std::size_t begun = drawn.size() % 300;
    target->replaceFrame(frameAt(5000, true));
    auto out = fill(*target, 650, 650);
    for (std::size_t k = 0; k < 650; ++k) ASSERT_EQ(out[k], lit(1, 5000 + static_cast<int>(k % 300))[0]) << k;
    EXPECT_GT(begun, 0u);

    // The close: the copy playing (50 of its points played) ends whole,
    // then blanks at its last point.
    target->endFrameRepeats();
    out = fill(*target, 400, 400);
    for (std::size_t k = 0; k < 250; ++k) ASSERT_EQ(out[k], lit(1, 5050 + static_cast<int>(k))[0]) << k;
    for (std::size_t k = 250; k < 400; ++k) {
        ASSERT_EQ(out[k].x, lit(1, 5299)[0].x) << k;
        ASSERT_EQ(out[k].r, 0.0f) << k;
    }

    // Marked once: played once.
    target->replaceFrame(frameAt(9000, false));
    out = fill(*target, 600, 600);
    for (std::size_t k = 0; k < 300; ++k) ASSERT_EQ(out[k], lit(1, 9000 + static_cast<int>(k))[0]) << k;
    for (std::size_t k = 300; k < 600; ++k) ASSERT_EQ(out[k].r, 0.0f) << k;
    EXPECT_EQ(target->rawStats().pointsReceived, 900u);
}

// A producer and a device at exactly 30000 points/s (300 points each 10 ms)
// with 50 ms latency; the device stalls once. The standing backlog the stall
// leaves is cut back to the target within 2 s, without an underrun; a steady
// stream loses nothing.
TEST_F(TargetTest, StandingBacklogAfterAStallReturnsToTheTarget) {
    for (const int stallMs : {0, 40, 100, 300}) {
        SCOPED_TRACE(stallMs);
        auto target = make();
        const std::uint64_t goal = target->targetLatencyPoints();
        ASSERT_EQ(goal, 1500u);
        int next = 0;
        std::uint64_t underrunsAfterWarmup = 0;
        std::uint64_t level = 0;
        for (int ms = 0; ms < 6000; ms += 10) {
            clock.advanceNs(10'000'000);
            target->submitContinuous(chunkAt30k(lit(300, next)));
            next += 300;
            const bool stalled = ms >= 1000 && ms < 1000 + stallMs;
            if (!stalled) fill(*target, 300, 300);
            if (ms == 500) underrunsAfterWarmup = target->rawStats().underruns;
            level = target->rawStats().queuedPoints;
            // Back within 10 ms (300 points) of the target 2 s after the stall.
            if (ms >= 1000 + stallMs + 2000) {
                ASSERT_LE(level, goal + 300) << "at " << ms << " ms";
            }
        }
        const auto raw = target->rawStats();
        EXPECT_EQ(raw.underruns, underrunsAfterWarmup);
        EXPECT_GE(level + 300, goal - 300);
        if (stallMs == 0) {
            EXPECT_EQ(raw.pointsDropped, 0u);
        } else {
            EXPECT_EQ(linkLines("backlog trimmed").size(), 1u);
        }
        logger->clearRecent();
    }
}

// A producer and a device at exactly 30000 points/s, 50 ms latency. Where
// the start left every point waiting longer than the latency (the level
// reached the target only with a whole chunk more), the stream's start is
// cut once, before it plays, and every point waits at most 2 ms more than
// the latency; where it started within that, nothing is cut. Each point's wait
// runs from its chunk's arrival (plus its place in the chunk) to its output.
TEST_F(TargetTest, EveryPointWaitsTheLatencyOnceTheStartIsCutBack) {
    enum class Device { Pulls, ToppedUpUnit };
    struct Case {
        Device device;
        int pullEveryMs;  // Pulls: a batch of that many ms of points each time
        int chunkMs;
        int offsetMs;
        bool cut;  // whether the start leaves the stream over the latency
    };
    const Case cases[] = {
        {Device::Pulls, 10, 10, 0, false},       {Device::Pulls, 10, 15, 7, true},
        {Device::Pulls, 20, 15, 0, true},        {Device::Pulls, 20, 10, 5, true},
        {Device::ToppedUpUnit, 0, 10, 3, false}, {Device::ToppedUpUnit, 0, 15, 0, false},
    };
    constexpr double kPointMs = 1000.0 / 30000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.device == Device::Pulls ? "pulls every " : "topped-up unit ")
                                        << c.pullEveryMs << " ms, " << c.chunkMs << " ms chunks at offset "
                                        << c.offsetMs);
        auto unit = std::make_shared<ToppedUpUnit>();
        if (c.device == Device::ToppedUpUnit) {
            controller = unit;
        } else {
            controller = std::make_shared<StillController>();
        }
        orvane::core::ControllerInfo info("EtherDream", "dac-1", "Dac One", 30000);
        auto target = makeOrvaneTarget(controller, info, LinkOptions{}, logger);
        const int chunk = 30 * c.chunkMs;
        std::vector<double> dueMs;  // by sequence number
        double worstLateWaitMs = 0;
        std::uint64_t underrunsOnceStarted = 0;
        for (int ms = 0; ms < 5000; ++ms) {
            clock.advanceMs(1);
            if (ms % c.chunkMs == c.offsetMs) {
                const int first = static_cast<int>(dueMs.size());
                for (int k = 0; k < chunk; ++k) dueMs.push_back(ms + k * kPointMs);
                target->submitContinuous(chunkAt30k(lit(static_cast<std::size_t>(chunk), first)));
            }
            if (ms == 500) underrunsOnceStarted = target->rawStats().underruns;
            std::vector<LaserPoint> out;
            double firstOutMs = ms;
            if (c.device == Device::Pulls) {
                if (ms % c.pullEveryMs != 0) continue;
                const auto n = static_cast<std::uint64_t>(30 * c.pullEveryMs);
                out = fill(*target, n, n);
            } else {
                // The top-up plays after what the unit still held.
                firstOutMs = ms + unit->heldNow() * kPointMs;
                out = unit->topUp(
                    [&](std::uint64_t needMin, std::uint64_t needMax) { return fill(*target, needMin, needMax); });
            }
            for (std::size_t k = 0; k < out.size(); ++k) {
                if (out[k].r == 0) continue;  // blank fill
                const auto seq = static_cast<std::size_t>(std::lround(out[k].x * 100000.0));
                ASSERT_LT(seq, dueMs.size());
                const double waitMs = firstOutMs + static_cast<double>(k) * kPointMs - dueMs[seq];
                worstLateWaitMs = std::max(worstLateWaitMs, waitMs);
            }
        }
        const auto raw = target->rawStats();
        EXPECT_LE(worstLateWaitMs, 52.0);
        EXPECT_EQ(raw.underruns, underrunsOnceStarted);
        if (c.cut) {
            EXPECT_GT(raw.pointsDropped, 0u);
            EXPECT_LE(raw.pointsDropped, static_cast<std::uint64_t>(chunk));
            EXPECT_EQ(linkLines("backlog trimmed").size(), 1u);
        } else {
            EXPECT_EQ(raw.pointsDropped, 0u);
        }
        logger->clearRecent();
    }
}

// Network drivers keep their own estimate of what the unit holds; the target
// counts it when it decides whether it is still buffering.
TEST_F(TargetTest, WhatANetworkUnitHoldsCountsTowardsTheLatency) {
    class HoldingController : public StillController {
    public:
        std::optional<orvane::core::BufferStatus> estimateBufferFill() override {
            return orvane::core::makeBufferStatus(1799, held);
        }
        int held = 0;
    };
    auto holding = std::make_shared<HoldingController>();
    controller = holding;
    orvane::core::ControllerInfo info("EtherDream", "dac-1", "Dac One", 30000);
    auto target = makeOrvaneTarget(controller, info, LinkOptions{}, logger);
    holding->held = 1200;
    const auto r = target->submitContinuous(chunkAt30k(lit(400)));
    EXPECT_EQ(r.stats.controllerPoints, 1200u);
    EXPECT_EQ(r.stats.totalQueuedPoints, 1600u);
    const auto out = fill(*target, 100, 100);
    EXPECT_EQ(out.front(), lit(1, 0)[0]);  // 400 + 1200 reach the 1500-point target: no buffering
}

// A network unit topped up like an Ether Dream (ToppedUpUnit). The level the
// target judges swings with each top-up while the queue refills behind it;
// from a sender at exactly the unit's rate (chunks of 10 or 15 ms, at any
// offset) that is no standing backlog: nothing is dropped and nothing runs
// dry once playing.
TEST_F(TargetTest, AUnitToppedUpWithTheWholeQueueAtTheDeviceRateLosesNothing) {
    for (const int chunkMs : {10, 15}) {
        for (int offsetMs = 0; offsetMs < chunkMs; offsetMs += 2) {
            SCOPED_TRACE(testing::Message() << chunkMs << " ms chunks at offset " << offsetMs);
            auto unit = std::make_shared<ToppedUpUnit>();
            controller = unit;
            orvane::core::ControllerInfo info("EtherDream", "dac-1", "Dac One", 30000);
            auto target = makeOrvaneTarget(controller, info, LinkOptions{}, logger);
            const int chunk = 30 * chunkMs;
            int next = 0;
            int unitRanDry = 0;
            std::uint64_t underrunsOnceStarted = 0;
            for (int ms = 0; ms < 5000; ++ms) {
                clock.advanceMs(1);
                if (ms % chunkMs == offsetMs) {
                    target->submitContinuous(chunkAt30k(lit(static_cast<std::size_t>(chunk), next)));
                    next += chunk;
                }
                if (ms == 500) underrunsOnceStarted = target->rawStats().underruns;
                if (ms > 500 && unit->heldNow() == 0) ++unitRanDry;
                unit->topUp(
                    [&](std::uint64_t needMin, std::uint64_t needMax) { return fill(*target, needMin, needMax); });
            }
            const auto raw = target->rawStats();
            EXPECT_EQ(raw.pointsDropped, 0u);
            EXPECT_TRUE(linkLines("backlog trimmed").empty());
            EXPECT_EQ(raw.underruns, underrunsOnceStarted);
            EXPECT_EQ(unitRanDry, 0);
            EXPECT_FALSE(raw.buffering);
            logger->clearRecent();
        }
    }
}

// A latency below the 1000-point floor is reported once with the one in force.
TEST_F(TargetTest, LatencyBelowThePointFloorIsReportedOnce) {
    LinkOptions options;
    options.latencyMs = 10;
    auto target = make(30000, options);
    target->submitContinuous(chunkAt30k(lit(300)));
    target->reportStats();
    clock.advanceNs(1'500'000'000);
    target->reportStats();
    const auto lines = linkLines("below the 1000-point floor");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("[link:Dac One] latency 10 ms is below the 1000-point floor at 30000 points/s; 33 ms in force"),
        std::string::npos)
        << lines[0];
}

// Between replaced frames the unit must not run dry (it would restart its
// stream): a short read is padded with blanks at the last point.
TEST_F(TargetTest, ReplacedFramesAreNeverReadShort) {
    auto target = make();
    FrameSubmission frame;
    frame.slices.push_back(PointChunk{lit(100), 3333, std::nullopt});
    target->replaceFrame(frame);
    const auto out = fill(*target, 300, 600, /*shortRead=*/true);
    ASSERT_EQ(out.size(), 300u);
    EXPECT_EQ(out[99], lit(1, 99)[0]);
    EXPECT_EQ(out[299].x, out[99].x);
    EXPECT_EQ(out[299].r + out[299].i, 0.0f);
    EXPECT_FALSE(target->rawStats().buffering);
}

TEST_F(TargetTest, ReplacedFrameGivesWayToWhatTheControllerHolds) {
    LinkOptions options;
    options.maxQueuePoints = 1000;
    auto target = make(30000, options);
    setDownstream(*target, 800);
    FrameSubmission frame;
    frame.slices.push_back(PointChunk{lit(1000), 33333, std::nullopt});
    const auto r = target->replaceFrame(frame);
    EXPECT_EQ(r.dropped, 800u);
    EXPECT_EQ(r.queued, 200u);
    EXPECT_EQ(r.stats.queuedPoints, 200u);
    const auto out = fill(*target, 1, 1);
    EXPECT_EQ(out[0], lit(1, 800)[0]);
}

TEST_F(TargetTest, CountedFramesGoToTheControllersQueueUntilItIsFull) {
    orvane::core::ScopedControllerTiming timing(0, 2000);
    auto target = make();
    target->submitContinuous(chunkAt30k(lit(900)));
    FrameSubmission frame;
    frame.slices.push_back(PointChunk{lit(600), 20000, std::nullopt});
    frame.slices.push_back(PointChunk{lit(400, 600), 13333, std::nullopt});
    frame.targetTime = static_cast<std::uint64_t>(clock.nowNs());

    auto r = target->submitFrame(frame);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.queued, 1000u);
    EXPECT_EQ(r.stats.queuedPoints, 0u);  // the point queue was emptied
    EXPECT_EQ(controller->outputMode(), OutputMode::FrameQueue);
    EXPECT_FALSE(controller->isPointCallbackOwner(target.get()));
    EXPECT_TRUE(target->submitFrame(frame).accepted);
    EXPECT_EQ(controller->queuedFrameCount(), 2u);

    r = target->submitFrame(frame);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.submitted, 1000u);
    EXPECT_EQ(r.queued, 0u);
    EXPECT_EQ(r.dropped, 1000u);
    EXPECT_EQ(r.stats.pointsDropped, 1000u);
    EXPECT_EQ(r.stats.framesReceived, 3u);

    // A continuous chunk takes the controller back to the point stream.
    target->submitContinuous(chunkAt30k(lit(450)));
    EXPECT_TRUE(controller->isPointCallbackOwner(target.get()));
    EXPECT_EQ(controller->outputMode(), OutputMode::PointCallback);
    EXPECT_EQ(controller->queuedFrameCount(), 0u);
}

TEST_F(TargetTest, ResetForgetsContentButKeepsCountersAndRaisedLatency) {
    orvane::core::ScopedControllerTiming timing(0, 2000);
    auto target = make();
    target->submitContinuous(chunkAt30k(lit(2000)));
    setDownstream(*target, 100000);  // never buffering: every empty fill underruns
    fill(*target, 1800, 1800);
    fill(*target, 600, 600);  // 200 served, 400 missing
    fill(*target, 600, 600);  // 600 missing: the sum passes 500
    ASSERT_EQ(target->latencyMs(), 60u);
    FrameSubmission frame;
    frame.slices.push_back(PointChunk{lit(300), 10000, std::nullopt});
    target->submitFrame(frame);
    ASSERT_EQ(controller->outputMode(), OutputMode::FrameQueue);

    const auto before = target->rawStats();
    target->reset();
    const auto after = target->rawStats();
    EXPECT_EQ(after.queuedPoints, 0u);
    EXPECT_TRUE(after.buffering);
    EXPECT_EQ(after.latencyMs, 60u);
    EXPECT_EQ(after.pointsReceived, before.pointsReceived);
    EXPECT_EQ(after.underruns, before.underruns);
    EXPECT_EQ(after.inputPointRate, after.pointRate);
    EXPECT_EQ(controller->outputMode(), OutputMode::PointCallback);
    EXPECT_TRUE(controller->isPointCallbackOwner(target.get()));
    EXPECT_EQ(controller->queuedFrameCount(), 0u);
    // A reset stream is stale again: blank fill at the pad point.
    const auto out = fill(*target, 10, 10);
    EXPECT_EQ(out[0], orvane::core::kPaddingPoint);
}

TEST_F(TargetTest, ScannerSyncReachesTheController) {
    auto target = make();
    target->applyScannerSync(350000, false);
    EXPECT_DOUBLE_EQ(controller->scannerSyncDelay(), 3.5);
    EXPECT_FALSE(controller->scannerSyncEnabled());
    target->applyScannerSync(-5, true);
    EXPECT_DOUBLE_EQ(controller->scannerSyncDelay(), 0.0);
    EXPECT_TRUE(controller->scannerSyncEnabled());
    // A peer's delay beyond one second is clamped to it.
    for (std::int64_t delay : {std::int64_t{2'000'000'000'000}, std::numeric_limits<std::int64_t>::max()}) {
        target->applyScannerSync(delay, true);
        EXPECT_DOUBLE_EQ(controller->scannerSyncDelay(), 10000.0) << delay;  // tenths of a millisecond
    }
    target->applyScannerSync(1'000'000'000, true);
    EXPECT_DOUBLE_EQ(controller->scannerSyncDelay(), 10000.0);
}

// A frame device cuts frames from the stream ahead of time. Points it already
// took from the queue must survive the next chunk.
TEST_F(TargetTest, NextChunkKeepsWhatTheSegmenterAlreadyTook) {
    orvane::core::ScopedControllerTiming timing(0, 2000);
    auto target = make();
    target->submitContinuous(chunkAt30k(lit(2000)));
    orvane::core::LaserFrame frame;
    orvane::core::FrameRequest request;
    request.maxPoints = 300;
    request.preferredPoints = 300;
    ASSERT_TRUE(controller->requestFrame(request, frame));
    const auto held = controller->downstreamStatus().segmenterPoints;
    ASSERT_GT(held, 0u);

    target->submitContinuous(chunkAt30k(lit(450, 2000)));
    EXPECT_EQ(controller->downstreamStatus().segmenterPoints, held);
    FrameSubmission replaced;
    replaced.slices.push_back(PointChunk{lit(300), 10000, std::nullopt});
    target->replaceFrame(replaced);
    EXPECT_EQ(controller->downstreamStatus().segmenterPoints, held);
    // Unless the host asks for it for a new frame that made the limit drop
    // older points (the prefetch is older still). More stream after the frame
    // keeps it from being an unplayed repeat, which the new frame would replace.
    target->submitContinuous(chunkAt30k(lit(450, 2450)));
    replaced.clearPrefetch = true;
    target->replaceFrame(replaced);
    EXPECT_EQ(controller->downstreamStatus().segmenterPoints, 0u);
}

TEST_F(TargetTest, DestructionLeavesANewerTargetsCallbackInPlace) {
    auto older = make();
    auto shared = controller;
    orvane::core::ControllerInfo info("EtherDream", "dac-1", "Dac One", 30000);
    auto newer = makeOrvaneTarget(shared, info, LinkOptions{}, logger);
    ASSERT_TRUE(shared->isPointCallbackOwner(newer.get()));
    older.reset();
    EXPECT_TRUE(shared->isPointCallbackOwner(newer.get()));
    EXPECT_EQ(shared->outputMode(), OutputMode::PointCallback);
    newer.reset();
    EXPECT_FALSE(shared->isPointCallbackOwner(nullptr));
    EXPECT_EQ(shared->outputMode(), OutputMode::Idle);
    EXPECT_FALSE(shared->requestPoints(PointFillRequest{1, 1, 0, 0, false}));
}

TEST(TargetFactory, NoControllerNoTarget) {
    EXPECT_EQ(makeOrvaneTarget(nullptr, orvane::core::ControllerInfo{}, LinkOptions{}, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Point fill
// ---------------------------------------------------------------------------

// A unit that took no points for 5 s returns: of what was queued for it,
// only what came within the latency plays; replaced frames and a stream
// alike. Old points have x below 0.9, the ones sent since the return above.
TEST_F(TargetTest, AUnitBackAfterAPausePlaysNothingQueuedBeforeIt) {
    for (const bool frames : {true, false}) {
        SCOPED_TRACE(frames ? "replaced frames" : "a stream");
        auto target = make();
        const auto send = [&](int first) {
            if (frames) {
                FrameSubmission f;
                f.slices.push_back(PointChunk{lit(300, first), 10000, std::nullopt});
                f.clearPrefetch = true;
                target->replaceFrame(std::move(f));
            } else {
                target->submitContinuous(chunkAt30k(lit(300, first)));
            }
        };
        for (int k = 0; k < 5; ++k) send(k * 300);
        clock.advanceMs(5000);
        for (int k = 0; k < 5; ++k) send(90000 + k * 300);
        PointFillRequest back{600, 1800, 0, 0, false};
        back.unitReturned = true;
        orvane::core::PointBatch out;
        target->fillPoints(back, out);
        ASSERT_FALSE(out.empty());
        const auto old = std::count_if(out.begin(), out.end(),
                                       [](const LaserPoint& p) { return p.i > 0 && p.x < 0.9f; });
        EXPECT_EQ(old, 0) << "points queued before the pause played";
        EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const LaserPoint& p) { return p.x >= 0.9f; }));
    }
}

TEST_F(TargetTest, ARequestForNothingCountsNothing) {
    auto target = make();
    EXPECT_TRUE(fill(*target, 0, 0).empty());
    EXPECT_EQ(target->rawStats().fillCalls, 0u);
}

TEST_F(TargetTest, AFreshTargetAnswersWithPadPointsWithoutAnUnderrunLine) {
    auto target = make();
    const auto out = fill(*target, 100, 200);
    ASSERT_EQ(out.size(), 100u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto& p) { return p == orvane::core::kPaddingPoint; }));
    const auto raw = target->rawStats();
    EXPECT_EQ(raw.underruns, 1u);
    EXPECT_EQ(raw.underrunPoints, 100u);
    EXPECT_EQ(raw.blankPointsInserted, 100u);
    EXPECT_EQ(raw.fillCalls, 1u);
    EXPECT_TRUE(linkLines("underrun").empty());
}

TEST_F(TargetTest, BuffersUntilQueueAndControllerReachTheTargetLatency) {
    auto target = make();
    target->submitContinuous(chunkAt30k(lit(1000)));
    setDownstream(*target, 400);
    auto out = fill(*target, 50, 500);
    EXPECT_EQ(out.size(), 50u);
    EXPECT_EQ(out[0], orvane::core::kPaddingPoint);  // nothing played yet
    EXPECT_EQ(target->stats().queuedPoints, 1000u);
    EXPECT_TRUE(target->stats().buffering);
    const auto line = linkLines("underrun");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0],
              "[link:Dac One] underrun need_min=50 need_max=500 queue_local=1000 queue_controller=400"
              " queue_total=1400 missing=50 target=1500 queue_now=1000 buffering=1");

    target->submitContinuous(chunkAt30k(lit(100, 1000)));
    out = fill(*target, 50, 500);
    ASSERT_EQ(out.size(), 500u);
    EXPECT_EQ(out[0], lit(1, 0)[0]);
    EXPECT_EQ(out[499], lit(1, 499)[0]);
    EXPECT_FALSE(target->stats().buffering);
}

// The controller's figure is read at each submission and plays down until the
// next: buffering ends when the queue and what the controller still holds
// reach the target, not what it held when last asked.
TEST_F(TargetTest, BufferingCountsOnlyWhatTheControllerStillHolds) {
    auto target = make();
    target->submitContinuous(chunkAt30k(lit(1000)));
    setDownstream(*target, 600);  // 1600 as read
    clock.advanceMs(10);          // 300 of them played since
    auto out = fill(*target, 50, 500);
    ASSERT_EQ(out.size(), 50u);
    EXPECT_EQ(out[0], orvane::core::kPaddingPoint);
    EXPECT_TRUE(target->stats().buffering);
    const auto line = linkLines("underrun");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].find(" queue_controller=300 queue_total=1300 "), std::string::npos) << line[0];

    const auto r = target->submitContinuous(chunkAt30k(lit(200, 1000)));
    EXPECT_EQ(r.stats.controllerPoints, 300u);
    out = fill(*target, 50, 500);
    ASSERT_EQ(out.size(), 500u);
    EXPECT_EQ(out[0], lit(1, 0)[0]);
    EXPECT_FALSE(target->stats().buffering);
}

TEST_F(TargetTest, AShortQueueIsCompletedWithBlanksAtTheLastPosition) {
    auto target = make();
    target->submitContinuous(chunkAt30k(lit(1500)));
    ASSERT_EQ(fill(*target, 1300, 1300).size(), 1300u);  // 200 left, playing
    logger->clearRecent();

    const auto out = fill(*target, 300, 600);
    ASSERT_EQ(out.size(), 300u);
    EXPECT_EQ(out[199], lit(1, 1499)[0]);
    LaserPoint rest = lit(1, 1499)[0];
    rest.r = rest.g = rest.b = rest.i = 0;
    for (std::size_t k = 200; k < 300; ++k) ASSERT_EQ(out[k], rest) << k;
    const auto raw = target->rawStats();
    EXPECT_EQ(raw.underruns, 1u);
    EXPECT_EQ(raw.underrunPoints, 100u);
    EXPECT_EQ(raw.pointsDelivered, 1500u);
    EXPECT_TRUE(raw.buffering);
    const auto line = linkLines("underrun");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0],
              "[link:Dac One] underrun need_min=300 need_max=600 queue_local=200 queue_controller=0"
              " queue_total=200 missing=100 target=1500 queue_now=0 buffering=0");
}

TEST_F(TargetTest, AnAllowedShortReadStaysShort) {
    auto target = make();
    target->submitContinuous(chunkAt30k(lit(1500)));
    fill(*target, 1300, 1300);
    const auto out = fill(*target, 300, 600, true);
    EXPECT_EQ(out.size(), 200u);
    const auto raw = target->rawStats();
    EXPECT_EQ(raw.underruns, 0u);
    EXPECT_TRUE(raw.buffering);
}

TEST_F(TargetTest, UnderrunLinesAtMostOncePerSecond) {
    auto target = make();
    setDownstream(*target, 100000);
    for (int k = 0; k < 5; ++k) {
        target->submitContinuous(chunkAt30k(lit(10)));
        fill(*target, 100, 100);
        clock.advanceMs(300);  // 0, 300, 600, 900, 1200 ms
    }
    EXPECT_EQ(linkLines("] underrun").size(), 2u);
    EXPECT_EQ(target->rawStats().underruns, 5u);
}

TEST_F(TargetTest, AutomaticLatencyStepsAreSpacedAndSummedOverShortGaps) {
    auto target = make();
    target->submitContinuous(chunkAt30k(lit(10)));
    setDownstream(*target, 1'000'000);
    auto underrun = [&] { fill(*target, 300, 300); };

    underrun();  // 290 missing
    EXPECT_EQ(target->latencyMs(), 50u);
    underrun();  // 590 >= 500
    EXPECT_EQ(target->latencyMs(), 60u);
    EXPECT_EQ(linkLines("auto-latency"), std::vector<std::string>{"[link:Dac One] auto-latency 50ms -> 60ms"});
    for (int k = 0; k < 4; ++k) underrun();  // within 3 s of the step
    clock.advanceMs(1500);
    setDownstream(*target, 1'000'000);
    underrun();
    EXPECT_EQ(target->latencyMs(), 60u);
    clock.advanceMs(2100);  // a quiet gap over 2 s starts the sum again
    setDownstream(*target, 1'000'000);
    underrun();  // 300 < 600 (target 1800 / 3)
    EXPECT_EQ(target->latencyMs(), 60u);
    underrun();
    EXPECT_EQ(target->latencyMs(), 70u);
    EXPECT_EQ(linkLines("auto-latency").size(), 2u);
    EXPECT_EQ(target->stats().targetLatencyPoints, 2100u);
}

TEST_F(TargetTest, AutomaticLatencyStepSizesAndCeiling) {
    struct Case {
        std::uint32_t latency, max, after;
    };
    for (const Case c : {Case{100, 1500, 110}, Case{200, 1500, 220}, Case{50, 55, 55}, Case{1450, 1500, 1500}}) {
        LinkOptions o;
        o.latencyMs = c.latency;
        o.maxLatencyMs = c.max;
        auto target = make(30000, o);
        // The controller judges whether the unit was away at the latency it is fed at.
        EXPECT_EQ(controller->sourceLatencyMs(), c.latency);
        setDownstream(*target, 10'000'000);
        logger->clearRecent();
        for (int k = 0; k < 200 && target->latencyMs() == c.latency; ++k) fill(*target, 4000, 4000);
        EXPECT_EQ(target->latencyMs(), c.after) << c.latency;
        EXPECT_EQ(controller->sourceLatencyMs(), c.after) << c.latency;
        EXPECT_EQ(linkLines("auto-latency").size(), 1u) << c.latency;
    }
    // At the ceiling: underruns count, nothing moves, nothing is logged.
    LinkOptions o;
    o.maxLatencyMs = 50;
    auto target = make(30000, o);
    setDownstream(*target, 10'000'000);
    logger->clearRecent();
    for (int k = 0; k < 10; ++k) fill(*target, 4000, 4000);
    EXPECT_EQ(target->latencyMs(), 50u);
    EXPECT_EQ(target->rawStats().underruns, 10u);
    EXPECT_TRUE(linkLines("auto-latency").empty());
    // And without automatic latency nothing moves either.
    o.maxLatencyMs = 1500;
    o.autoLatency = false;
    target = make(30000, o);
    setDownstream(*target, 10'000'000);
    for (int k = 0; k < 10; ++k) fill(*target, 4000, 4000);
    EXPECT_EQ(target->latencyMs(), 50u);
}

TEST_F(TargetTest, ReplacedFramesPlayWithoutBufferingOrLatencyChanges) {
    auto target = make();
    FrameSubmission frame;
    frame.slices.push_back(PointChunk{lit(300), 10000, std::nullopt});
    target->replaceFrame(frame);
    const auto out = fill(*target, 1000, 1000);  // 700 short
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_EQ(target->rawStats().underruns, 1u);
    EXPECT_FALSE(target->stats().buffering);
    for (int k = 0; k < 5; ++k) fill(*target, 1000, 1000);
    EXPECT_EQ(target->latencyMs(), 50u);
}

// ---------------------------------------------------------------------------
// Statistics lines
// ---------------------------------------------------------------------------

TEST_F(TargetTest, StatisticsLinesOncePerSecondAndNoneWhileIdle) {
    auto target = make();
    target->reportStats();
    EXPECT_TRUE(linkLines("rx_slices").empty());  // never fed: idle

    FrameSubmission frame;
    frame.slices.push_back(PointChunk{lit(300), 10000, std::nullopt});
    target->replaceFrame(frame);
    target->submitContinuous(chunkAt30k(lit(450)));
    target->submitContinuous(chunkAt30k(lit(450)));
    fill(*target, 100, 100);
    clock.advanceMs(1000);
    target->reportStats();
    auto lines = linkLines("rx_slices");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[link:Dac One] rx_slices/s=3 rx_frames/s=1 ctrl_frames/s=0 rx_pts/s=1200 rx_lit_pts/s=1200 cb/s=1"
              " und_cb/s=0 und_pts/s=0 out_pts/s=100 pps=30000 in_pps=30000 in_fps=1.0 ctrl_fps=0.0 lat_ms=50"
              " lat_pts=1500 buffering=0 queue_local=1100 queue_prefetch=0 queue_transport=0 queue_controller=0"
              " queue_total=1100 blank/s=0 drop/s=0");
    EXPECT_DOUBLE_EQ(target->stats().inputFramesPerSecond, 1.0);

    clock.advanceMs(999);
    target->reportStats();
    EXPECT_EQ(linkLines("rx_slices").size(), 1u);
    clock.advanceMs(1);
    target->reportStats();
    lines = linkLines("rx_slices");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" rx_slices/s=0 rx_frames/s=0 "), std::string::npos) << lines[1];

    // Drained and no submission for 2 s or more: the target is idle.
    fill(*target, 1100, 1100);
    clock.advanceMs(1000);
    target->reportStats();
    clock.advanceMs(1000);
    target->reportStats();
    EXPECT_EQ(linkLines("rx_slices").size(), 2u);
    target->submitContinuous(chunkAt30k(lit(450)));
    clock.advanceMs(1000);
    target->reportStats();
    lines = linkLines("rx_slices");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(" rx_slices/s=1 rx_frames/s=0 ctrl_frames/s=0 rx_pts/s=450 "), std::string::npos)
        << lines[2];
}

TEST_F(TargetTest, WithoutALoggerNothingIsWrittenButEverythingCounts) {
    controller = std::make_shared<StillController>();
    orvane::core::ControllerInfo info("EtherDream", "dac-1", "Dac One", 30000);
    auto target = makeOrvaneTarget(controller, info, LinkOptions{}, nullptr);
    target->submitContinuous(chunkAt30k(lit(10)));
    setDownstream(*target, 1'000'000);
    for (int k = 0; k < 3; ++k) fill(*target, 300, 300);
    target->reportStats();
    EXPECT_EQ(target->latencyMs(), 60u);
    EXPECT_EQ(target->rawStats().underruns, 3u);
    EXPECT_TRUE(logger->recentLines().empty());
}

// ---------------------------------------------------------------------------
// IO trace
// ---------------------------------------------------------------------------

TEST_F(TargetTest, TraceLinesForSubmissionsAndFills) {
    orvane::test::TempDir dir;
    const auto file = dir.path() / "io.log";
    ScopedIoTraceOverride trace(true, file.string());
    restartIoTrace();
    auto target = make();
    const auto chunk = chunkAt30k(lit(450));
    target->submitContinuous(chunk);
    fill(*target, 100, 100);
    target->submitContinuous(chunkAt30k(lit(1500, 450)));
    const auto played = fill(*target, 400, 400);
    FrameSubmission frame;
    frame.slices.push_back(PointChunk{lit(2000), 66667, std::nullopt});
    target->replaceFrame(frame);
    frame.clearPrefetch = true;

    std::istringstream in(readFile(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "# Orvane Link IO trace\r");
    auto hashOf = [](const std::vector<LaserPoint>& p) {
        char h[32];
        std::snprintf(h, sizeof h, "hash=0x%016llx", static_cast<unsigned long long>(hashPoints(p)));
        return std::string(h);
    };
    EXPECT_NE(lines[1].find("phase=submit_continuous target=\"Dac One\" count=450 lit=450 "), std::string::npos);
    EXPECT_NE(lines[1].find(hashOf(chunk.points) +
                            " duration_us=15000 effective_pps=0 downstream=0 drop_downstream=0 live_limit=3000"
                            " queued_after=450 dropped=0 first="),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("phase=fill_buffering_blank "), std::string::npos);
    EXPECT_NE(lines[2].find(" need_min=100 need_max=100 available=450 downstream=0 target=1500 queue_after=450"
                            " missing=100 first=(0,0,0,0,0,1)"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[4].find("phase=fill target=\"Dac One\" count=400 "), std::string::npos);
    EXPECT_NE(lines[4].find(hashOf(played) +
                            " need_min=400 need_max=400 available=1950 downstream=0 target=1500 wrote=400"
                            " queue_after=1550 frame_replacement=0 short_read=0 buffering=0"),
              std::string::npos)
        << lines[4];
    // The frame is traced whole; 50 of the 1550 older points go.
    EXPECT_NE(lines[5].find("phase=replace_frame target=\"Dac One\" count=2000 "), std::string::npos);
    EXPECT_NE(lines[5].find(hashOf(frame.slices[0].points) +
                            " slices=1 duration_us=66667 downstream=0 live_limit=1500 queued_after=3500"
                            " dropped=50 clear_prefetch=0"),
              std::string::npos)
        << lines[5];
}

// Laser controller output modes, the frame queue's room, frame devices fed
// from a point stream or from submitted frames, and the device accounting.

#include "core/laser_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>

#include "platform/clock.hpp"
#include "test_support/core/fake_laser_controller.hpp"
#include "test_support/core/log_capture.hpp"

namespace orvane::core {
namespace {

using test::FakeLaserController;

constexpr std::int64_t kStart = 1'000'000'000'000LL;
constexpr std::int64_t kMs = 1'000'000;

LaserPoint lit(float x, float y) { return LaserPoint{x, y, 1, 1, 1, 1, 0, 0}; }

// A lit frame along a line, every point tagged with the frame's id in u1.
LaserFrame tagged(float id, std::size_t n, float x0, float y0, float x1, float y1, std::int64_t due = 0) {
    LaserFrame f;
    for (std::size_t k = 0; k < n; ++k) {
        const float t = n > 1 ? static_cast<float>(k) / static_cast<float>(n - 1) : 0.0f;
        LaserPoint p = lit(x0 + t * (x1 - x0), y0 + t * (y1 - y0));
        p.u1 = id;
        f.points.push_back(p);
    }
    f.dueTime = due;
    return f;
}

PointCallback steady(LaserPoint p) {
    return [p](const PointFillRequest& r, ::orvane::core::PointBatch& out) { out.assign(r.needMax, p); };
}

TEST(ControllerTiming, ProcessValuesClampAndRestore) {
    const std::int64_t latency = outputLatencyMs();
    const std::int64_t hold = frameHoldTimeoutMs();
    {
        ScopedControllerTiming timing(0, 2000);
        EXPECT_EQ(LaserController::outputLatencyMs(), 0);
        EXPECT_EQ(frameHoldTimeoutMs(), 2000);
        setOutputLatencyMs(-5);
        LaserController::setFrameHoldTimeoutMs(-1);
        EXPECT_EQ(outputLatencyMs(), 0);
        EXPECT_EQ(frameHoldTimeoutMs(), 0);
    }
    EXPECT_EQ(outputLatencyMs(), latency);
    EXPECT_EQ(frameHoldTimeoutMs(), hold);
}

// ---------------------------------------------------------------------------
// Mode transitions and the frame queue's room
// ---------------------------------------------------------------------------

TEST(OutputModes, CallbackAndFrameModeCallsMoveBetweenIdleCallbackAndFrameQueue) {
    ScopedControllerTiming timing(100, 100);
    enum class Start { Idle, PointCallback, FrameQueue };
    struct Row {
        const char* name;
        Start start;
        std::function<void(LaserController&)> action;
        OutputMode expected;
        bool callbackAfter;
        std::uint64_t framesAfter;
    };
    const Row rows[] = {
        {"idle + callback", Start::Idle, [](LaserController& c) { c.setPointCallback(steady(lit(0, 0))); },
         OutputMode::PointCallback, true, 0},
        {"frames + callback clears the queue", Start::FrameQueue,
         [](LaserController& c) { c.setPointCallback(steady(lit(0, 0))); }, OutputMode::PointCallback, true, 0},
        {"callback + none", Start::PointCallback, [](LaserController& c) { c.setPointCallback({}); }, OutputMode::Idle,
         false, 0},
        {"idle + none", Start::Idle, [](LaserController& c) { c.setPointCallback({}); }, OutputMode::Idle, false, 0},
        {"frames + none keeps frames", Start::FrameQueue, [](LaserController& c) { c.setPointCallback({}); },
         OutputMode::FrameQueue, false, 1},
        {"idle + enterFrameMode", Start::Idle, [](LaserController& c) { c.enterFrameMode(); }, OutputMode::FrameQueue,
         false, 0},
        {"callback + enterFrameMode", Start::PointCallback, [](LaserController& c) { c.enterFrameMode(); },
         OutputMode::FrameQueue, false, 0},
        {"callback + submitFrame", Start::PointCallback,
         [](LaserController& c) { c.submitFrame(tagged(1, 10, 0, 0, 0, 0)); }, OutputMode::FrameQueue, false, 1},
        {"idle + empty submitFrame", Start::Idle, [](LaserController& c) { c.submitFrame(LaserFrame{}); },
         OutputMode::Idle, false, 0},
        {"callback + empty submitFrame", Start::PointCallback, [](LaserController& c) { c.submitFrame(LaserFrame{}); },
         OutputMode::PointCallback, true, 0},
        {"frames + clearFrameQueue", Start::FrameQueue, [](LaserController& c) { c.clearFrameQueue(); },
         OutputMode::Idle, false, 0},
        {"callback + clearFrameQueue", Start::PointCallback, [](LaserController& c) { c.clearFrameQueue(); },
         OutputMode::PointCallback, true, 0},
        {"idle + clearFrameQueue", Start::Idle, [](LaserController& c) { c.clearFrameQueue(); }, OutputMode::Idle,
         false, 0},
        {"frames + resetPointSegmentation", Start::FrameQueue, [](LaserController& c) { c.resetPointSegmentation(); },
         OutputMode::FrameQueue, false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeLaserController c;
        const int owner = 0;
        if (row.start == Start::PointCallback) c.setPointCallback(steady(lit(0, 0)), &owner);
        if (row.start == Start::FrameQueue) {
            ASSERT_TRUE(c.submitFrame(tagged(1, 10, 0, 0, 0, 0)));
        }
        row.action(c);
        EXPECT_EQ(c.outputMode(), row.expected);
        EXPECT_EQ(c.queuedFrameCount(), row.framesAfter);
        PointFillRequest r;
        r.needMin = r.needMax = 5;
        const bool served = c.requestPoints(r);
        EXPECT_EQ(served, row.expected != OutputMode::Idle);
        if (row.callbackAfter) {
            EXPECT_EQ(c.lastRequestStats().produced, 5u);
        }
    }
}

TEST(OutputModes, FrameCapacityRule) {
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    struct Row {
        std::int64_t latencyMs;
        std::size_t lastFrame;  // size of the frame that sets the capacity
        std::size_t waiting;    // points still waiting when the next frame comes
        bool accepted;
    };
    // Latency 0: room for one frame's worth; 10 ms at 30 kpps (300 points):
    // max(c + 300, 3 * c).
    const Row rows[] = {
        {0, 1000, 1000, true},   {0, 1000, 1001, false}, {10, 1000, 3000, true},
        {10, 1000, 3001, false}, {10, 100, 400, true},   {10, 100, 401, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << row.latencyMs << " ms, last " << row.lastFrame << ", waiting " << row.waiting);
        ScopedControllerTiming timing(row.latencyMs, 2000);
        FakeLaserController c;
        // Fill the queue to `waiting` points, the last frame of `lastFrame`.
        std::size_t queued = 0;
        c.enterFrameMode();
        while (queued + row.lastFrame < row.waiting) {
            const std::size_t n = std::min(row.lastFrame, row.waiting - row.lastFrame - queued);
            // Room grows with the frame size; add the filler frames before
            // the capacity is set by the last one.
            ScopedControllerTiming roomy(100000, 2000);
            ASSERT_TRUE(c.submitFrame(tagged(0, n, 0, 0, 0, 0)));
            queued += n;
        }
        {
            ScopedControllerTiming roomy(100000, 2000);
            ASSERT_TRUE(c.submitFrame(tagged(0, row.lastFrame, 0, 0, 0, 0)));
        }
        // The next frame finds `waiting` points queued.
        EXPECT_EQ(c.submitFrame(tagged(1, 10, 0, 0, 0, 0)), row.accepted);
        EXPECT_EQ(c.outputMode(), OutputMode::FrameQueue);
    }
}

TEST(OutputModes, SubmittedFramesAreScrubbedAndDueAfterTheLatency) {
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    FakeLaserController c;
    c.setScannerSyncEnabled(false);
    c.setOutputEnabled(true);
    c.resetStreamState();
    {
        ScopedControllerTiming timing(0, 2000);
        LaserFrame f = tagged(1, 40, 0.5f, 0.5f, 0.5f, 0.5f);
        f.points[35].y = std::nanf("");
        ASSERT_TRUE(c.submitFrame(std::move(f)));
        // One frame's worth may wait at latency 0; the last frame is now 10
        // points long, so a third finds no room.
        ASSERT_TRUE(c.submitFrame(tagged(2, 10, 0, 0, 0, 0, kStart + 5 * kMs)));
        EXPECT_FALSE(c.submitFrame(tagged(3, 10, 0, 0, 0, 0)));
        EXPECT_EQ(c.queuedFrameCount(), 2u);
    }
    FrameRequest r;
    r.maxPoints = 100;
    LaserFrame out;
    ASSERT_TRUE(c.requestFrame(r, out));  // due at once with latency 0
    ASSERT_EQ(out.points.size(), 40u);
    EXPECT_EQ(out.dueTime, kStart);
    EXPECT_EQ(out.points[35], kBlankPoint);
    EXPECT_EQ(out.points[10].r, 0.0f);  // start blanking applies to frames too
    EXPECT_EQ(out.points[39].r, 1.0f);

    ScopedControllerTiming timing(100, 2000);
    c.clearFrameQueue();
    EXPECT_EQ(c.outputMode(), OutputMode::Idle);
    ASSERT_TRUE(c.submitFrame(tagged(3, 10, 0, 0, 0, 0)));
    ASSERT_TRUE(c.requestFrame(r, out));
    EXPECT_TRUE(out.points.empty());  // not due for 100 ms
    clock.advanceMs(100);
    ASSERT_TRUE(c.requestFrame(r, out));
    ASSERT_EQ(out.points.size(), 10u);
    EXPECT_EQ(out.points[0].u1, 3.0f);
}

TEST(OutputModes, FrameQueueAsAPointStream) {
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    ScopedControllerTiming timing(0, 2000);
    FakeLaserController c;
    c.setScannerSyncEnabled(false);
    c.setOutputEnabled(true);
    ASSERT_TRUE(c.submitFrame(tagged(1, 30, 0.1f, 0.1f, 0.1f, 0.1f)));
    PointFillRequest r;
    r.needMin = 100;
    r.needMax = 200;
    ASSERT_TRUE(c.requestPoints(r));
    EXPECT_EQ(c.pointBuffer().size(), 120u);
    const auto stats = c.lastRequestStats();
    EXPECT_TRUE(stats.served);
    EXPECT_EQ(stats.produced, 120u);
    EXPECT_EQ(stats.padded, 0u);

    c.clearFrameQueue();
    EXPECT_FALSE(c.requestPoints(r));
    EXPECT_FALSE(c.lastRequestStats().served);
    LaserFrame out;
    out.points.push_back(lit(0, 0));
    EXPECT_FALSE(c.requestFrame(FrameRequest{4095}, out));
    EXPECT_TRUE(out.points.empty());
}

// A controller whose unit takes points on a manual clock, timed as the link
// runs it: the core at latency 0, the unit fed at the link's 50 ms (the
// target sets it), frames held 2 s; the colour delay off.
struct UnitOnAClock {
    UnitOnAClock() {
        c.setScannerSyncEnabled(false);
        c.setOutputEnabled(true);
        c.setSourceLatencyMs(50);
    }
    test::LogCapture logs;
    platform::ManualClock clock{kStart};
    platform::ScopedClockOverride use{clock};
    ScopedControllerTiming timing{0, 2000};
    FakeLaserController c;

    // One request as a streaming or a frame device makes it; the ids (u1) of
    // the lit stretches it drew are added to `played`.
    void take(bool frameDevice, std::uint64_t points, std::vector<float>& played) {
        LaserFrame frame;
        if (frameDevice) {
            FrameRequest r;
            r.maxPoints = 4095;
            r.preferredPoints = r.minPoints = points;
            r.ignoreDueTimes = r.repeatLastFrame = true;
            ASSERT_TRUE(c.requestFrame(r, frame));
        } else {
            PointFillRequest r;
            r.needMin = r.needMax = points;
            ASSERT_TRUE(c.requestPoints(r));
            frame.points = c.pointBuffer().points();
        }
        for (const auto& p : frame.points)
            if (p.i > 0 && p.u1 != 0 && (played.empty() || played.back() != p.u1)) played.push_back(p.u1);
    }
};

// A unit that takes no points for 0.3 s, 1 s or 5 s (unplugged, off) and
// returns: the frames queued for it before, and the one it was showing,
// were replaced while it was gone (frame 5 was turned away: the queue was
// full), so none of them plays late, on a streaming device or a frame
// device; the frame sent since plays.
TEST(OutputModes, FramesQueuedBeforeTheUnitWentAwayDoNotPlayWhenItReturns) {
    for (const bool frameDevice : {false, true})
        for (const std::int64_t awayMs : {300, 1000, 5000}) {
            SCOPED_TRACE(std::string(frameDevice ? "frame device" : "streaming device") + ", away " +
                         std::to_string(awayMs) + " ms");
            UnitOnAClock unit;
            std::vector<float> played;
            ASSERT_TRUE(unit.c.submitFrame(tagged(1, 30, 0.1f, 0.1f, 0.2f, 0.1f)));
            unit.take(frameDevice, 90, played);
            ASSERT_EQ(played, std::vector<float>{1});
            // Offered while the unit goes away.
            ASSERT_TRUE(unit.c.submitFrame(tagged(2, 30, 0.1f, 0.1f, 0.2f, 0.1f)));
            ASSERT_TRUE(unit.c.submitFrame(tagged(3, 30, 0.1f, 0.1f, 0.2f, 0.1f)));
            EXPECT_FALSE(unit.c.submitFrame(tagged(5, 30, 0.1f, 0.1f, 0.2f, 0.1f)));
            unit.clock.advanceMs(awayMs);
            played.clear();
            unit.take(frameDevice, 90, played);  // back
            ASSERT_TRUE(unit.c.submitFrame(tagged(4, 30, 0.1f, 0.1f, 0.2f, 0.1f)));
            unit.clock.advanceMs(3);
            unit.take(frameDevice, 90, played);
            EXPECT_EQ(played, std::vector<float>{4});
        }
}

// A still frame (the sender's last, nothing replaced it) is still the
// picture wanted: a unit that pauses and returns within its hold shows it
// again at once, whether or not the pause counted as away; once the hold has
// run out while the unit was gone, it stays dark.
TEST(OutputModes, AStillFrameHeldThroughAPauseStaysLit) {
    struct Row {
        std::int64_t pauseMs;
        bool lit;
    };
    for (const bool frameDevice : {false, true}) {
        for (const Row row : {Row{200, true}, Row{400, true}, Row{1500, true}, Row{2500, false}}) {
            SCOPED_TRACE(std::string(frameDevice ? "frame device" : "streaming device") + ", pause " +
                         std::to_string(row.pauseMs) + " ms");
            UnitOnAClock unit;
            std::vector<float> played;
            ASSERT_TRUE(unit.c.submitFrame(tagged(7, 30, 0.1f, 0.1f, 0.2f, 0.1f)));
            unit.take(frameDevice, 90, played);
            unit.clock.advanceMs(row.pauseMs);
            played.clear();
            unit.take(frameDevice, 90, played);
            EXPECT_EQ(played, row.lit ? std::vector<float>{7} : std::vector<float>{});
        }
    }
}

// The away rule is judged at the latency the unit is fed at (the link's,
// raised as the link raises it; the core runs at 0), from the time the unit
// had nothing left to play: a frame device that asks once per long frame
// was never away, however long its frames.
TEST(OutputModes, TheAwayRuleIsJudgedAtTheSourcesLatencyFromTheGapInPlay) {
    struct Row {
        const char* label;
        std::int64_t sourceLatencyMs;
        std::uint64_t framePoints;  // at 1000 points/s: ms of play
        std::int64_t nextAskMs;     // after the two frames went
        bool away;
    };
    const Row rows[] = {
        {"50 ms, 200 ms without play", 50, 30, 60 + 200, false},
        {"50 ms, 300 ms without play", 50, 30, 60 + 300, true},
        {"raised to 400 ms, 350 ms without play", 400, 30, 60 + 350, false},
        {"raised to 400 ms, 450 ms without play", 400, 30, 60 + 450, true},
        {"400 ms frames, asked for when the first ends", 50, 400, 400, false},
        {"400 ms frames, 300 ms without play", 50, 400, 800 + 300, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        UnitOnAClock unit;
        unit.c.setSourceLatencyMs(row.sourceLatencyMs);
        unit.c.setPointRate(1000);
        std::vector<bool> returned;
        unit.c.setPointCallback([&](const PointFillRequest& r, PointBatch& out) {
            returned.push_back(r.unitReturned);
            out.assign(r.needMax, lit(0.1f, 0.1f));
        });
        std::vector<float> played;
        unit.take(true, row.framePoints, played);
        unit.take(true, row.framePoints, played);  // double buffered: the next frame goes at once
        unit.clock.advanceMs(row.nextAskMs);
        returned.clear();
        unit.take(true, row.framePoints, played);
        // Away, the frames cut ahead went: the source is asked, and told.
        EXPECT_EQ(std::count(returned.begin(), returned.end(), true), row.away ? 1 : 0);
    }
}

// The same for a frame device fed from a point stream: the frames it cut
// ahead before the unit went away are dropped, and the first points it asks
// for next say that it was away (so the link target drops its own).
TEST(FrameDevice, FramesCutAheadBeforeTheUnitWentAwayDoNotPlayWhenItReturns) {
    UnitOnAClock unit;
    auto& c = unit.c;
    float generation = 1;
    std::vector<bool> returned;
    c.setPointCallback([&](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
        returned.push_back(r.unitReturned);
        for (std::uint64_t k = 0; k < r.needMax; ++k) {
            LaserPoint p = lit(0.1f + 0.001f * static_cast<float>(k % 100), 0.1f);
            p.u1 = generation;
            out.push_back(p);
        }
    });
    FrameRequest r;
    r.maxPoints = r.preferredPoints = r.minPoints = 100;
    LaserFrame frame;
    ASSERT_TRUE(c.requestFrame(r, frame));
    EXPECT_EQ(std::count(returned.begin(), returned.end(), true), 0);
    generation = 2;
    unit.clock.advanceMs(5000);
    returned.clear();
    ASSERT_TRUE(c.requestFrame(r, frame));
    ASSERT_FALSE(frame.points.empty());
    EXPECT_TRUE(std::all_of(frame.points.begin(), frame.points.end(), [](const LaserPoint& p) { return p.u1 == 2; }));
    // Said once, at the first pull.
    ASSERT_FALSE(returned.empty());
    EXPECT_TRUE(returned.front());
    EXPECT_EQ(std::count(returned.begin(), returned.end(), true), 1);
}

// ---------------------------------------------------------------------------
// Accounting for frame devices
// ---------------------------------------------------------------------------

TEST(FrameAccounting, BacklogCarriesOverAndSetsTheNextStart) {
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    ScopedControllerTiming timing(0, 2000);
    struct Row {
        std::uint64_t maxCarried;
        int expectedFill;
    };
    for (const Row row : {Row{LaserController::kNoCarryLimit, 900}, Row{100, 600}}) {
        FakeLaserController c;
        c.recordFrameSent(1000, kStart, 30000);
        c.recordFrameSent(500, kStart + 20 * kMs, 30000, row.maxCarried);
        clock.setNowNs(kStart + 20 * kMs);
        const auto fill = c.LaserControllerStreaming::estimateBufferFill();
        ASSERT_TRUE(fill.has_value());
        EXPECT_EQ(fill->fill, row.expectedFill);
        EXPECT_EQ(fill->capacity, row.expectedFill);  // max(target, frame + latency, backlog)
        EXPECT_EQ(c.frameSendCounters().framesSent, 2u);
        EXPECT_EQ(c.frameSendCounters().pointsSent, 1500u);
        const auto down = c.downstreamStatus();
        EXPECT_TRUE(down.valid);
        EXPECT_EQ(down.devicePoints, static_cast<std::uint64_t>(row.expectedFill));
        EXPECT_EQ(down.segmenterPoints, 0u);
        clock.setNowNs(kStart);
    }

    FakeLaserController c;
    EXPECT_EQ(c.nextFrameStartTime(kStart, 5 * kMs), kStart + 5 * kMs);
    EXPECT_FALSE(c.downstreamStatus().valid);
    c.recordFrameSent(0, kStart, 30000);  // nothing sent: nothing recorded
    EXPECT_EQ(c.frameSendCounters().framesSent, 0u);
    c.recordFrameSent(3000, kStart, 30000);
    EXPECT_EQ(c.nextFrameStartTime(kStart, 0), kStart + 100 * kMs);
    EXPECT_EQ(c.nextFrameStartTime(kStart + 150 * kMs, 0), kStart + 150 * kMs);
    c.resetFrameAccounting();
    EXPECT_EQ(c.nextFrameStartTime(kStart, 0), kStart);
    EXPECT_FALSE(c.estimateBufferFill().has_value());
    EXPECT_EQ(c.frameSendCounters().framesSent, 1u);  // counters stay
}

// ---------------------------------------------------------------------------
// Frame devices fed through a point callback
// ---------------------------------------------------------------------------

// A figure drawn lit from A to B, then travelling dark back to A: the
// segmenter should cut it once per period.
class LoopedFigure {
public:
    static constexpr std::size_t kLit = 200;
    static constexpr std::size_t kDark = 50;
    static constexpr std::size_t kPeriod = kLit + kDark;

    PointCallback callback() {
        return [this](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
            std::lock_guard lock(mutex_);
            for (std::uint64_t k = 0; k < r.needMax; ++k, ++position_) {
                out.push_back(pointAt(position_));
                pulled_.push_back(out.back());
            }
        };
    }
    std::vector<LaserPoint> pulled() const {
        std::lock_guard lock(mutex_);
        return pulled_;
    }

    static LaserPoint pointAt(std::uint64_t position) {
        const std::size_t k = position % kPeriod;
        LaserPoint p;
        if (k < kLit) {
            const float t = static_cast<float>(k) / (kLit - 1);
            p = LaserPoint{-0.5f + t, -0.5f + t, 0.2f + 0.5f * t, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
        } else {
            const float t = static_cast<float>(k - kLit + 1) / kDark;  // last dark point back on A
            p = LaserPoint{0.5f - t, 0.5f - t, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        }
        p.u2 = static_cast<float>(position % 1000) / 1000.0f;  // makes every point unique
        return p;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t position_ = 0;
    std::vector<LaserPoint> pulled_;
};

TEST(FrameDevice, PointStreamIsCutAtTheFiguresPeriodWithNothingLostOrRepeated) {
    platform::ManualClock clock(kStart, /*autoAdvance=*/true);
    platform::ScopedClockOverride use(clock);
    ScopedControllerTiming timing(100, 2000);  // 3000 points of latency to pull ahead
    FakeLaserController::Options options;
    options.kind = FakeLaserController::DeviceKind::Frame;
    options.frameRequest = FrameRequest{4095, 300, 0, 0, 0, false, true};
    options.maxBatches = 20;
    FakeLaserController device(options);
    device.setScannerSyncEnabled(false);
    device.setOutputEnabled(true);
    LoopedFigure figure;
    device.setPointCallback(figure.callback());
    device.startThread();
    ASSERT_TRUE(device.waitForBatches(20));
    clock.setAutoAdvance(false);
    // While stopped on a spent budget the pull-ahead is still visible.
    const auto down = device.downstreamStatus();
    EXPECT_TRUE(down.valid);
    EXPECT_GT(down.segmenterPoints, 0u);
    const auto fill = device.estimateBufferFill();
    ASSERT_TRUE(fill.has_value());
    EXPECT_EQ(static_cast<std::uint64_t>(fill->fill), down.totalPoints);
    ASSERT_TRUE(device.stopThread());

    const auto frames = device.frames();
    ASSERT_EQ(frames.size(), 20u);
    std::vector<LaserPoint> sent;
    for (const auto& f : frames) {
        ASSERT_TRUE(f.served);
        EXPECT_EQ(f.frame.points.size(), LoopedFigure::kPeriod);
        EXPECT_LE(f.frame.points.size(), 4095u);
        sent.insert(sent.end(), f.frame.points.begin(), f.frame.points.end());
    }
    const auto pulled = figure.pulled();
    ASSERT_GE(pulled.size(), sent.size());
    EXPECT_EQ(pulled.size() - sent.size(), down.segmenterPoints);
    for (std::size_t k = 0; k < sent.size(); ++k) {
        // Positions and intensity pass unchanged; colours after the 30
        // start-blanked points.
        ASSERT_EQ(sent[k].x, pulled[k].x) << k;
        ASSERT_EQ(sent[k].y, pulled[k].y) << k;
        ASSERT_EQ(sent[k].u2, pulled[k].u2) << k;
        if (k >= 30) {
            ASSERT_EQ(sent[k], pulled[k]) << k;
        }
    }
    EXPECT_EQ(device.frameSendCounters().framesSent, 20u);
    EXPECT_EQ(device.frameSendCounters().pointsSent, sent.size());
}

TEST(FrameDevice, NoPreferredOrMinimumLengthAsksForMaximumFrames) {
    ScopedControllerTiming timing(0, 2000);
    FakeLaserController c;
    std::vector<PointFillRequest> pulls;
    c.setPointCallback([&](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
        pulls.push_back(r);
        out.assign(r.needMax, lit(0.3f, 0.3f));
    });
    LaserFrame out;
    FrameRequest r{4095, 0, 0, kStart, 777, false, false};
    ASSERT_TRUE(c.requestFrame(r, out));
    EXPECT_EQ(out.points.size(), 4095u);
    ASSERT_FALSE(pulls.empty());
    EXPECT_EQ(pulls[0].needMax, 4095u);  // window min(4 * 4095, 4095)
    EXPECT_EQ(pulls[0].streamPosition, 777u);
    EXPECT_EQ(pulls[0].estimatedFirstPointTime, kStart);
    EXPECT_TRUE(pulls[0].allowShortRead);

    // Nothing to ask for, or no source: no frame.
    EXPECT_FALSE(c.requestFrame(FrameRequest{}, out));
    c.setPointCallback({});
    EXPECT_FALSE(c.requestFrame(r, out));
    EXPECT_TRUE(out.points.empty());
}

// ---------------------------------------------------------------------------
// The same device playing submitted frames
// ---------------------------------------------------------------------------

class FrameModeDevice : public ::testing::Test {
protected:
    FrameModeDevice() : device(makeOptions()) {
        device.setScannerSyncEnabled(false);
        device.setOutputEnabled(true);
        device.startThread();
        EXPECT_TRUE(device.waitForBatches(1));
    }
    ~FrameModeDevice() override { device.stopThread(); }

    static FakeLaserController::Options makeOptions() {
        FakeLaserController::Options options;
        options.kind = FakeLaserController::DeviceKind::Frame;
        options.frameRequest = FrameRequest{4095, 0, 16, 0, 0, false, true};
        options.maxBatches = 1;  // stepped by the test
        options.pace = false;
        return options;
    }

    // Lets the device take one frame; the clock then moves on by its length.
    LaserFrame step() {
        device.allowBatches(1);
        EXPECT_TRUE(device.waitForBatches(++steps));
        const auto frame = device.frames().back().frame;
        clock.advanceNs(static_cast<std::int64_t>(frame.points.size()) * 1'000'000'000 / 30000);
        return frame;
    }

    static std::vector<float> ids(const LaserFrame& f) {
        std::vector<float> out;
        for (const auto& p : f.points) {
            if (p.i > 0 && (out.empty() || out.back() != p.u1)) out.push_back(p.u1);
        }
        return out;
    }

    platform::ManualClock clock{kStart};
    platform::ScopedClockOverride use{clock};
    ScopedControllerTiming timing{10, 2000};  // 300 points of latency: room for several frames
    FakeLaserController device;
    std::uint64_t steps = 1;  // the first frame request runs at start
};

TEST_F(FrameModeDevice, PlaysInOrderRepeatsSkipsStaleAndBlanksAfterTheHold) {
    // Idle at first: the device gets nothing.
    EXPECT_FALSE(device.frames().front().served);

    // Two frames due together: the first never started and is stale by the
    // time the device asks, so it is skipped.
    ASSERT_TRUE(device.submitFrame(tagged(0, 100, -0.8f, -0.8f, -0.4f, -0.4f)));
    ASSERT_TRUE(device.submitFrame(tagged(1, 100, -0.8f, -0.8f, -0.4f, -0.4f)));
    LaserFrame f = step();
    EXPECT_EQ(f.points.size(), 16u);  // not due yet: minPoints of blanks
    EXPECT_TRUE(ids(f).empty());
    clock.advanceMs(10);
    f = step();
    EXPECT_EQ(ids(f), std::vector<float>{1});
    EXPECT_EQ(f.points.size(), 100u);
    EXPECT_EQ(ids(step()), std::vector<float>{1});  // nothing new: repeated

    // A distant frame: an eased blank travel path, then the frame.
    ASSERT_TRUE(device.submitFrame(tagged(2, 100, 0.8f, 0.8f, 0.4f, 0.4f)));
    clock.advanceMs(10);
    f = step();
    ASSERT_EQ(f.points.size(), 66u + 100u);  // 2 * trunc(1.697 * 20)
    EXPECT_NEAR(f.points[0].x, -0.4f, 1e-6);
    EXPECT_NEAR(f.points[65].x, 0.8f, 1e-6);
    for (std::size_t k = 0; k < 66; ++k) EXPECT_EQ(f.points[k].i, 0.0f) << k;
    EXPECT_EQ(ids(f), std::vector<float>{2});

    // Frames that follow a playing frame come out in order.
    ASSERT_TRUE(device.submitFrame(tagged(3, 100, 0.4f, 0.4f, 0.4f, 0.4f)));
    ASSERT_TRUE(device.submitFrame(tagged(4, 100, 0.4f, 0.4f, 0.4f, 0.4f)));
    clock.advanceMs(10);
    EXPECT_EQ(ids(step()), std::vector<float>{3});
    EXPECT_EQ(ids(step()), std::vector<float>{4});

    // A started frame is never skipped: the rest of an oversized frame comes
    // before the next one.
    ASSERT_TRUE(device.submitFrame(tagged(5, 5000, 0.4f, 0.4f, 0.4f, 0.4f)));
    clock.advanceMs(10);
    f = step();
    EXPECT_EQ(f.points.size(), 4095u);
    EXPECT_EQ(ids(f), std::vector<float>{5});
    {
        ScopedControllerTiming now(0, 2000);
        ASSERT_TRUE(device.submitFrame(tagged(6, 50, 0.4f, 0.4f, 0.4f, 0.4f)));
    }
    f = step();
    EXPECT_EQ(f.points.size(), 905u);
    EXPECT_EQ(ids(f), std::vector<float>{5});
    EXPECT_EQ(ids(step()), std::vector<float>{6});

    // Frame 6 repeats until the hold time after its first start, then the
    // output goes blank.
    int repeats = 0;
    for (;;) {
        f = step();
        if (ids(f).empty()) break;
        ASSERT_EQ(ids(f), std::vector<float>{6});
        ++repeats;
        clock.advanceMs(100);
        ASSERT_LT(repeats, 100);
    }
    EXPECT_GE(repeats, 18);
    EXPECT_EQ(f.points.size(), 16u);  // minPoints of blanks
    EXPECT_EQ(device.queuedFrameCount(), 0u);
    f = step();
    EXPECT_EQ(f.points.size(), 16u);
    EXPECT_TRUE(ids(f).empty());
}

}  // namespace
}  // namespace orvane::core

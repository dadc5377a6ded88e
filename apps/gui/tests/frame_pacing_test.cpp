// The frame loop's pacing: never more than about 60 frames a second, a few
// frames after each change, then only a bounded wait for input; and which
// snapshot changes count as a change.

#include <gtest/gtest.h>

#include "apps/gui/frame_pacing.hpp"

using namespace std::chrono_literals;
using orvane::gui::FramePacer;
using orvane::gui::shownSnapshotDigest;

TEST(FramePacer, CapsTheRateSettlesThenWaitsForInput) {
    FramePacer pacer;
    const FramePacer::TimePoint t0{};
    struct Step {
        const char* label;
        FramePacer::Duration took;  // the frame's own time
        bool changed;
        FramePacer::Duration sleep, wait;
    };
    const auto cap = FramePacer::kMinFrameInterval;
    const Step steps[] = {
        {"change: quick frame sleeps to the cap", 2ms, true, cap - 2ms, 0ms},
        {"settling 1", 20ms, false, 0ms, 0ms},
        {"settling 2", 1ms, false, cap - 1ms, 0ms},
        {"settling 3", 1ms, false, cap - 1ms, 0ms},
        {"idle", 1ms, false, cap - 1ms, FramePacer::kIdleWait},
        {"still idle", 1ms, false, cap - 1ms, FramePacer::kIdleWait},
        {"a change draws again", 1ms, true, cap - 1ms, 0ms},
    };
    for (const auto& s : steps) {
        const auto plan = pacer.afterFrame(t0, t0 + s.took, s.changed);
        EXPECT_EQ(plan.sleep, s.sleep) << s.label;
        EXPECT_EQ(plan.waitForEvents, s.wait) << s.label;
    }
}

// While only a wire's traffic moves, a frame every animation interval, with
// input waited for in between; a change still draws at the full rate.
TEST(FramePacer, AnAnimationAloneDrawsAboutTenFramesASecond) {
    FramePacer pacer;
    const FramePacer::TimePoint t0{};
    for (int k = 0; k < FramePacer::kSettleFrames; ++k) pacer.afterFrame(t0, t0, false);
    struct Step {
        const char* label;
        FramePacer::Duration took;
        bool changed, animating;
        FramePacer::Duration sleep, wait;
    };
    const auto cap = FramePacer::kMinFrameInterval;
    const auto interval = FramePacer::kAnimationInterval;
    const Step steps[] = {
        {"moving wire", 30ms, false, true, 0ms, interval - 30ms},
        {"a slow frame waits for nothing", interval + 5ms, false, true, 0ms, 0ms},
        {"a change among it", 2ms, true, true, cap - 2ms, 0ms},
        {"settling at the full rate", 2ms, false, true, cap - 2ms, 0ms},
        {"settling", 2ms, false, true, cap - 2ms, 0ms},
        {"settling", 2ms, false, true, cap - 2ms, 0ms},
        {"moving wire again", 2ms, false, true, 0ms, interval - 2ms},
        {"the wire stops: idle", 2ms, false, false, cap - 2ms, FramePacer::kIdleWait},
    };
    for (const auto& s : steps) {
        const auto plan = pacer.afterFrame(t0, t0 + s.took, s.changed, s.animating);
        EXPECT_EQ(plan.sleep, s.sleep) << s.label;
        EXPECT_EQ(plan.waitForEvents, s.wait) << s.label;
    }
    // Input during an animation's wait draws at once.
    pacer.afterWait(10ms, interval);
    EXPECT_EQ(pacer.afterFrame(t0, t0 + 2ms, false, true).waitForEvents, 0ms);
}

// A wait that ends early was ended by input: the next frames settle it; a
// wait that ran out keeps the loop idle.
TEST(FramePacer, InputEndingAWaitDrawsTheNextFrames) {
    FramePacer pacer;
    const FramePacer::TimePoint t0{};
    for (int k = 0; k < FramePacer::kSettleFrames; ++k) pacer.afterFrame(t0, t0, false);
    ASSERT_EQ(pacer.afterFrame(t0, t0, false).waitForEvents, FramePacer::kIdleWait);
    pacer.afterWait(FramePacer::kIdleWait, FramePacer::kIdleWait);
    EXPECT_EQ(pacer.afterFrame(t0, t0, false).waitForEvents, FramePacer::kIdleWait);
    pacer.afterWait(30ms, FramePacer::kIdleWait);
    EXPECT_EQ(pacer.afterFrame(t0, t0, false).waitForEvents, 0ms);
}

// What the windows show changes the digest; the counters of a link, which move
// all the time a unit is linked, do not.
TEST(ShownSnapshotDigest, ChangesWithWhatIsShownOnly) {
    orvane_link::LinkSnapshot base;
    base.state = orvane_link::LinkState::Running;
    base.controllers.push_back({});
    base.controllers[0].id = "a1";
    base.links.push_back({});
    base.links[0].id = "a1";
    base.logLines = {"one", "two"};
    const std::size_t d = shownSnapshotDigest(base);

    auto counters = base;
    counters.links[0].stats.pointsDelivered = 123456;
    counters.links[0].stats.fillCalls = 99;
    EXPECT_EQ(shownSnapshotDigest(counters), d);

    struct Case {
        const char* label;
        void (*change)(orvane_link::LinkSnapshot&);
    };
    const Case cases[] = {
        {"state", [](auto& s) { s.state = orvane_link::LinkState::Stopping; }},
        {"status", [](auto& s) { s.statusText = "Running 2 links"; }},
        {"error", [](auto& s) { s.lastError = "lost"; }},
        {"row", [](auto& s) { s.controllers[0].linkable = false; }},
        {"link", [](auto& s) { s.links[0].hostName = "IDN"; }},
        {"unit lost", [](auto& s) { s.links[0].unitConnected = !s.links[0].unitConnected; }},
        {"unit takes points", [](auto& s) { s.links[0].unitReceiving = !s.links[0].unitReceiving; }},
        {"log line at a full log",
         [](auto& s) {
             s.logLines = {"two", "three"};
         }},
        {"log line", [](auto& s) { s.logLines.push_back("three"); }},
    };
    for (const auto& c : cases) {
        auto changed = base;
        c.change(changed);
        EXPECT_NE(shownSnapshotDigest(changed), d) << c.label;
    }
}

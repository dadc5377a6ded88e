// The controller against an emulated unit on a simulated clock: every pause
// of the worker moves time and the unit plays its buffer by the same clock, so
// the stream is exact and fast.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "drivers/etherdream/tests/etherdream_test_fixture.hpp"

namespace orvane::etherdream {
namespace {

using namespace testing;
using test::waitUntil;

using EtherDreamStreamingTest = StreamingFixture;

TEST_F(EtherDreamStreamingTest, StreamsARampPreparedFilledThenBegun) {
    startUnit(unitConfig());
    connectAndRun();
    ASSERT_TRUE(playingWith(6000));

    // The buffer estimate follows what the unit reports.
    for (int k = 0; k < 20; ++k) {
        const auto estimate = controller->estimateBufferFill();
        ASSERT_TRUE(estimate);
        EXPECT_EQ(estimate->capacity, 1800);
        EXPECT_GE(estimate->fill, 0);
        EXPECT_LE(estimate->fill, 1799);
        EXPECT_LE(std::abs(estimate->fill - static_cast<int>(unit->status().bufferFullness)), 300);
    }
    stop();

    // 'v' once (revision 20, software 3), then p, d... up to the target (a
    // quarter of the 1799 usable points), b, d...
    const std::string sent = letters(*unit);
    EXPECT_TRUE(std::regex_match(sent, std::regex("vpd+bd+s?"))) << sent.substr(0, 80);
    const auto commands = unit->commands();
    std::size_t primed = 0;
    for (const auto& c : commands) {
        if (c.command == 'b') {
            EXPECT_EQ(c.rate, 30000u);
            EXPECT_EQ(c.playbackBefore, 1);    // prepared
            EXPECT_EQ(c.fullnessBefore, 449);  // filled to the target first
            break;
        }
        if (c.command == 'd') primed += c.points;
    }
    EXPECT_EQ(primed, 449u);

    // Points arrive in order, converted; start blanking darkens 1 ms (30
    // points) and the colour delay holds 6 more, positions never move.
    const auto points = unit->points();
    ASSERT_GE(points.size(), 6000u);
    for (std::size_t k = 0; k < points.size(); ++k) {
        const auto expected = toEtherDreamPoint(rampPoint(k));
        ASSERT_EQ(points[k].control, 0) << k;
        ASSERT_EQ(points[k].x, expected.x) << k;
        ASSERT_EQ(points[k].y, expected.y) << k;
        ASSERT_EQ(points[k].i, 0xFFFF) << k;
        ASSERT_EQ(points[k].u2, colorToU16(0.25f)) << k;
        if (k < 36) {
            ASSERT_EQ(points[k].r, 0) << k;
        } else {
            ASSERT_EQ(points[k].r, 0xFFFF) << k;
            ASSERT_EQ(points[k].g, 32768) << k;
        }
    }

    const auto stats = unit->stats();
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.overflows, 0u);
    // Each 'd' arrives as the buffer falls to the target: never dry, never
    // early.
    EXPECT_GT(stats.minFullnessAtData, 400);
    EXPECT_LE(stats.maxFullnessAtData, 449);
    EXPECT_EQ(controller->eventCount("etherdream.stream_starvation"), 0u);
    EXPECT_EQ(controller->eventCount("network.buffer_underflow"), 0u);
    EXPECT_EQ(logs.count("[EtherDream] connected conn 1 target 127.0.0.2"), 1u);
    EXPECT_EQ(controller->firmwareVersion(), "v1.2");
    EXPECT_EQ(logs.count("[EtherDream] firmware version conn 1 version v1.2"), 1u);
    EXPECT_EQ(logs.count("cmd b bytes 7 begin_flags 0 rate 30000 local_rate 30000 last_sent_rate 0 status lt=ready "
                         "pb=prepared buffer=449"),
              1u);
}

// The worker sleeps until the buffer is due to fall to its target; what other
// threads read meanwhile is the buffer played down to now, not the figure of
// the last top-up.
TEST_F(EtherDreamStreamingTest, BufferEstimatePlaysDownWhileTheWorkerSleeps) {
    startUnit(unitConfig());
    ramp.setBatch(1799);  // every top-up takes all the room there is
    connectAndRun();
    ASSERT_TRUE(playingWith(6000));
    clock.setAutoAdvance(false);
    ASSERT_TRUE(waitUntil([&] { return clock.sleepers() > 0; }));
    const auto before = controller->estimateBufferFill();
    ASSERT_TRUE(before);
    // A top-up leaves at least 150 points above the 449-point target: 3 ms
    // (90 points) later the worker still sleeps.
    ASSERT_GE(before->fill, 449 + 150);
    EXPECT_LE(std::abs(before->fill - static_cast<int>(unit->status().bufferFullness)), 1);
    clock.advanceMs(3);
    const auto after = controller->estimateBufferFill();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->fill, before->fill - 90);
    EXPECT_LE(std::abs(after->fill - static_cast<int>(unit->status().bufferFullness)), 1);
}

TEST_F(EtherDreamStreamingTest, UnitWithAFloorStreamsAboveItWithoutStarvation) {
    auto config = unitConfig();
    config.hardwareRevision = 30;
    startUnit(config);
    connectAndRun();
    ASSERT_TRUE(playingWith(6000));
    stop();

    const auto commands = unit->commands();
    for (const auto& c : commands) {
        if (c.command == 'b') {
            EXPECT_EQ(c.fullnessBefore, 512);
            break;
        }
    }
    const auto stats = unit->stats();
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_GE(stats.minFullnessAtData, 256);  // never at the floor
    EXPECT_EQ(controller->eventCount("etherdream.stream_starvation"), 0u);
    EXPECT_EQ(controller->eventCount("network.buffer_underflow"), 0u);
    // Colour reaches the unit: the output is not blanked batch after batch.
    const auto points = unit->points();
    ASSERT_GT(points.size(), 1000u);
    EXPECT_EQ(points.back().r, 0xFFFF);
}

TEST_F(EtherDreamStreamingTest, RateChangeWhilePlayingRestartsTheStreamAtTheNewRate) {
    startUnit(unitConfig());
    connectAndRun();
    ASSERT_TRUE(playingWith(1000));
    const std::size_t before = unit->commands().size();
    controller->setPointRate(40000);
    // A data command after the begin at the new rate, both in one snapshot:
    // the unit's status read apart from it could show the begin while the
    // snapshot still ended before it, and stopping there sends no 'd' after 'b'.
    ASSERT_TRUE(waitUntil([&] {
        const auto c = unit->commands();
        const auto begun = std::find_if(c.begin() + static_cast<std::ptrdiff_t>(std::min(before, c.size())), c.end(),
                                        [](const auto& x) { return x.command == 'b' && x.rate == 40000; });
        return begun != c.end() && std::any_of(begun + 1, c.end(), [](const auto& x) { return x.command == 'd'; }) &&
               unit->status().pointRate == 40000;
    }));
    stop();

    const std::string sent = letters(*unit).substr(before);
    EXPECT_TRUE(std::regex_search(sent, std::regex("^d*spd+bd"))) << sent.substr(0, 60);
    for (const auto& c : unit->commands()) {
        if (c.command == 'b' && c.rate != 30000) {
            EXPECT_EQ(c.rate, 40000u);
        }
    }
    EXPECT_EQ(logs.count("[EtherDream] point rate changed while playing; restarting stream from 30000 to 40000 sts"),
              1u);
}

TEST_F(EtherDreamStreamingTest, RateChangeBelowATenthOfAPercentKeepsPlaying) {
    startUnit(unitConfig());
    connectAndRun();
    ASSERT_TRUE(playingWith(1000));
    const std::size_t before = unit->commands().size();
    // Rounding of a sender's chunk durations: 30,001 and 29,971 are within
    // 0.1 % of the begun 30,000.
    for (const std::uint32_t rate : {30001u, 29971u}) {
        controller->setPointRate(rate);
        const auto t0 = clock.nowNs();
        ASSERT_TRUE(waitUntil([&] { return clock.nowNs() - t0 > 300'000'000; }));
    }
    EXPECT_EQ(letters(*unit).substr(before).find_first_not_of('d'), std::string::npos);
    EXPECT_EQ(unit->status().pointRate, 30000u);
    EXPECT_EQ(unit->stats().underruns, 0u);
    // 30,030 is 0.1 % away: a real change, the stream restarts.
    controller->setPointRate(30030);
    ASSERT_TRUE(waitUntil([&] { return unit->status().pointRate == 30030; }));
    EXPECT_EQ(logs.count("[EtherDream] point rate changed while playing; restarting stream from 30000 to 30030"), 1u);
}

TEST_F(EtherDreamStreamingTest, StoppingWhilePlayingSendsAForcedStop) {
    startUnit(unitConfig());
    connectAndRun();
    ASSERT_TRUE(playingWith(1000));
    stop();
    const std::string sent = letters(*unit);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 's');
    EXPECT_TRUE(waitUntil([&] { return !isPlaying(unit->status()); }));
    EXPECT_FALSE(controller->isConnected());
}

TEST_F(EtherDreamStreamingTest, WithoutAPointSourceNothingIsSentButTheSessionStays) {
    startUnit(unitConfig());
    controller->setPointCallback({});
    connectAndRun();
    ASSERT_TRUE(waitUntil([&] { return letters(*unit).find('p') != std::string::npos; }));
    // Let the worker go round many steps: requests miss, nothing is written.
    const auto t0 = clock.nowNs();
    ASSERT_TRUE(waitUntil([&] { return clock.nowNs() - t0 > 2'000'000'000; }));
    EXPECT_EQ(letters(*unit), "vp");
    EXPECT_TRUE(controller->isConnected());
}

TEST_F(EtherDreamStreamingTest, RateIsCappedAtTheSafeMaximum) {
    auto config = unitConfig();
    config.maxPointRate = 0;
    startUnit(config);
    controller->setPointRate(2'000'000);
    EXPECT_EQ(controller->pointRate(), 1'000'000u);
    EXPECT_EQ(logs.count("[EtherDream] requested point rate exceeds safe maximum requested 2000000 clamped 1000000"),
              1u);

    auto capped = infoFor(*unit);
    capped.maxPointRate = 100000;
    EtherDreamController other(capped);
    other.setPointRate(2'000'000);
    EXPECT_EQ(other.pointRate(), 100000u);
    other.setPointRate(90000);
    EXPECT_EQ(other.pointRate(), 90000u);
}

TEST_F(EtherDreamStreamingTest, NoVersionQueryForVirtualOrOldFirmware) {
    auto config = unitConfig();
    config.hardwareRevision = 0;
    startUnit(config);
    connectAndRun();
    ASSERT_TRUE(playingWith(300));
    stop();
    EXPECT_EQ(letters(*unit).find('v'), std::string::npos);
    EXPECT_EQ(controller->firmwareVersion(), "");
}

}  // namespace
}  // namespace orvane::etherdream

// The arithmetic of one streaming step, with the device's numbers: target,
// free space, pacing, request sizing and the decision to ask for points, the
// next action a status leads to, starvation and the health rings.

#include <gtest/gtest.h>

#include "drivers/etherdream/etherdream_stream_math.hpp"

namespace orvane::etherdream {
namespace {

EtherDreamStatus statusOf(std::uint8_t light, std::uint8_t playback, std::uint16_t fullness = 0) {
    EtherDreamStatus s;
    s.lightEngineState = light;
    s.playbackState = playback;
    s.bufferFullness = fullness;
    return s;
}

constexpr std::uint8_t kReady = 0, kWarmup = 1, kCooldown = 2, kEstop = 3;
constexpr std::uint8_t kIdle = 0, kPrepared = 1, kPlaying = 2, kPaused = 3;

TEST(EtherDreamStreamMath, TargetIsTheLatencyInPointsWithinFloorAndHeadroom) {
    EXPECT_EQ(etherDreamTargetBuffer(30000, 1800, 0), 256);  // latency 0: min(256, capacity)
    EXPECT_EQ(etherDreamTargetBuffer(30000, 100, 0), 100);
    EXPECT_EQ(etherDreamTargetBuffer(30000, 0, 0), 0);
    EXPECT_EQ(etherDreamTargetBuffer(30000, -5, 100), 0);
    EXPECT_EQ(etherDreamTargetBuffer(30000, 1800, 20), 600);
    EXPECT_EQ(etherDreamTargetBuffer(30000, 1800, 100), 1288);  // capacity - headroom 512
    EXPECT_EQ(etherDreamTargetBuffer(0, 1800, 100), 256);
}

TEST(EtherDreamStreamMath, DeviceTargetStaysAboveTheFloorAndBelowAFullBuffer) {
    // Old units run dry only at 0: the plain target.
    EXPECT_EQ(etherDreamTargetBuffer(30000, 1800, 0, 20), 256);
    // Units with a 256-point floor aim 256 above it, else every request
    // would find the buffer below the floor and blank the output.
    EXPECT_EQ(etherDreamTargetBuffer(30000, 1800, 0, 30), 512);
    EXPECT_FALSE(starvationRiskFor(true, true, 512, 512 - 30, 30, 30000, 0.1));
    EXPECT_EQ(etherDreamTargetBuffer(30000, 1800, 100, 30), 1288);
    // A small buffer can hold capacity - 1 points; the target never asks more.
    EXPECT_EQ(etherDreamTargetBuffer(30000, 256, 0, 20), 255);
    EXPECT_EQ(etherDreamTargetBuffer(30000, 400, 0, 30), 399);
    EXPECT_EQ(etherDreamTargetBuffer(30000, 0, 0, 30), 0);
    const auto primed = sizeFillRequest(255, 255, 256);
    EXPECT_EQ(nextActionForStatus(statusOf(kReady, kPrepared, 255), 255), EtherDreamAction::Begin);
    EXPECT_EQ(primed.freeSpace, 0);
}

TEST(EtherDreamStreamMath, StreamLevelsAreTimesWithinTheBuffer) {
    struct Case {
        std::uint32_t rate;
        int capacity;
        std::int64_t latencyMs;
        std::uint16_t revision;
        int target, refill;
    };
    const Case cases[] = {
        {30000, 1800, 0, 20, 449, 599},     // a quarter of the buffer (15 ms), then 150 points more
        {100000, 1800, 0, 20, 1000, 1400},  // 10 ms, then 4 ms more
        {30000, 1800, 0, 30, 512, 662},     // 256 above the unit's floor
        {30000, 1800, 20, 20, 600, 750},    // the output latency when it asks for more
        {1000000, 1800, 0, 20, 900, 1799},  // far too fast for the buffer: half of it per batch
        {30000, 400, 0, 20, 249, 399},      // the target gives way to a whole batch
        {30000, 256, 0, 20, 105, 255},     {30000, 100, 0, 20, 99, 99},  // too small for a batch
        {30000, 0, 0, 20, 0, 0},
    };
    for (const auto& c : cases) {
        const auto levels = etherDreamStreamLevels(c.rate, c.capacity, c.latencyMs, c.revision);
        EXPECT_EQ(levels.target, c.target) << c.rate << "/" << c.capacity;
        EXPECT_EQ(levels.refill, c.refill) << c.rate << "/" << c.capacity;
    }
}

TEST(EtherDreamStreamMath, WakeWhenTheBufferIsDueToFallToTheTarget) {
    EXPECT_EQ(wakeDelayNs(599, 449, 30000), 5'000'000);
    EXPECT_EQ(wakeDelayNs(1400, 1000, 100000), 4'000'000);
    EXPECT_EQ(wakeDelayNs(450, 449, 30000), 33'334);  // rounded up: never before it is due
    EXPECT_EQ(wakeDelayNs(449, 449, 30000), 0);
    EXPECT_EQ(wakeDelayNs(100, 449, 30000), 0);
    EXPECT_EQ(wakeDelayNs(60000, 256, 30000), kMaxWakeDelayNs);
    EXPECT_EQ(wakeDelayNs(500, 256, 0), kMaxWakeDelayNs);
}

TEST(EtherDreamStreamMath, OnlyARateChangeOfATenthOfAPercentRestarts) {
    struct Case {
        std::uint32_t begun, requested;
        bool restart;
    };
    const Case cases[] = {
        {30000, 30000, false}, {30000, 30001, false}, {30000, 29971, false}, {30000, 30029, false},
        {30000, 30030, true},  {30000, 29970, true},  {30000, 40000, true},  {1, 2, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rateChangeNeedsRestart(c.begun, c.requested), c.restart) << c.begun << " -> " << c.requested;
}

TEST(EtherDreamStreamMath, FreeSpaceKeepsOneSlot) {
    struct Case {
        int fill, capacity, free;
    };
    const Case cases[] = {
        {1799, 1800, 0}, {1798, 1800, 1}, {1797, 1800, 2}, {0, 1800, 1799},   {-50, 1800, 1799},
        {5000, 1800, 0}, {10, 0, 0},      {10, -1, 0},     {100, 1800, 1699},
    };
    for (const auto& c : cases) EXPECT_EQ(freeSpaceFor(c.fill, c.capacity), c.free) << c.fill << "/" << c.capacity;
}

TEST(EtherDreamStreamMath, PaceSleepsForTheExcessAboveTheTarget) {
    EXPECT_EQ(paceSleepMs(1000, 256, 30000), 25);  // llround(744 * 1000 / 30000)
    EXPECT_EQ(paceSleepMs(100, 256, 30000), 1);    // below the target: the minimum
    EXPECT_EQ(paceSleepMs(60000, 256, 30000), 50);
    EXPECT_EQ(paceSleepMs(1000, 256, 0), 1);
}

TEST(EtherDreamStreamMath, RequestSizeAndDecisionFollowTheThreeCases) {
    // Playing, nearly empty, old hardware: needMin 156 from target 256.
    const auto low = sizeFillRequest(100, 256, 1800);
    EXPECT_EQ(low.needMin, 156);
    EXPECT_EQ(low.needMax, 1699);
    EXPECT_EQ(low.freeSpace, 1699);
    EXPECT_TRUE(shouldRequestPoints(statusOf(kReady, kPlaying, 100), 100, 256, low, 20));

    // Buffer full: nothing requested.
    const auto full = sizeFillRequest(1799, 256, 1800);
    EXPECT_EQ(full.needMin, 0);
    EXPECT_EQ(full.needMax, 0);
    EXPECT_FALSE(shouldRequestPoints(statusOf(kReady, kPlaying, 1799), 1799, 256, full, 35));

    // needMin 56: sent on revision 35 (below the 256 floor), not on 20.
    const auto small = sizeFillRequest(200, 256, 1800);
    EXPECT_EQ(small.needMin, 56);
    EXPECT_TRUE(shouldRequestPoints(statusOf(kReady, kPlaying, 200), 200, 256, small, 35));
    EXPECT_FALSE(shouldRequestPoints(statusOf(kReady, kPlaying, 200), 200, 256, small, 20));

    // Prepared and priming: any needMin >= 1 goes out.
    const auto prime = sizeFillRequest(255, 256, 1800);
    EXPECT_EQ(prime.needMin, 1);
    EXPECT_TRUE(shouldRequestPoints(statusOf(kReady, kPrepared, 255), 255, 256, prime, 20));
    const auto primed = sizeFillRequest(256, 256, 1800);
    EXPECT_FALSE(shouldRequestPoints(statusOf(kReady, kPrepared, 256), 256, 256, primed, 20));

    // A single 'd' never carries more than 3640 points.
    const auto big = sizeFillRequest(0, 4000, 60000);
    EXPECT_EQ(big.needMax, 3640);
    EXPECT_EQ(big.needMin, 3640);
}

TEST(EtherDreamStreamMath, NextActionTable) {
    struct Case {
        std::uint8_t light, playback;
        std::uint16_t fullness;
        int target;
        EtherDreamAction action;
    };
    const Case cases[] = {
        {kReady, kIdle, 0, 256, EtherDreamAction::Prepare},
        {kReady, kPaused, 0, 256, EtherDreamAction::Stop},
        {kReady, 7, 0, 256, EtherDreamAction::Stop},
        {kReady, kPrepared, 256, 256, EtherDreamAction::Begin},
        {kReady, kPrepared, 255, 256, EtherDreamAction::Stream},
        {kReady, kPrepared, 10, 0, EtherDreamAction::Stream},  // no target: never Begin
        {kReady, kPlaying, 0, 256, EtherDreamAction::Stream},
        {kEstop, kPlaying, 0, 256, EtherDreamAction::Clear},
        {kWarmup, kIdle, 0, 256, EtherDreamAction::Stream},
        {kCooldown, kPlaying, 0, 256, EtherDreamAction::Stream},
        {9, kIdle, 0, 256, EtherDreamAction::Stream},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextActionForStatus(statusOf(c.light, c.playback, c.fullness), c.target), c.action)
            << int(c.light) << "/" << int(c.playback) << "/" << c.fullness;
    }
}

TEST(EtherDreamStreamMath, RateCapAndFloor) {
    EXPECT_EQ(safeMaxPointRate(0), 1'000'000u);
    EXPECT_EQ(safeMaxPointRate(-3), 1'000'000u);
    EXPECT_EQ(safeMaxPointRate(100000), 100000u);
    EXPECT_EQ(safeMaxPointRate(999999), 999999u);
    EXPECT_EQ(safeMaxPointRate(1'000'000), 1'000'000u);
    EXPECT_EQ(safeMaxPointRate(5'000'000), 1'000'000u);
    EXPECT_EQ(bufferFloor(30), 256);
    EXPECT_EQ(bufferFloor(29), 1);
}

TEST(EtherDreamStreamMath, StarvationRiskWhenTheSpareDrainsWithinOneRequest) {
    // Not requested, not playing or no target: never.
    EXPECT_FALSE(starvationRiskFor(false, true, 256, 0, 30, 30000, 1.0));
    EXPECT_FALSE(starvationRiskFor(true, false, 256, 0, 30, 30000, 1.0));
    EXPECT_FALSE(starvationRiskFor(true, true, 0, 0, 30, 30000, 1.0));
    // Below the floor.
    EXPECT_TRUE(starvationRiskFor(true, true, 256, 255, 30, 30000, 0.0));
    EXPECT_TRUE(starvationRiskFor(true, true, 256, 0, 20, 30000, 0.0));
    // Spare 45 points (revision 30: fill - 255) last 1.5 ms at 30000 pps.
    EXPECT_TRUE(starvationRiskFor(true, true, 256, 300, 30, 30000, 1.5));
    EXPECT_FALSE(starvationRiskFor(true, true, 256, 300, 30, 30000, 1.4));
    // Old hardware counts the whole fill as spare.
    EXPECT_FALSE(starvationRiskFor(true, true, 256, 300, 20, 30000, 1.5));
    EXPECT_TRUE(starvationRiskFor(true, true, 256, 300, 20, 30000, 10.0));
}

TEST(EtherDreamStreamMath, LowBufferThresholdAndRings) {
    EXPECT_EQ(lowBufferThreshold(256), 256);
    EXPECT_EQ(lowBufferThreshold(1000), 500);

    DurationRing ring;
    EXPECT_EQ(percentileOfRing(ring, 0.95), 0.0);
    EXPECT_EQ(maxOfRing(ring), 0.0);
    ring.push(7.0);
    EXPECT_EQ(percentileOfRing(ring, 0.95), 7.0);
    ring.clear();
    for (double v : {4.0, 1.0, 3.0, 2.0}) ring.push(v);
    EXPECT_NEAR(percentileOfRing(ring, 0.95), 3.85, 1e-9);
    EXPECT_EQ(percentileOfRing(ring, 2.0), 4.0);  // p clamped
    EXPECT_EQ(maxOfRing(ring), 4.0);

    DurationRing wrapped;
    for (int k = 0; k < 300; ++k) wrapped.push(k);
    EXPECT_EQ(wrapped.count, 256);
    EXPECT_EQ(maxOfRing(wrapped), 299.0);
    EXPECT_EQ(percentileOfRing(wrapped, 0.0), 44.0);  // the oldest 44 were overwritten

    EXPECT_EQ(roundTenth(3.849), 3.8);
    EXPECT_EQ(roundTenth(12.0), 12.0);
}

}  // namespace
}  // namespace orvane::etherdream

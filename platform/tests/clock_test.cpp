#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.hpp"

using namespace orvane::platform;

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesDeadline) {
    ManualClock clock;
    const auto start = clock.nowNs();
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        EXPECT_TRUE(clock.sleepUntil(start + 4'000'000'000LL));
        done = true;
    });
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advanceMs(3999);
    EXPECT_FALSE(done.load());
    clock.advanceMs(1);
    sleeper.join();
    EXPECT_TRUE(done.load());
}

TEST(ManualClock, InterruptEndsSleepEarly) {
    ManualClock clock;
    Interrupt stop;
    std::thread sleeper([&] { EXPECT_FALSE(clock.sleepForMs(60'000, &stop)); });
    while (clock.sleepers() == 0) std::this_thread::yield();
    stop.raise();
    sleeper.join();
    EXPECT_TRUE(stop.raised());
    stop.clear();
    EXPECT_FALSE(stop.raised());
}

TEST(ManualClock, AutoAdvanceJumpsToDeadline) {
    ManualClock clock(0, true);
    EXPECT_TRUE(clock.sleepForMs(1500));
    EXPECT_EQ(clock.nowMs(), 1500);
}

TEST(SteadyClock, InterruptWakesRealSleep) {
    SteadyClock clock;
    Interrupt stop;
    const auto begin = clock.nowNs();
    std::thread raiser([&] { stop.raise(); });
    EXPECT_FALSE(clock.sleepForMs(30'000, &stop));
    raiser.join();
    EXPECT_LT(clock.nowNs() - begin, 20'000'000'000LL);
}

TEST(ClockOverride, ProcessClockIsReplacedForScope) {
    ManualClock manual(42);
    {
        ScopedClockOverride guard(manual);
        EXPECT_EQ(nowNs(), 42);
    }
    EXPECT_NE(nowNs(), 42);
}

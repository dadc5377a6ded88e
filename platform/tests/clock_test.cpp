/*
 * Checks how sleeps end on both clocks: true when the deadline is reached, false when an Interrupt
 * cuts them short. The ManualClock tests with a second thread wait until the sleeper is counted
 * before they move time or raise, while the SteadyClock tests run in real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

using namespace orvane::platform;

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesDeadline) {
    ManualClock clock;
    const auto start = clock.nowNs();
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        // The deadline is absolute and based on a time read before the thread starts, so a late
        // start cannot shift it.
        EXPECT_TRUE(clock.sleepUntil(start + 4'000'000'000LL));
        done = true;
    });
    while (clock.sleepers() == 0) std::this_thread::yield();
    // 3999 ms leaves the 4000 ms deadline one short; the next 1 ms reaches it exactly.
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
    // No other thread advances this clock: the sleep itself moves it from 0 to 1500 ms.
    ManualClock clock(0, true);
    EXPECT_TRUE(clock.sleepForMs(1500));
    EXPECT_EQ(clock.nowMs(), 1500);
}

TEST(SteadyClock, InterruptWakesRealSleep) {
    SteadyClock clock;
    Interrupt stop;
    const auto begin = clock.nowNs();
    // The raise may land before or during the sleep; either must end it.
    std::thread raiser([&] { stop.raise(); });
    EXPECT_FALSE(clock.sleepForMs(30'000, &stop));
    raiser.join();
    // Under 20 s proves the 30 s sleep was cut short, with room for a slow machine.
    EXPECT_LT(clock.nowNs() - begin, 20'000'000'000LL);
}

TEST(SteadyClock, InterruptibleSleepKeepsItsDeadlineAndItsFlag) {
    SteadyClock clock;
    Interrupt signal;
    // Not raised: the deadline is reached, not cut short.
    auto begin = clock.nowNs();
    EXPECT_TRUE(clock.sleepForMs(20, &signal));
    EXPECT_GE(clock.nowNs() - begin, 20'000'000);
    // Raised before the sleep: it ends at once, and stays raised until cleared.
    signal.raise();
    begin = clock.nowNs();
    EXPECT_FALSE(clock.sleepForMs(30'000, &signal));
    EXPECT_FALSE(clock.sleepForMs(30'000, &signal));
    EXPECT_LT(clock.nowNs() - begin, 20'000'000'000LL);
    // Cleared: it waits again.
    signal.clear();
    EXPECT_TRUE(clock.sleepForMs(5, &signal));
    // A deadline in the past returns at once.
    EXPECT_TRUE(clock.sleepUntil(clock.nowNs() - 1'000'000, &signal));
}

TEST(SteadyClock, OneRaiseWakesEverySleeper) {
    SteadyClock clock;
    Interrupt stop;
    std::atomic<int> woken{0};
    std::vector<std::thread> sleepers;
    for (int k = 0; k < 4; ++k) {
        sleepers.emplace_back([&] {
            if (!clock.sleepForMs(30'000, &stop)) woken.fetch_add(1);
        });
    }
    // The flag is never cleared here, so a thread that starts sleeping late is still counted.
    stop.raise();
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(woken.load(), 4);
}

TEST(ClockOverride, ProcessClockIsReplacedForScope) {
    ManualClock manual(42);
    {
        ScopedClockOverride guard(manual);
        EXPECT_EQ(nowNs(), 42);
    }
    EXPECT_NE(nowNs(), 42);
}

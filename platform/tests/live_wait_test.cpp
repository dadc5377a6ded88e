// Live time: the time the whole process was stopped is cut out of every bound
// that names or holds, yet each bound ends at its steady ceiling; and the
// judgement of a load by the time it had rather than by the wall clock of a
// busy machine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/live_wait.hpp"
#include "test_support/wait.hpp"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMs = 1'000'000;

// Readings at the waits' pace keep steady time; a gap past kStopGapNs is cut whole.
TEST(LiveTime, AGapBetweenReadingsIsAStopAndIsCutOut) {
    StopGapCut cut;
    struct Step {
        std::int64_t steadyMs;
        std::int64_t liveMs;
    };
    const std::vector<Step> steps{
        {1000, 1000},   // the first reading
        {1100, 1100},   // a slice later
        {1500, 1500},   // a look that came late by a busy machine's measure still counts
        {11500, 1500},  // ten seconds stopped: none of it
        {11600, 1600},  // on from there
        {11600, 1600},  // the same instant twice
        {12100, 2100},  // exactly the gap: still a wait
        {12601, 2100},  // just past it: a stop
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.steadyMs);
        EXPECT_EQ(cut.live(step.steadyMs * kMs), step.liveMs * kMs);
    }
}

// Through the clock seam: a wait for a live deadline is not ended by a stop
// of the whole process within its steady ceiling (20 s here), and is ended by
// the same time passing while the process runs.
TEST(LiveTime, AWaitForALiveDeadlineOutlastsAStopButNotTheSameTimeRunning) {
    ManualClock clock;
    const std::int64_t deadline = clock.liveNs() + 5000 * kMs;
    auto waiting = std::async(std::launch::async, [&] { return sleepUntilLive(clock, deadline); });
    ASSERT_TRUE(test::waitUntil([&] { return clock.sleepers() > 0; }, 5s));
    clock.advanceMs(4000);
    clock.stopForMs(15'000);
    // Whatever it saw of the stop, it still waits.
    ASSERT_TRUE(test::waitUntil([&] { return clock.allSleepersWaiting(); }, 5s));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(LiveDeadline::at(clock, deadline).passed());
    clock.advanceMs(999);
    ASSERT_TRUE(test::waitUntil([&] { return clock.allSleepersWaiting(); }, 5s));
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    clock.advanceMs(1);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(LiveDeadline::at(clock, deadline).passed());

    // A steady deadline taken over keeps the time it leaves.
    EXPECT_EQ(liveDeadlineOf(clock, clock.nowNs() + 700 * kMs), clock.liveNs() + 700 * kMs);
    // A wait never sleeps past a slice, so its own looks tell a stop from a wait.
    const LiveDeadline far(clock, 60'000 * kMs);
    EXPECT_EQ(far.sliceNs(), kLiveSliceNs);
    EXPECT_EQ(LiveDeadline(clock, 30 * kMs).sliceNs(), 30 * kMs);
}

TEST(LiveTime, AnInterruptEndsTheWait) {
    ManualClock clock;
    Interrupt interrupt;
    auto waiting = std::async(std::launch::async,
                              [&] { return sleepUntilLive(clock, clock.liveNs() + 5000 * kMs, &interrupt); });
    ASSERT_TRUE(test::waitUntil([&] { return clock.sleepers() > 0; }, 5s));
    interrupt.raise();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

// A starved process shows gaps past kStopGapNs at every reading: live time
// then stands still, and only the steady ceiling (four times the bound, at
// least 20 s) ends the bound.
TEST(LiveTime, ABoundWhoseLiveTimeIsCutAtEveryReadingEndsAtItsCeiling) {
    struct Case {
        std::int64_t boundMs;
        std::int64_t ceilingMs;
    };
    for (const Case c : {Case{100, 20'000}, Case{2000, 20'000}, Case{5000, 20'000}, Case{12'000, 48'000}}) {
        SCOPED_TRACE(c.boundMs);
        ManualClock clock;
        Interrupt release;  // ends a wait that never does, so a failure does not hang
        const std::int64_t deadline = clock.liveNs() + c.boundMs * kMs;
        const LiveMark mark = LiveMark::now(clock);
        auto waiting = std::async(std::launch::async, [&] { return sleepUntilLive(clock, deadline, &release); });
        const auto settled = [&] {
            return test::waitUntil(
                [&] { return clock.allSleepersWaiting() || waiting.wait_for(0s) == std::future_status::ready; }, 5s);
        };
        ASSERT_TRUE(settled());
        std::int64_t stoppedMs = 0;
        // Steps of 600 ms: each one a gap the live clock cuts.
        while (stoppedMs + 600 < c.ceilingMs) {
            clock.stopForMs(600);
            stoppedMs += 600;
            ASSERT_TRUE(settled());
            ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << stoppedMs;
            EXPECT_FALSE(boundPassed(clock, mark, c.boundMs * kMs));
        }
        clock.stopForMs(c.ceilingMs - stoppedMs);
        const bool ended = waiting.wait_for(5s) == std::future_status::ready;
        release.raise();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(waiting.get() || !ended);
        EXPECT_TRUE(boundPassed(clock, mark, c.boundMs * kMs));
        EXPECT_EQ(clock.liveNs(), mark.liveNs);
    }
}

// The real clock: one live time for the whole process, never behind the
// steady clock's pace while someone reads it at the waits' pace.
TEST(LiveTime, TheRealClockKeepsSteadyTimeWhileItIsReadAtTheWaitsPace) {
    SteadyClock clock;
    const std::int64_t liveStart = clock.liveNs();
    const std::int64_t steadyStart = clock.nowNs();
    EXPECT_TRUE(sleepUntilLive(clock, liveStart + 300 * kMs));
    const std::int64_t live = clock.liveNs() - liveStart;
    const std::int64_t steady = clock.nowNs() - steadyStart;
    EXPECT_GE(live, 300 * kMs);
    // The same but for the moments between the two readings; what was cut,
    // if anything, was a gap past kStopGapNs (a starved reader).
    const std::int64_t cut = steady - live;
    EXPECT_TRUE((cut > -kMs && cut < kMs) || cut > kStopGapNs) << steady << " " << live;
}

// How a load that has not finished is judged, look by look.
TEST(HangJudgement, ProcessorTimeUsedNoneUsedAndTheCap) {
    const HangRule rule = HangRule::within(5000ms);
    EXPECT_EQ(rule.capNs, 60'000 * kMs);
    struct Look {
        std::int64_t cpuMs;  // < 0: unknown
        std::int64_t liveMs;
        bool paused;
        HangVerdict verdict;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    const auto W = HangVerdict::Working;
    // 10 ms of processor time every 4 s: never idle, too slow at the cap.
    std::vector<Look> trickle;
    for (std::int64_t t = 4000; t < 60'000; t += 4000) trickle.push_back({t / 400, t, false, W});
    trickle.push_back({600, 59'999, false, W});
    trickle.push_back({610, 60'000, false, HangVerdict::TooSlow});
    const std::vector<Case> cases{
        {"spins past its processor time",
         {{1000, 1000, false, W}, {4999, 6000, false, W}, {5000, 7000, false, HangVerdict::UsedItsTime}}},
        {"starved, slow but using processor time",
         {{300, 5000, false, W}, {1000, 20'000, false, W}, {4000, 59'000, false, W}}},
        {"sleeps forever", {{10, 100, false, W}, {10, 5099, false, W}, {10, 5100, false, HangVerdict::Idle}}},
        {"works, then waits", {{2000, 2000, false, W}, {2000, 6999, false, W}, {2000, 7000, false, HangVerdict::Idle}}},
        {"never readable", {{-1, 4999, false, W}, {-1, 5000, false, HangVerdict::Idle}}},
        {"a trickle of processor time until the cap", trickle},
        {"stopped from outside: no idleness, still the cap",
         {{10, 4000, true, W}, {10, 30'000, true, W}, {10, 60'000, true, HangVerdict::TooSlow}}},
        {"processor time read lower later counts as none new",
         {{3000, 1000, false, W}, {2000, 5999, false, W}, {2000, 6000, false, HangVerdict::Idle}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangWatch watch(rule, 0);
        for (const auto& look : c.looks) {
            SCOPED_TRACE(look.liveMs);
            EXPECT_EQ(watch.look(look.cpuMs < 0 ? -1 : look.cpuMs * kMs, look.liveMs * kMs, look.paused), look.verdict);
        }
    }
}

// With the thread's run-queue waits read: the time a load had, not waiting
// for a processor nor stopped, is what holds it; a poller that sleeps and
// works a little is held at the bound, a starved one never before the cap.
TEST(HangJudgement, TheTimeALoadHadNotWaitingForAProcessorHoldsIt) {
    const HangRule rule = HangRule::within(5000ms);
    const auto W = HangVerdict::Working;
    struct Look {
        std::int64_t cpuMs;     // < 0: unknown
        std::int64_t waitedMs;  // < 0: unreadable
        bool paused;
        std::int64_t liveMs;
        std::int64_t steadyMs;
        HangVerdict verdict;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    // 2 ms of work every 100 ms, for ever: by processor time it is never idle for 5 s.
    std::vector<Look> poller;
    for (std::int64_t t = 100; t < 5000; t += 100) poller.push_back({t / 50, 0, false, t, t, W});
    poller.push_back({100, 0, false, 5000, 5000, HangVerdict::NotFinished});
    // On a busy machine, 9 s of every 10 waiting for a processor: 5 s had at 50 s.
    std::vector<Look> starved;
    for (std::int64_t t = 10'000; t < 50'000; t += 10'000) starved.push_back({t / 100, t * 9 / 10, false, t, t, W});
    starved.push_back({500, 45'000, false, 50'000, 50'000, HangVerdict::NotFinished});
    const std::vector<Case> cases{
        {"a poller that never finishes", poller},
        {"waits for a processor", starved},
        {"waits for a processor for ever: the cap",
         {{0, 4000, false, 5000, 5000, W},
          {0, 58'000, false, 59'999, 59'999, W},
          {0, 59'000, false, 60'000, 60'000, HangVerdict::TooSlow}}},
        {"spins, its processor time read a tick late",
         {{2490, 0, false, 2500, 2500, W}, {4990, 0, false, 5000, 5000, HangVerdict::UsedItsTime}}},
        {"uses its processor time",
         {{4999, 0, false, 4999, 4999, W}, {5000, 0, false, 5001, 5001, HangVerdict::UsedItsTime}}},
        {"stopped from outside counts for nobody",
         {{10, 0, false, 1000, 1000, W},
          {10, 0, true, 30'000, 30'000, W},
          {10, 0, false, 33'999, 33'999, W},
          {10, 0, false, 34'000, 34'000, HangVerdict::NotFinished}}},
        {"waits unreadable: without processor time for the bound",
         {{10, 0, false, 1000, 1000, W},
          {10, -1, false, 5999, 5999, W},
          {10, -1, false, 6000, 6000, HangVerdict::Idle}}},
        {"live time cut at every look: the cap's steady ceiling",
         {{0, 0, false, 0, 200'000, W}, {0, 0, false, 0, 239'999, W}, {0, 0, false, 0, 240'000, HangVerdict::TooSlow}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangWatch watch(rule, 0, 0);
        for (const auto& look : c.looks) {
            SCOPED_TRACE(look.liveMs);
            const HangSample sample{look.cpuMs < 0 ? -1 : look.cpuMs * kMs,
                                    look.waitedMs < 0 ? -1 : look.waitedMs * kMs, look.paused, look.liveMs * kMs,
                                    look.steadyMs * kMs};
            EXPECT_EQ(watch.look(sample), look.verdict);
        }
    }
}

// /proc/<pid>/task/<tid>/schedstat: three decimal numbers, nothing else.
TEST(HangJudgement, ASchedstatLineIsThreeDecimalNumbers) {
    struct Case {
        std::string text;
        bool read;
        std::int64_t waitedNs;
    };
    const std::vector<Case> cases{
        {"1234 5678 9", true, 5678},
        {"0 0 0", true, 0},
        {"1 999999999999999999 1", true, 999'999'999'999'999'999},
        {"9999999999999999999 1 1", false, 0},
        {"1 2", false, 0},
        {"1 2 3 4", false, 0},
        {"1 2 3 ", false, 0},
        {"1  2 3", false, 0},
        {"-1 2 3", false, 0},
        {"1 +2 3", false, 0},
        {"1 2 3x", false, 0},
        {" 1 2 3", false, 0},
        {"", false, 0},
        {std::string(70, '1'), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto sched = parseSchedstat(c.text);
        ASSERT_EQ(sched.has_value(), c.read);
        if (sched) {
            EXPECT_EQ(sched->waitedNs, c.waitedNs);
        }
    }
    // This thread's own line reads; a thread that is not there does not.
    EXPECT_TRUE(readThreadSched(::getpid(), currentThreadId()));
    EXPECT_FALSE(readThreadSched(::getpid(), -1));
}

// /proc/<pid>/stat is text the kernel writes, but its name field is the
// process's own: read after its last ')'.
TEST(HangJudgement, AProcessStatLineIsReadFromAfterItsName) {
    const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0";
    struct Case {
        std::string text;
        bool read;
        std::int64_t cpuMs;
        bool stopped;
    };
    const std::vector<Case> cases{
        {"123 (orvane-plugin) S 1 123 123 0 -1 4194560 200 0 0 0 150 27 0 0 20 0 1 0" + tail, true, 1770, false},
        {"123 (a) (b) T 1 123 123 0 -1 4194560 200 0 0 0 1 2 0 0 20 0 1 0" + tail, true, 30, true},
        {"123 (x) 9 1 t 1) t 1 123 123 0 -1 0 0 0 0 0 0 0 0" + tail, true, 0, true},
        {"123 (name) R 1 123 123 0 -1 0 0 0 0 0 5 5", true, 100, false},
        {"123 (name) R 1 123 123 0 -1 0 0 0 0 0 5", false, 0, false},
        {"123 (name) R 1 123 123 0 -1 0 0 0 0 0 -5 5", false, 0, false},
        {"123 (name) RR 1 123 123 0 -1 0 0 0 0 0 5 5", false, 0, false},
        {"123 (name)  R 1 123 123 0 -1 0 0 0 0 0 5 5", false, 0, false},
        {"123 (name) R 1 123 123 0 -1 0 0 0 0 0 99999999999999999999 5", false, 0, false},
        {"no name here", false, 0, false},
        {"", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto cpu = parseProcessStat(c.text, 100);
        ASSERT_EQ(cpu.has_value(), c.read);
        if (!cpu) continue;
        EXPECT_EQ(cpu->cpuNs, c.cpuMs * kMs);
        EXPECT_EQ(cpu->stopped, c.stopped);
    }
    EXPECT_FALSE(parseProcessStat("1 (a) R 1 1 1 0 -1 0 0 0 0 0 5 5", 0));
    // This process's own line reads, and a thread's processor-time clock too.
    EXPECT_TRUE(readProcessCpu(::getpid()));
    const auto clock = currentThreadCpuClock();
    ASSERT_TRUE(clock);
    EXPECT_GT(readCpuClockNs(*clock), 0);
}

}  // namespace
}  // namespace orvane::platform

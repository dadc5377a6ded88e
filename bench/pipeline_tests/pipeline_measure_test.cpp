// The pipeline benchmark's accounting: the link's CPU apart from the
// emulators, senders and the benchmark itself, and latency counted from
// each point's own send time.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/pipeline_cpu.hpp"
#include "bench/pipeline_probe.hpp"
#include "platform/thread_name.hpp"

using orvane::bench::ThreadSample;

namespace {
// CPU times go in as nanoseconds and the split comes out in seconds, so a step of 1 * kS is
// expected back as 1.0.
constexpr std::int64_t kS = 1'000'000'000;
}

TEST(PipelineCpu, ThreadNamesSortIntoGroupsInsideAndOutsideTheLink) {
    struct Case {
        const char* name;
        bool outside;
        const char* group;
    };
    // A trailing number is cut together with its separator, so "send-3" and "idn-feed 12" fall
    // into the groups "send" and "idn-feed". "42" is nothing but a number and stays whole.
    // "sender" shows that the outside test needs more than the letters "send": it counts as link.
    for (const Case c : {Case{"emu-etherdream", true, "emu-etherdream"}, Case{"send-3", true, "send"},
                         Case{"bench-poll", true, "bench-poll"}, Case{"idn-feed 12", false, "idn-feed"},
                         Case{"dev-worker", false, "dev-worker"}, Case{"ovp-session", false, "ovp-session"},
                         Case{"sender", false, "sender"}, Case{"42", false, "42"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orvane::bench::outsideLink(c.name), c.outside);
        EXPECT_EQ(orvane::bench::threadGroup(c.name), c.group);
    }
}

// Threads pair up by id and name together. Id 8 goes from "idn-feed 1" at 1 s to "ovp-session" at
// 0.25 s; paired by id alone it would give -0.75 s.
TEST(PipelineCpu, LinkTimeIsTheProcessTimeLessTheThreadsOutsideIt) {
    const std::vector<ThreadSample> before = {{1, "pipeline_bench", 1 * kS}, {2, "emu-etherdream", 2 * kS},
                                              {3, "send-0", 3 * kS},         {4, "dev-worker", 4 * kS},
                                              {5, "ovp-session", 5 * kS},    {6, "emu-lasercube", 1 * kS},
                                              {8, "idn-feed 1", 1 * kS}};
    const std::vector<ThreadSample> after = {{1, "pipeline_bench", 1 * kS + kS / 10},  // the driver: outside
                                             {2, "emu-etherdream", 3 * kS},            // +1
                                             {3, "send-0", 5 * kS},                    // +2
                                             {4, "dev-worker", 6 * kS},                // +2 link
                                             // 5 ended (a session); 6 ended (an emulator restarted as 7)
                                             {7, "emu-lasercube", kS / 2},  // new: all of it
                                             {8, "ovp-session", kS / 4}};   // a reused id: a new thread
    // Process: 3.6 outside, 2.25 in named link threads, 1.5 in ended ones.
    const std::int64_t p0 = 100 * kS;
    // The terms follow the groups: emulator 1, driver 0.1, sender 2, new emulator 0.5, dev-worker
    // 2, ovp-session 0.25, then 1 + 0.5 that no thread in the second sample accounts for. Together
    // that is 7.35 s.
    const std::int64_t p1 = p0 + 1 * kS + kS / 10 + 2 * kS + kS / 2 + 2 * kS + kS / 4 + kS + kS / 2;
    const auto split = orvane::bench::splitCpu(p0, before, p1, after, 1);
    EXPECT_NEAR(split.processS, 7.35, 1e-9);
    EXPECT_NEAR(split.emulatorS, 1.5, 1e-9);
    EXPECT_NEAR(split.senderS, 2.0, 1e-9);
    EXPECT_NEAR(split.benchS, 0.1, 1e-9);
    // 7.35 - (1.5 + 2.0 + 0.1) = 3.75, which is also the sum of the three link groups below.
    EXPECT_NEAR(split.linkS, 3.75, 1e-9);
    // Three threads ended, but only emulator 6 was outside the link. What it used after the first
    // sample can't be told apart and lands in "(ended)".
    EXPECT_EQ(split.outsideEnded, 1);
    EXPECT_NEAR(split.linkByGroup.at("dev-worker"), 2.0, 1e-9);
    EXPECT_NEAR(split.linkByGroup.at("ovp-session"), 0.25, 1e-9);
    EXPECT_NEAR(split.linkByGroup.at("(ended)"), 1.5, 1e-9);
}

TEST(PipelineCpu, SamplesFindNamedThreadsOfThisProcess) {
    std::mutex m;
    std::condition_variable cv;
    bool named = false, done = false;
    std::thread t([&] {
        orvane::platform::setCurrentThreadName("emu-sampletest");
        std::unique_lock lock(m);
        named = true;
        cv.notify_all();
        // The predicate keeps the thread from missing a `done` set early, and waiting here keeps
        // it alive, and so listed, while the sample is taken.
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return named; });
    }
    const auto threads = orvane::bench::sampleThreads();
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    t.join();
    bool found = false;
    for (const auto& s : threads) found = found || s.name == "emu-sampletest";
    EXPECT_TRUE(found);
    EXPECT_GE(threads.size(), 2u);
    EXPECT_GT(orvane::bench::processCpuNs(), 0);
}

TEST(StreamProbe, LatencyCountsFromEachPointsOwnTimeInItsChunk) {
    orvane::bench::MeasureWindow window;
    window.startNs = 0;
    window.endNs = 10 * kS;
    // Chunks of 10 points at 1,000/s: the sender writes 10 ms ahead.
    orvane::bench::StreamProbe probe(window, 10, 1000);
    probe.noteSent(1 * kS);
    probe.noteArrival(0, 1 * kS + 50'000'000);  // its own time
    probe.noteArrival(9, 1 * kS + 59'000'000);  // 9 ms later in the chunk
    probe.noteArrival(12, 1 * kS);              // never sent
    EXPECT_EQ(probe.latency().count(), 2u);
    // Point 9 is due 9 ms after the chunk was sent, so 59 - 9 = 50 ms. Counted from the chunk's
    // send time, the maximum would be 59.
    EXPECT_DOUBLE_EQ(probe.latency().quantileMs(1.0), 50.0);
    EXPECT_EQ(probe.deliveredInWindow(), 2u);
    // With ten points a chunk, point 12 belongs to the second chunk, which was never noted as
    // sent. It adds no latency sample and no delivery.
    EXPECT_EQ(probe.unmatched(), 1u);
}

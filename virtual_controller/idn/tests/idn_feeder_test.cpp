// The feeder of one service on a manual clock: frame repetition is checked
// on exact simulated times, and on a clock that moves only when the test
// says so, data, a newer frame and a stop must reach a waiting feeder
// through its wake signal alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/clock.hpp"
#include "test_support/vc/recording_target.hpp"
#include "test_support/wait.hpp"
#include "virtual_controller/idn/idn_transport_adapter.hpp"
#include "virtual_controller/idn_server/lapro_output.hpp"

namespace {

using namespace orvane_link::virtual_controller;
using orvane::test::RecordingTarget;

class QuietEnvironment : public ODFEnvironment {
public:
    void writeLog(int, std::string_view) override {}
};

// Counts the frames handed over without the recorder's lock, so a clock
// hook running inside the recorder can read it.
class CountingSink : public RecordingTarget {
public:
    explicit CountingSink(TargetInfo info) : RecordingTarget(std::move(info), {.stampTimes = true}) {}
    SubmitResult replaceFrame(FrameSubmission frame) override {
        const SubmitResult r = RecordingTarget::replaceFrame(std::move(frame));
        ++handedOver;
        return r;
    }
    void endFrameRepeats() override { ++repeatsEnded; }
    // What a linked target would hold: its queue and what its unit took.
    TargetStats stats() const override {
        TargetStats s;
        s.pointRate = rate.load();
        s.totalQueuedPoints = holding.load();
        return s;
    }
    std::atomic<int> handedOver{0};
    std::atomic<int> repeatsEnded{0};
    std::atomic<std::uint32_t> rate{0};
    std::atomic<std::uint64_t> holding{0};
};

// The producer side as the server drives it: an output over the adapter.
class FeederFixture : public ::testing::Test {
public:
    void stopFeeder() {
        running = false;
        adapter->wakeSignal().raise();
        if (feeder.joinable()) feeder.join();
    }

protected:
    FeederFixture()
        : target(std::make_shared<CountingSink>(TargetInfo{"t1", "Beam", "Test", 1000000})),
          adapter(std::make_shared<IdnTransportAdapter>(target, "OL Beam")),
          output(adapter) {
        static const std::uint8_t tags[] = {0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10};
        decoder = output.createDecoder(2, tags, sizeof tags);
    }
    ~FeederFixture() override {
        stopFeeder();
        output.periodic(&env, true);
        output.releaseDecoder(decoder);
    }

    void startFeeder(std::uint32_t sliceUs = 15000) {
        running = true;
        feeder = std::thread([this, sliceUs] {
            runIdnFeeder(*adapter, *target, sliceUs, running);
            ended = true;
        });
    }
    // `count` X16 Y16 samples with x = base + k, then the server's tick.
    void push(std::size_t count, std::uint32_t durationUs, std::uint16_t base, std::uint8_t flags = 0) {
        Taxi* taxi = env.taxiSource.allocTaxi(static_cast<std::uint16_t>(count * 4));
        for (std::size_t k = 0; k < count; ++k) {
            const auto x = static_cast<std::uint16_t>((base + k) ^ 0x8000);
            taxi->data[4 * k] = static_cast<std::uint8_t>(x >> 8);
            taxi->data[4 * k + 1] = static_cast<std::uint8_t>(x);
            taxi->data[4 * k + 2] = 0x80;
            taxi->data[4 * k + 3] = 0x00;
        }
        output.process(&env, ChunkInfo{decoder, durationUs, static_cast<std::uint32_t>(count), flags}, taxi);
        output.periodic(&env, false);
    }

    QuietEnvironment env;
    std::shared_ptr<CountingSink> target;
    std::shared_ptr<IdnTransportAdapter> adapter;
    V1LaproGraphicOutput output;
    DecoderBase* decoder = nullptr;
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    std::thread feeder;
};

float xOf(std::uint16_t u) { return 2.0f * (static_cast<float>(u) / 65535.0f) - 1.0f; }

// A frame goes to the target once, whole, marked to be repeated: the target
// plays it again for as long as no newer frame comes, as its controller
// needs points. The feeder submits nothing more on its own.
TEST_F(FeederFixture, FrameIsHandedOverOnceMarkedToRepeatUntilANewerOne) {
    orvane::platform::ManualClock clock(1'000'000'000'000LL, true);
    orvane::platform::ScopedClockOverride useClock(clock);
    // The feeder must end before the clock it sleeps on.
    struct StopFirst {
        FeederFixture* fixture;
        ~StopFirst() { fixture->stopFeeder(); }
    } stopFirst{this};
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Frame), 0);
    // 9000 samples over 30 ms: three slices of 3000 samples and 10 ms each.
    push(9000, 30000, 100);
    startFeeder();
    ASSERT_TRUE(target->waitForReplaces(1, std::chrono::seconds(5)));
    const auto twoSecondsPass = [&] {
        const std::int64_t now = clock.nowNs();
        return orvane::test::waitUntil([&] { return clock.nowNs() > now + 2'000'000'000LL; });
    };
    ASSERT_TRUE(twoSecondsPass());
    auto frames = target->replacedFrames();
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0].frame;
    EXPECT_TRUE(f.clearPrefetch);
    EXPECT_TRUE(f.repeat);
    // 8999 intervals after the start point in 30 ms.
    EXPECT_EQ(f.pointRate, 299967u);
    ASSERT_EQ(f.slices.size(), 3u);
    for (const auto& slice : f.slices) {
        EXPECT_EQ(slice.points.size(), 3000u);
        EXPECT_EQ(slice.durationUs, 10000u);
        EXPECT_EQ(slice.pointRate, 300000u);
    }
    EXPECT_FLOAT_EQ(f.slices[0].points[0].x, xOf(100));

    // A newer frame replaces the held one, with the prefetch cleared again.
    push(500, 20000, 7000);
    ASSERT_TRUE(target->waitForReplaces(2, std::chrono::seconds(5)));
    frames = target->replacedFrames();
    EXPECT_FLOAT_EQ(frames[1].frame.slices[0].points[0].x, xOf(7000));
    EXPECT_TRUE(frames[1].frame.clearPrefetch);
    EXPECT_TRUE(frames[1].frame.repeat);
    EXPECT_EQ(target->repeatsEnded.load(), 0);

    // The client goes away: the output closes and the target's repeats end.
    // No copy of the frame follows: it would start wherever the target's
    // limits cut it.
    output.close(&env);
    ASSERT_TRUE(orvane::test::waitUntil([&] { return target->repeatsEnded.load() == 1; }));
    ASSERT_TRUE(twoSecondsPass());
    EXPECT_EQ(target->replaceCount(), 2u);
    EXPECT_EQ(target->continuousChunks(), 0u);
    EXPECT_EQ(target->repeatsEnded.load(), 1);
}

TEST_F(FeederFixture, WaveSlicesAreSubmittedInOrder) {
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Wave), 0);
    startFeeder(15000);
    for (int c = 0; c < 20; ++c) push(300, 10000, static_cast<std::uint16_t>(c * 300));
    // 6000 samples at 30 kpps make thirteen full slices of 451 and 137 pending.
    ASSERT_TRUE(target->waitForContinuousPoints(13 * 451, std::chrono::seconds(5)));
    const auto chunks = target->chunks();
    ASSERT_EQ(chunks.size(), 13u);
    std::uint16_t expect = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const auto& c = chunks[k];
        EXPECT_EQ(c.chunk.durationUs, 15033u);
        // Before 100 ms of the stream settled its rate, each slice declares
        // its own, which here is the same.
        EXPECT_EQ(c.chunk.pointRate, 30001u) << k;
        for (const auto& p : c.chunk.points) ASSERT_FLOAT_EQ(p.x, xOf(expect++));
    }
    EXPECT_EQ(target->replaceCount(), 0u);
}

// A sender leaves with chunks still queued (the close only flushes) and the
// next attaches, at another rate, before the feeder took them: the new
// stream's slices declare its own rate from the first on, and none holds
// samples of both streams.
TEST_F(FeederFixture, ANewSenderAttachingWhileTheLastOneFlushesDeclaresItsOwnRate) {
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Wave), 0);
    for (int c = 0; c < 20; ++c) push(300, 10000, static_cast<std::uint16_t>(c * 300));  // 200 ms at 30 kpps
    output.close(&env);
    ASSERT_EQ(output.state(), STDLaproGraphicOutput::Flushing);
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Wave), 0);
    for (int c = 0; c < 20; ++c) push(400, 10000, static_cast<std::uint16_t>(10000 + c * 400));  // 40 kpps
    startFeeder(10000);
    ASSERT_TRUE(target->waitForContinuousPoints(6000 + 7600, std::chrono::seconds(5)));
    const auto chunks = target->chunks();
    const auto firstNew = std::find_if(chunks.begin(), chunks.end(),
                                       [](const auto& c) { return c.chunk.points.front().x >= xOf(10000); });
    ASSERT_NE(firstNew, chunks.end());
    EXPECT_FLOAT_EQ(firstNew->chunk.points.front().x, xOf(10000));
    const auto& last = *(firstNew - 1);
    EXPECT_FLOAT_EQ(last.chunk.points.back().x, xOf(5999));
    ASSERT_TRUE(last.chunk.pointRate.has_value());
    EXPECT_NEAR(*last.chunk.pointRate, 30000, 5);
    for (auto it = firstNew; it != chunks.end(); ++it) {
        ASSERT_TRUE(it->chunk.pointRate.has_value());
        EXPECT_NEAR(*it->chunk.pointRate, 40000, 5) << (it - chunks.begin());
    }
}

// A manual clock whose readings can run a hook once: `then` runs in the
// reading thread on the first reading taken while `when` holds.
class HookClock final : public orvane::platform::Clock {
public:
    explicit HookClock(orvane::platform::ManualClock& inner) : inner_(inner) {}
    // Before the thread that reads the clock starts.
    void arm(std::function<bool()> when, std::function<void()> then) {
        when_ = std::move(when);
        then_ = std::move(then);
        armed_ = true;
    }
    std::int64_t nowNs() const override {
        if (armed_.load() && when_() && armed_.exchange(false)) then_();
        return inner_.nowNs();
    }
    bool sleepUntil(std::int64_t deadlineNs, const orvane::platform::Interrupt* interrupt) override {
        lastDeadline_.store(deadlineNs);
        sleeps_.fetch_add(1);
        return inner_.sleepUntil(deadlineNs, interrupt);
    }
    int sleeps() const { return sleeps_.load(); }
    std::int64_t lastDeadline() const { return lastDeadline_.load(); }

private:
    orvane::platform::ManualClock& inner_;
    std::function<bool()> when_;
    std::function<void()> then_;
    mutable std::atomic<bool> armed_{false};
    std::atomic<int> sleeps_{0};
    std::atomic<std::int64_t> lastDeadline_{0};
};

// A clock that moves only when the test advances it: whatever the feeder does
// without an advance, it did on its wake signal, not on a timer.
class HeldClockFeeder : public FeederFixture {
protected:
    static constexpr std::int64_t kStart = 1'000'000'000'000LL;

    ~HeldClockFeeder() override {
        // A feeder that missed its wake-up still ends, and before its clock.
        clock.setAutoAdvance(true);
        stopFeeder();
    }
    bool feederWaits() {
        return orvane::test::waitUntil([&] { return clock.sleepers() >= 1; });
    }
    std::int64_t atMs(std::int64_t ms) const { return kStart + ms * 1'000'000; }

    orvane::platform::ManualClock clock{kStart, false};
    HookClock hooks{clock};
    orvane::platform::ScopedClockOverride useClock{hooks};
};

TEST_F(HeldClockFeeder, WaveDataWakesTheWaitingFeeder) {
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Wave), 0);
    startFeeder(15000);
    ASSERT_TRUE(feederWaits());
    // 600 samples at 30 kpps: the second push completes one slice of 451.
    push(300, 10000, 0);
    push(300, 10000, 300);
    ASSERT_TRUE(target->waitForContinuousPoints(451, std::chrono::seconds(5)));
    const auto chunks = target->chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].atNs, kStart);
    EXPECT_FLOAT_EQ(chunks[0].chunk.points.back().x, xOf(450));
    EXPECT_EQ(clock.nowNs(), kStart);
}

TEST_F(HeldClockFeeder, EachFrameGoesOutOnceAtArrivalAndACloseEndsTheRepeats) {
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Frame), 0);
    startFeeder();
    ASSERT_TRUE(feederWaits());
    push(3000, 30000, 100);  // one 30 ms frame
    ASSERT_TRUE(target->waitForReplaces(1, std::chrono::seconds(5)));
    // Its duration passes: the target repeats it, the feeder only waits.
    clock.advanceMs(30);
    ASSERT_TRUE(feederWaits());
    clock.advanceMs(10);
    ASSERT_TRUE(feederWaits());
    push(1500, 15000, 7000);  // a 15 ms frame goes out at once
    ASSERT_TRUE(target->waitForReplaces(2, std::chrono::seconds(5)));
    clock.advanceMs(30);
    ASSERT_TRUE(feederWaits());

    struct Expected {
        std::int64_t atMs;
        std::uint16_t firstX;
    };
    const Expected expected[] = {{0, 100}, {40, 7000}};
    const auto frames = target->replacedFrames();
    ASSERT_EQ(frames.size(), std::size(expected));
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(frames[k].atNs, atMs(expected[k].atMs));
        ASSERT_FALSE(frames[k].frame.slices.empty());
        EXPECT_FLOAT_EQ(frames[k].frame.slices[0].points[0].x, xOf(expected[k].firstX));
        EXPECT_TRUE(frames[k].frame.clearPrefetch);
        EXPECT_TRUE(frames[k].frame.repeat);
    }

    // The close wakes the feeder too: it ends the repeats, and sends nothing.
    output.close(&env);
    ASSERT_TRUE(orvane::test::waitUntil([&] { return target->repeatsEnded.load() == 1; }));
    ASSERT_TRUE(feederWaits());
    EXPECT_EQ(target->continuousChunks(), 0u);
    EXPECT_EQ(target->replaceCount(), 2u);
}

// A close right behind a frame finds that frame still queued whole in the
// target. Nothing of it goes out again: a copy would be cut at its head by
// the target's limits and draw only its end.
TEST_F(HeldClockFeeder, ACloseRightAfterALongFrameSendsNoCopy) {
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Frame), 0);
    startFeeder();
    ASSERT_TRUE(feederWaits());
    push(2001, 66666, 100);
    ASSERT_TRUE(target->waitForReplaces(1, std::chrono::seconds(5)));
    target->rate = 30000;
    target->holding = 1800;
    output.close(&env);
    ASSERT_TRUE(orvane::test::waitUntil([&] { return target->repeatsEnded.load() == 1; }));
    target->holding = 300;
    clock.advanceMs(50);
    ASSERT_TRUE(feederWaits());
    clock.advanceMs(500);
    ASSERT_TRUE(feederWaits());
    EXPECT_EQ(target->continuousChunks(), 0u);
    EXPECT_EQ(target->replaceCount(), 1u);
}

// A frame marked "once" is scanned once: it is not repeated when its
// duration has passed, and the next frame takes over as usual. Frames carry
// the rate of the intervals after their start point.
TEST_F(HeldClockFeeder, OnceFrameIsNotRepeated) {
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Frame), 0);
    startFeeder();
    ASSERT_TRUE(feederWaits());
    push(3000, 30000, 100, kChunkFlagOnce);  // 2999 intervals in 30 ms
    ASSERT_TRUE(target->waitForReplaces(1, std::chrono::seconds(5)));
    for (int k = 0; k < 3; ++k) {
        clock.advanceMs(30);
        ASSERT_TRUE(feederWaits());
    }
    push(2001, 66666, 7000);  // 2000 intervals in 66.666 ms
    ASSERT_TRUE(target->waitForReplaces(2, std::chrono::seconds(5)));
    clock.advanceMs(67);
    ASSERT_TRUE(feederWaits());

    const auto frames = target->replacedFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FLOAT_EQ(frames[0].frame.slices[0].points[0].x, xOf(100));
    EXPECT_EQ(frames[0].frame.pointRate, 99967u);
    EXPECT_FALSE(frames[0].frame.repeat);
    EXPECT_FLOAT_EQ(frames[1].frame.slices[0].points[0].x, xOf(7000));
    EXPECT_EQ(frames[1].atNs, atMs(90));
    EXPECT_TRUE(frames[1].frame.clearPrefetch);
    // A real change of rate, settled by one whole frame.
    EXPECT_EQ(frames[1].frame.pointRate, 30000u);
    EXPECT_TRUE(frames[1].frame.repeat);  // the unmarked frame repeats
}

// A frame of a few microseconds is handed over once like any other: the
// feeder then waits, it does not resubmit it without pause.
TEST_F(HeldClockFeeder, TinyFrameIsHandedOverOnceAndTheFeederWaits) {
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Frame), 0);
    startFeeder();
    ASSERT_TRUE(feederWaits());
    const int idle = hooks.sleeps();
    push(3, 30, 100);  // a 30 us frame
    ASSERT_TRUE(target->waitForReplaces(1, std::chrono::seconds(5)));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return hooks.sleeps() > idle; }));
    clock.advanceMs(5);
    ASSERT_TRUE(feederWaits());
    EXPECT_EQ(target->replaceCount(), 1u);
    EXPECT_TRUE(target->replacedFrames()[0].frame.repeat);
}

TEST_F(HeldClockFeeder, DataPushedJustBeforeTheWaitIsTaken) {
    // The push lands on the feeder's last clock reading before it waits
    // (idle, or for a frame's repeat): after its look at the queue. A signal
    // cleared that late would lose it and, on this clock, wait for good.
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Frame), 0);
    push(100, 10000, 5);
    hooks.arm([&] { return target->handedOver.load() == 1; }, [&] { push(100, 10000, 900); });
    startFeeder();
    ASSERT_TRUE(target->waitForReplaces(2, std::chrono::seconds(5)));
    const auto frames = target->replacedFrames();
    EXPECT_FLOAT_EQ(frames[1].frame.slices[0].points[0].x, xOf(900));
    EXPECT_TRUE(frames[1].frame.clearPrefetch);
    EXPECT_EQ(frames[1].atNs, kStart);

    // Idle: a new feeder finds the queue empty and is about to wait.
    stopFeeder();
    output.close(&env);
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Wave), 0);
    // 600 samples at 30 kpps make one slice of 451.
    hooks.arm([] { return true; }, [&] { push(600, 20000, 0); });
    startFeeder();
    ASSERT_TRUE(target->waitForContinuousPoints(451, std::chrono::seconds(5)));
    EXPECT_EQ(target->chunks().back().atNs, kStart);
    EXPECT_EQ(clock.nowNs(), kStart);
}

TEST_F(HeldClockFeeder, StopEndsAWaitingFeeder) {
    struct Case {
        const char* name;
        bool frame;  // waiting after a frame, or idle
    };
    for (const Case c : {Case{"idle", false}, Case{"after a frame", true}}) {
        SCOPED_TRACE(c.name);
        ended = false;
        if (c.frame) {
            ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Frame), 0);
            push(100, 10000, 5);
        }
        startFeeder();
        if (c.frame) {
            ASSERT_TRUE(target->waitForReplaces(1, std::chrono::seconds(5)));
        }
        ASSERT_TRUE(feederWaits());
        running = false;
        adapter->wakeSignal().raise();
        EXPECT_TRUE(orvane::test::waitUntil([&] { return ended.load(); }));
        EXPECT_EQ(clock.nowNs(), kStart);
        stopFeeder();
    }
}

}  // namespace

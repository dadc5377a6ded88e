// The feeder of one service on a clock that jumps to every sleep's deadline:
// frame repetition is checked on exact simulated times.

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.hpp"
#include "test_support/idn/recording_target_sink.hpp"
#include "test_support/wait.hpp"
#include "virtual_controller/idn/idn_transport_adapter.hpp"
#include "virtual_controller/idn_server/lapro_output.hpp"

namespace {

using namespace orvane_link::virtual_controller;
using orvane::test::RecordingTargetSink;

class QuietEnvironment : public ODFEnvironment {
public:
    void writeLog(int, std::string_view) override {}
};

// The producer side as the server drives it: an output over the adapter.
class FeederFixture : public ::testing::Test {
public:
    void stopFeeder() {
        running = false;
        wake.raise();
        if (feeder.joinable()) feeder.join();
    }

protected:
    FeederFixture()
        : target(std::make_shared<RecordingTargetSink>(TargetInfo{"t1", "Beam", "Test", 1000000})),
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
        feeder = std::thread([this, sliceUs] { runIdnFeeder(*adapter, *target, sliceUs, running, &wake); });
    }
    // `count` X16 Y16 samples with x = base + k.
    void push(std::size_t count, std::uint32_t durationUs, std::uint16_t base) {
        Taxi* taxi = env.taxiSource.allocTaxi(static_cast<std::uint16_t>(count * 4));
        for (std::size_t k = 0; k < count; ++k) {
            const auto x = static_cast<std::uint16_t>((base + k) ^ 0x8000);
            taxi->data[4 * k] = static_cast<std::uint8_t>(x >> 8);
            taxi->data[4 * k + 1] = static_cast<std::uint8_t>(x);
            taxi->data[4 * k + 2] = 0x80;
            taxi->data[4 * k + 3] = 0x00;
        }
        output.process(&env, ChunkInfo{decoder, durationUs, static_cast<std::uint32_t>(count), 0}, taxi);
    }

    QuietEnvironment env;
    std::shared_ptr<RecordingTargetSink> target;
    std::shared_ptr<IdnTransportAdapter> adapter;
    V1LaproGraphicOutput output;
    DecoderBase* decoder = nullptr;
    std::atomic<bool> running{false};
    orvane::platform::Interrupt wake;
    std::thread feeder;
};

float xOf(std::uint16_t u) { return 2.0f * (static_cast<float>(u) / 65535.0f) - 1.0f; }

TEST_F(FeederFixture, FrameIsReplacedAtOnceAndAgainEveryFrameDuration) {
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
    ASSERT_TRUE(target->waitForReplaces(4, std::chrono::seconds(5)));
    auto frames = target->replacedFrames();
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const auto& f = frames[k].frame;
        EXPECT_EQ(f.clearPrefetch, k == 0);
        ASSERT_EQ(f.slices.size(), 3u);
        for (const auto& s : f.slices) {
            EXPECT_EQ(s.points.size(), 3000u);
            EXPECT_EQ(s.durationUs, 10000u);
            EXPECT_EQ(s.pointRate, 300000u);
        }
        EXPECT_FLOAT_EQ(f.slices[0].points[0].x, xOf(100));
        if (k > 0) {
            EXPECT_EQ(frames[k].atNs - frames[k - 1].atNs, 30'000'000);
        }
    }

    // A newer frame replaces the held one, with the prefetch cleared again.
    const std::size_t before = target->replaceCount();
    push(500, 20000, 7000);
    ASSERT_TRUE(orvane::test::waitUntil([&] {
        for (const auto& f : target->replacedFrames())
            if (f.frame.clearPrefetch && f.frame.slices[0].points[0].x == xOf(7000)) return true;
        return false;
    }));
    frames = target->replacedFrames();
    std::size_t first = before;
    while (frames[first].frame.slices[0].points[0].x != xOf(7000)) ++first;
    ASSERT_TRUE(target->waitForReplaces(first + 3, std::chrono::seconds(5)));
    frames = target->replacedFrames();
    EXPECT_EQ(frames[first + 1].atNs - frames[first].atNs, 20'000'000);
    EXPECT_FALSE(frames[first + 1].frame.clearPrefetch);
    EXPECT_EQ(target->chunkCount(), 0u);

    // The client goes away: the output closes, the held frame goes out once
    // more as continuous chunks and then nothing is submitted.
    output.close(&env);
    ASSERT_TRUE(orvane::test::waitUntil([&] { return target->chunkCount() >= 1; }));
    const std::size_t replaces = target->replaceCount();
    const std::int64_t now = clock.nowNs();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return clock.nowNs() > now + 2'000'000'000LL; }));
    EXPECT_EQ(target->replaceCount(), replaces);
    EXPECT_EQ(target->chunkCount(), 1u);  // 500 samples fit one slice
    EXPECT_EQ(target->chunks()[0].chunk.points.size(), 500u);
}

TEST_F(FeederFixture, WaveSlicesAreSubmittedInOrder) {
    ASSERT_EQ(output.open(&env, STDLaproGraphicOutput::Wave), 0);
    startFeeder(15000);
    for (int c = 0; c < 10; ++c) push(300, 10000, static_cast<std::uint16_t>(c * 300));
    // 3000 samples at 30 kpps make six full slices of 451 and 294 pending.
    ASSERT_TRUE(target->waitForContinuousPoints(6 * 451, std::chrono::seconds(5)));
    const auto chunks = target->chunks();
    ASSERT_EQ(chunks.size(), 6u);
    std::uint16_t expect = 0;
    for (const auto& c : chunks) {
        EXPECT_EQ(c.chunk.durationUs, 15033u);
        EXPECT_EQ(c.chunk.pointRate, 30001u);
        for (const auto& p : c.chunk.points) ASSERT_FLOAT_EQ(p.x, xOf(expect++));
    }
    EXPECT_EQ(target->replaceCount(), 0u);
}

}  // namespace

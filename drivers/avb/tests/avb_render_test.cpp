// One audio interface's stream and its banks: opening at a rate, the render
// callback writing each bank's points into its own eight channels, and the
// bank map that never keeps a bank alive.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "drivers/avb/avb_device_runtime.hpp"
#include "test_support/avb/fake_audio_host.hpp"

using orvane::avb::AvbController;
using orvane::avb::AvbDeviceRuntime;
using orvane::core::LaserPoint;
using orvane::core::PointFillRequest;
using orvane::test::fakeAudioDevice;
using orvane::test::FakeAudioHost;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A bank whose point source repeats one point, with output on and no colour
// delay, past its start blanking.
std::shared_ptr<AvbController> bankWithPoint(const std::string& deviceId, std::uint32_t first, LaserPoint point) {
    auto bank = std::make_shared<AvbController>(deviceId + "::ch-" + std::to_string(first), deviceId, first, 8);
    bank->setScannerSyncEnabled(false);
    // The callback hands out needMax copies of its captured point, so the batch is as full as the
    // request allows and all frames of a render carry the same values.
    bank->setPointCallback([point](const PointFillRequest& request, ::orvane::core::PointBatch& out) {
        out.assign(request.needMax, point);
    });
    bank->setOutputEnabled(true);
    // The warm-up buffer uses the narrowest frame that holds the bank's channels: first = 8 needs
    // 16 channels, so 256 frames take 4096 floats. This render uses up the start blanking and
    // leaves streamPosition at 256, which is why later checks add their own frames to 256.
    std::vector<float> warm(256 * (first + 8));
    bank->render(warm.data(), 256, first + 8, 0);
    return bank;
}

// Copies count samples out of one frame of an interleaved buffer. The first one sits at frame *
// channels + first, so channel 8 of frame 2 in an 18-channel buffer is sample 44. Nothing is
// bounds-checked: the frame must lie inside the buffer and first + count must not exceed channels.
std::vector<float> channelsOf(const std::vector<float>& samples, std::uint32_t channels, std::uint32_t frame,
                              std::uint32_t first, std::uint32_t count) {
    const auto* at = samples.data() + static_cast<std::size_t>(frame) * channels + first;
    return std::vector<float>(at, at + count);
}

class DeviceRuntimeTest : public ::testing::Test {
protected:
    // Sixteen channels divide evenly into two banks of eight, while eighteen leave two channels
    // that belong to no bank.
    void SetUp() override {
        host_->setDevices({fakeAudioDevice("dev", "Desk", 16, 48000), fakeAudioDevice("wide", "Wide", 18, 48000)});
    }

    // Shared with the runtime under test, so the test can pump the stream, inject failures and
    // read the journal of the very host the runtime opened.
    std::shared_ptr<FakeAudioHost> host_ = std::make_shared<FakeAudioHost>();
};

TEST(AvbBankRender, SamplesAreScaledLimitedAndScrubbed) {
    struct Case {
        const char* name;
        LaserPoint point;
        bool halfXy;
        std::vector<float> expected;
    };
    // The first two values are limited to -1..1 and the other six to 0..1, so -3.0 in y becomes
    // -1.0 but -1.0 in the fifth value becomes 0. Halving touches only x and y and comes before
    // the limit: -1.6 gives -0.8, where limiting first would give -0.5, and 3.0 gives 1.5 and then
    // 1.0.
    const std::vector<Case> cases = {
        {"in range",
         {0.25f, -0.5f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
         false,
         {0.25f, -0.5f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},
        {"limits without half",
         {1.2f, -3.0f, 1.5f, 2.0f, -1.0f, 1.5f, 7.0f, -0.2f},
         false,
         {1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f}},
        {"half before limit", {1.0f, -1.6f, 1, 1, 1, 1, 0, 0}, true, {0.5f, -0.8f, 1, 1, 1, 1, 0, 0}},
        {"half of a far x is still limited", {3.0f, 0.0f, 0, 0, 0, 1, 0, 0}, true, {1.0f, 0.0f, 0, 0, 0, 1, 0, 0}},
        // The controller blanks a point whose x or y is not finite; what is
        // left non-finite in a colour becomes 0.
        {"infinite x", {kInf, 0.5f, 1, 1, 1, 1, 1, 1}, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"nan colour", {0.5f, 0.5f, kNaN, 1, 1, 1, 1, 1}, false, {0.5f, 0.5f, 0, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bank = bankWithPoint("dev", 0, c.point);
        bank->setHalfXy(c.halfXy);
        // -9 lies outside the range of any limited sample, so a sample the render skipped cannot
        // pass for output.
        std::vector<float> samples(4 * 8, -9.0f);
        bank->render(samples.data(), 4, 8, 0);
        // Exact comparison works because halving a float of this size loses no bits and the other
        // values are copied or limited.
        for (std::uint32_t f = 0; f < 4; ++f) EXPECT_EQ(channelsOf(samples, 8, f, 0, 8), c.expected);
        // The position counts frames, not visible points, so it advances by 4 in the blanked case
        // as well.
        EXPECT_EQ(bank->streamPosition(), 256u + 4u);
    }
}

TEST(AvbBankRender, WritesNothingWithoutASourceOrRoom) {
    // Built without bankWithPoint, so there is no callback and no warm-up; the render must leave
    // both the buffer and the position alone.
    AvbController silent("dev::ch-0", "dev", 0, 8);
    std::vector<float> samples(4 * 8, -9.0f);
    silent.render(samples.data(), 4, 8, 0);
    EXPECT_EQ(samples, std::vector<float>(4 * 8, -9.0f)) << "no point source";
    EXPECT_EQ(silent.streamPosition(), 0u);

    auto bank = bankWithPoint("dev", 8, LaserPoint{0.5f, 0.5f, 1, 1, 1, 1, 1, 1});
    // The bank covers channels 8 to 15 and needs frames of at least 16. With 12 it must not write
    // the four that would fit, since half a bank is not a usable output.
    std::vector<float> narrow(4 * 12, -9.0f);
    bank->render(narrow.data(), 4, 12, 0);
    EXPECT_EQ(narrow, std::vector<float>(4 * 12, -9.0f)) << "channels 8-15 do not fit 12";
    // A null buffer, zero frames and zero channels each end the render early. The position still
    // shows the 256 warm-up frames, so none of these calls, nor the narrow one, consumed points.
    bank->render(nullptr, 4, 16, 0);
    bank->render(narrow.data(), 0, 16, 0);
    bank->render(narrow.data(), 4, 0, 0);
    EXPECT_EQ(bank->streamPosition(), 256u);
}

TEST_F(DeviceRuntimeTest, EachBankFillsItsOwnChannelsAndTheRestStaysSilent) {
    AvbDeviceRuntime runtime(host_, fakeAudioDevice("wide", "Wide", 18, 48000));
    const LaserPoint p1{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    const LaserPoint p2{-0.1f, -0.2f, 1, 1, 1, 1, 0, 0};
    auto bank1 = bankWithPoint("wide", 0, p1);
    ASSERT_TRUE(runtime.open(48000));
    runtime.attach(0, bank1);

    auto samples = host_->pump("wide", 32);
    ASSERT_EQ(samples.size(), 32u * 18u);
    for (std::uint32_t f = 0; f < 32; ++f) {
        EXPECT_EQ(channelsOf(samples, 18, f, 0, 8),
                  (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}));
        // Ten channels are checked at once: the eight of the unattached bank and the two left
        // over.
        EXPECT_EQ(channelsOf(samples, 18, f, 8, 10), std::vector<float>(10, 0.0f)) << "no second bank yet";
    }

    auto bank2 = bankWithPoint("wide", 8, p2);
    // Attaching to a stream that is already running must take effect at the next callback, without
    // a reopen.
    runtime.attach(8, bank2);
    samples = host_->pump("wide", 32, 5'000'000);
    for (std::uint32_t f = 0; f < 32; ++f) {
        EXPECT_EQ(channelsOf(samples, 18, f, 8, 8), (std::vector<float>{-0.1f, -0.2f, 1, 1, 1, 1, 0, 0}));
        EXPECT_EQ(channelsOf(samples, 18, f, 16, 2), (std::vector<float>{0.0f, 0.0f})) << "leftover channels";
    }
    // The first bank played in both pumps, 32 + 32 frames after its warm-up; the second joined in
    // between and played 32.
    EXPECT_EQ(bank1->streamPosition(), 256u + 64u);
    EXPECT_EQ(bank2->streamPosition(), 256u + 32u);

    // A bank too wide for what the stream delivers stays silent; the others play.
    std::vector<float> narrow(8 * 12, -9.0f);
    ASSERT_TRUE(host_->pumpInto("wide", narrow.data(), 8, 12));
    EXPECT_EQ(channelsOf(narrow, 12, 7, 0, 2), (std::vector<float>{0.1f, 0.2f}));
    // The second bank refuses a 12-channel frame and writes nothing, so the zeros in channels 8 to
    // 11 show that the runtime itself clears the -9 fill.
    EXPECT_EQ(channelsOf(narrow, 12, 7, 8, 4), std::vector<float>(4, 0.0f));
}

TEST_F(DeviceRuntimeTest, OpenKeepsAStreamAtItsRateAndReopensAtAnother) {
    AvbDeviceRuntime runtime(host_, fakeAudioDevice("dev", "Desk", 16, 48000));
    auto bank = std::make_shared<AvbController>("dev::ch-0", "dev", 0, 8);
    // Attached before the stream exists, so the later open has to find the bank in the map and
    // pass it the connection and the rate.
    runtime.attach(0, bank);
    EXPECT_FALSE(bank->isConnected()) << "attached to a closed runtime";
    EXPECT_FALSE(runtime.open(0));

    ASSERT_TRUE(runtime.open(48000));
    EXPECT_TRUE(bank->isConnected());
    EXPECT_EQ(bank->pointRate(), 48000u);
    ASSERT_TRUE(runtime.open(48000));
    EXPECT_EQ(host_->opens("dev"), 1) << "same rate: the stream keeps running";

    // The host will be asked for 96000 but report 44100, which separates the requested rate from
    // the one the stream runs at.
    host_->setReportedRate("dev", 44100);
    ASSERT_TRUE(runtime.open(96000));
    // The second open at 48000 left no entry. For the new rate the old stream is stopped before
    // the next one is opened, so two streams never overlap on the device.
    EXPECT_EQ(host_->journal(),
              (std::vector<std::string>{"open dev 48000", "start dev", "stop dev", "open dev 96000", "start dev"}));
    EXPECT_EQ(runtime.currentRate(), 44100u) << "the stream's own rate wins";
    EXPECT_EQ(bank->pointRate(), 44100u);
    bank->setPointRate(30000);
    EXPECT_EQ(bank->pointRate(), 44100u) << "a link target cannot change a bank's rate";

    // The two failure points are tried in turn: first start fails after a successful open, then
    // open itself fails on a runtime that is already closed.
    host_->setStartFails("dev", true);
    EXPECT_FALSE(runtime.open(48000));
    EXPECT_FALSE(runtime.isOpen()) << "a failed reopen leaves the runtime closed";
    EXPECT_FALSE(bank->isConnected());
    host_->setStartFails("dev", false);
    host_->setOpenFails("dev", true);
    EXPECT_FALSE(runtime.open(48000));
    host_->setOpenFails("dev", false);

    // Neither failure may leave state behind that blocks a later open, and the bank attached at
    // the beginning is still in the map.
    ASSERT_TRUE(runtime.open(48000));
    EXPECT_TRUE(bank->isConnected());
    runtime.close();
    EXPECT_FALSE(bank->isConnected());
    EXPECT_FALSE(host_->running("dev"));
    EXPECT_TRUE(host_->pump("dev", 4).empty()) << "no callback after stop";
}

TEST_F(DeviceRuntimeTest, TheMapForgetsBanksTheirOwnersReleased) {
    AvbDeviceRuntime runtime(host_, fakeAudioDevice("dev", "Desk", 16, 48000));
    ASSERT_TRUE(runtime.open(48000));
    auto kept = bankWithPoint("dev", 0, LaserPoint{0.5f, 0, 0, 0, 0, 1, 0, 0});
    auto dropped = bankWithPoint("dev", 8, LaserPoint{0.5f, 0, 0, 0, 0, 1, 0, 0});
    runtime.attach(0, kept);
    runtime.attach(8, dropped);
    // The weak pointer watches the bank without owning it, so it expires on reset only if the
    // runtime took no strong reference.
    std::weak_ptr<AvbController> watch = dropped;
    dropped.reset();
    EXPECT_TRUE(watch.expired()) << "the runtime holds banks weakly";
    // The callback meets a map entry whose bank is gone and must leave its channels silent.
    const auto samples = host_->pump("dev", 2);
    EXPECT_EQ(channelsOf(samples, 16, 1, 8, 8), std::vector<float>(8, 0.0f));
    EXPECT_TRUE(runtime.hasLiveBanks());

    // Detaching disconnects the bank although the test still owns it; a bank's lifetime and its
    // place in the stream are separate.
    runtime.detach(0);
    EXPECT_FALSE(kept->isConnected());
    EXPECT_FALSE(runtime.hasLiveBanks());
    runtime.attach(0, nullptr);
    EXPECT_FALSE(runtime.hasLiveBanks());
}

TEST(AvbBankRun, AStartedWorkerIdlesUntilStopped) {
    AvbController bank("dev::ch-0", "dev", 0, 8);
    // The bank has no stream and no point source, so the worker has nothing to do and must still
    // react to the stop.
    bank.startThread();
    EXPECT_TRUE(bank.stopThread());
}

}  // namespace

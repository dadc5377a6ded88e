// A frame device with long frames, fed counted frames through the link
// target, as the link runs it (the core at latency 0, frames held 2 s): a
// Helios at 1000 points/s with a sender's 400-point frames, 400 ms each.
// The emulated Helios plays each frame at its rate on the clock seam and is
// ready for the next once the one before started, so the driver asks once
// per frame, 400 ms apart: that is play, not absence.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/laser_controller.hpp"
#include "drivers/helios/helios_controller.hpp"
#include "link/link_options.hpp"
#include "link/orvane_target.hpp"
#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/usb/fake_usb.hpp"
#include "test_support/wait.hpp"

namespace {

using orvane::core::LaserPoint;
using orvane::test::FakeHeliosDevice;

constexpr std::uint32_t kRate = 1000;
constexpr std::size_t kFramePoints = 400;  // 400 ms at the rate
constexpr std::int64_t kMs = 1'000'000;

// Frame k: a short line drawn left to right, its intensity the frame's tag
// (start blanking darkens colours, not intensity). Start and end lie within
// the scheduler's travel distance, so frames follow each other directly.
orvane_link::virtual_controller::FrameSubmission frameTagged(int k) {
    orvane_link::virtual_controller::PointChunk chunk;
    for (std::size_t n = 0; n < kFramePoints; ++n) {
        const float x = -0.05f + 0.1f * static_cast<float>(n) / static_cast<float>(kFramePoints - 1);
        chunk.points.push_back(LaserPoint{x, 0.2f, 1.0f, 0.0f, 0.0f, static_cast<float>(100 + k) / 255.0f, 0, 0});
    }
    chunk.durationUs = static_cast<std::uint32_t>(kFramePoints * 1'000'000 / kRate);
    chunk.pointRate = kRate;
    orvane_link::virtual_controller::FrameSubmission frame;
    frame.slices.push_back(std::move(chunk));
    frame.pointRate = kRate;
    return frame;
}

struct DevicePoint {
    unsigned x12;
    int tag;  // 0: no frame's point (travel, blank)
};

std::vector<DevicePoint> decode(const FakeHeliosDevice::Frame& frame) {
    std::vector<DevicePoint> points;
    for (std::size_t k = 0; k + 7 <= frame.bytes.size() - 5; k += 7) {
        const auto* p = &frame.bytes[k];
        const unsigned x12 = (static_cast<unsigned>(p[0]) << 4) | (p[1] >> 4);
        points.push_back({x12, p[6] >= 100 ? p[6] - 100 : 0});
    }
    return points;
}

TEST(TargetFrameDevice, AHeliosWith400MsFramesAtALowRateDrawsEveryFrameWhole) {
    orvane::test::LogCapture logs;
    orvane::platform::ManualClock clock(1'000'000'000'000LL, /*autoAdvance=*/true);  // through the open's waits
    orvane::platform::ScopedClockOverride useClock(clock);
    const orvane::core::ScopedControllerTiming timing(0, 2000);  // as a link start sets them
    auto usbContext = std::make_shared<orvane::test::FakeUsbContext>();
    auto device = std::make_shared<FakeHeliosDevice>();
    device->setTopology(1, 5, {1, 1});
    device->setAlwaysReady(false);
    usbContext->add(device);
    auto controller = orvane::helios::HeliosController::create(usbContext, std::make_shared<std::mutex>(), "1-1");
    ASSERT_TRUE(controller);
    const orvane::core::ControllerInfo info("Helios", "helios-1", "Helios", 65535);
    auto target = orvane_link::makeOrvaneTarget(controller, info, orvane_link::LinkOptions{}, nullptr);
    ASSERT_TRUE(target);

    // The sender draws a frame every 400 ms, halfway between the device's
    // requests, so that each is queued before the device asks for it.
    constexpr int kFrames = 6;
    ASSERT_TRUE(target->submitFrame(frameTagged(1)).accepted);
    clock.setAutoAdvance(false);
    controller->startThread();
    const std::int64_t start = clock.nowNs();
    int sent = 1;
    for (std::int64_t t = 0; t <= (kFrames + 1) * 400; ++t) {
        if (sent < kFrames && t == sent * 400 - 200) {
            ++sent;
            ASSERT_TRUE(target->submitFrame(frameTagged(sent)).accepted) << "frame " << sent;
        }
        // Time moves only while the driver waits on it.
        ASSERT_TRUE(orvane::test::waitUntil([&] { return clock.allSleepersWaiting(); })) << "at " << t << " ms";
        clock.setNowNs(start + (t + 1) * kMs);
    }
    clock.setAutoAdvance(true);  // through the close's waits
    controller->stopThread();
    target.reset();
    controller.reset();

    // Every frame, each time the device drew it, whole and in order; none
    // left out, none cut short or split over two device frames.
    std::vector<int> drawn;
    for (const auto& frame : device->frames()) {
        const auto points = decode(frame);
        int tag = 0;
        std::size_t run = 0;
        unsigned lastX = 0;
        for (const auto& p : points) {
            if (p.tag == 0) continue;
            if (p.tag != tag) {
                EXPECT_TRUE(tag == 0 || run == kFramePoints) << "frame " << tag << " cut after " << run << " points";
                tag = p.tag;
                run = 0;
                drawn.push_back(tag);
            } else {
                EXPECT_GE(p.x12, lastX) << "frame " << tag << " out of order";
            }
            lastX = p.x12;
            ++run;
        }
        EXPECT_TRUE(tag == 0 || run == kFramePoints) << "frame " << tag << " cut after " << run << " points";
    }
    std::vector<int> distinct;
    for (const int tag : drawn)
        if (distinct.empty() || distinct.back() != tag) distinct.push_back(tag);
    std::vector<int> expected;
    for (int k = 1; k <= kFrames; ++k) expected.push_back(k);
    EXPECT_EQ(distinct, expected) << "frames drawn, in order";
    // Asked once per frame, the unit was never taken for one that went away.
    EXPECT_EQ(logs.count("took no points for a while"), 0u);
}

}  // namespace

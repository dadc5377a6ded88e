// IdnController against a scripted device layer and a scripted ping, on the
// test clock: frame sizes, the device loop's status and write handling, the
// health worker's events, and rate changes while the worker streams.

#include "drivers/idn/idn_controller.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "drivers/helios_common/helios_points.hpp"
#include "drivers/idn/tests/scripted_helios_dac.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/wait.hpp"

namespace orvane::idn {
namespace {

using test::ScriptedHeliosDac;
using Device = ScriptedHeliosDac::Device;

// The counter lives in the callback, so successive requests continue one ramp with a period of
// 1000 points, and each new callback starts again at 0. Every request is filled to needMax.
core::PointCallback rampCallback() {
    return [n = 0](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) mutable {
        for (std::uint64_t k = 0; k < request.needMax; ++k, ++n) {
            const float v = static_cast<float>(n % 1000) / 500.0f - 1.0f;
            out.push_back({v, -v, 1.0f, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f});
        }
    };
}

TEST(IdnControllerFrames, TenMillisecondsPerFrame) {
    auto dac = std::make_shared<ScriptedHeliosDac>();
    IdnController controller(dac, 0, {});
    EXPECT_EQ(controller.framePoints(), 300u);  // the default 30000 pps
    EXPECT_EQ(controller.bufferCapacity(), 300);
    // 10 ms of 44100 points per second are 441. At 1000 the same rule would give 10, but 20 is the
    // least, also for rate 0; at 500000 it would give 5000, but 4095 is the most.
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {{30000, 300},   {1000, 20},   {0, 20},
                                                             {500000, 4095}, {44100, 441}, {100000, 1000}};
    for (const auto& [rate, points] : cases) {
        controller.setPointRate(rate);
        EXPECT_EQ(controller.framePoints(), points) << rate;
        EXPECT_EQ(controller.bufferCapacity(), static_cast<int>(points)) << rate;
    }
}

TEST(IdnControllerTarget, EmptyHostOrPortClearsIt) {
    auto dac = std::make_shared<ScriptedHeliosDac>();
    IdnController withTarget(dac, 0, {"10.0.0.7", 7255});
    EXPECT_EQ(withTarget.target(), (IdnTarget{"10.0.0.7", 7255}));
    // A controller built with a target counts as seen from the start; the one built without,
    // below, stays at 0.
    EXPECT_NE(withTarget.lastSeen(), 0);
    withTarget.setTarget({"", 7255});
    EXPECT_FALSE(withTarget.target());
    withTarget.setTarget({"10.0.0.8", 0});
    EXPECT_FALSE(withTarget.target());
    IdnController without(dac, 0, {});
    EXPECT_EQ(without.lastSeen(), 0);
}

// The device loop on simulated time: every clock wait of the worker jumps.
class IdnControllerLoop : public ::testing::Test {
protected:
    void SetUp() override { useClock.emplace(clock); }
    // The worker is stopped and the controller destroyed while the test clock is still installed,
    // so nothing of the controller is left running when the override goes.
    void TearDown() override {
        clock.setAutoAdvance(false);
        if (controller) controller->stopThread();
        controller.reset();
        useClock.reset();
    }
    // Devices, callback and output are in place before the thread starts, so its first status poll
    // already meets the scripted state.
    void start(std::vector<Device> devices, int index = 0) {
        dac->setDevices(std::move(devices));
        controller = std::make_unique<IdnController>(dac, index, IdnTarget{});
        controller->setPointCallback(rampCallback());
        controller->setOutputEnabled(true);
        controller->startThread();
    }
    // Failed writes count too, and more than `count` may have been made when this returns.
    bool waitForWrites(std::size_t count) {
        return orvane::test::waitUntil([&] { return dac->writeCount() >= count; });
    }

    orvane::test::LogCapture logs;
    platform::ManualClock clock{1'000'000'000'000LL, /*autoAdvance*/ true};
    std::optional<platform::ScopedClockOverride> useClock;
    std::shared_ptr<ScriptedHeliosDac> dac = std::make_shared<ScriptedHeliosDac>();
    std::unique_ptr<IdnController> controller;
};

TEST_F(IdnControllerLoop, WritesOneFrameOfConvertedPointsPerReadyStatus) {
    // A status of 1 means ready. The script holds three of them and then falls back to 0, so there
    // are exactly three writes.
    start({{.status = 0, .statusScript = {1, 0, 0, 1, 1}}});
    ASSERT_TRUE(waitForWrites(3));
    // The write is recorded before the controller adds its points to the total, so the total needs
    // a wait of its own.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->pointsSent() == 900; }));
    EXPECT_TRUE(controller->isConnected());
    EXPECT_EQ(controller->healthStatus(), core::EventSeverity::None);
    const auto writes = dac->writes();
    ASSERT_EQ(writes.size(), 3u);
    core::PointBatch expected;
    auto ramp = rampCallback();
    // One request for 900 points yields the same ramp as the worker's three requests for 300.
    ramp({0, 900}, expected);
    for (std::size_t w = 0; w < writes.size(); ++w) {
        EXPECT_EQ(writes[w].device, 0u);
        EXPECT_EQ(writes[w].pps, 30000u);
        EXPECT_EQ(writes[w].flags, 2u);
        ASSERT_EQ(writes[w].count, 300u);
        // Positions go through unchanged; the first 30 points are start-blanked.
        for (std::size_t k = 0; k < 300; ++k) {
            // Converted one at a time, so frame w, point k is compared with ramp point w * 300 +
            // k. Colours are left out because the blanking changes them.
            std::vector<helios::HeliosFramePoint> one;
            helios::convertToHeliosPoints(std::span(&expected[w * 300 + k], 1), one);
            EXPECT_EQ(writes[w].points[k].x, one[0].x);
            EXPECT_EQ(writes[w].points[k].y, one[0].y);
        }
    }
    // Point 29 is the last of the 30 blanked ones; by the end of the frame red is at full scale.
    EXPECT_EQ(writes[0].points[29].r, 0);
    EXPECT_EQ(writes[0].points[299].r, 65535);
    EXPECT_TRUE(controller->latencyStats());
}

TEST_F(IdnControllerLoop, StatusErrorsInTheGracePeriodAreQuiet) {
    // 2 ms per failed status: 125 failures fill the 250 ms grace period.
    Device device{.status = 0};
    device.statusScript.assign(125, -1003);
    device.statusScript.push_back(1);
    // Only these three, after the first frame, may be counted: two status errors and one timeout.
    // The 125 before it must leave no event.
    device.statusScript.insert(device.statusScript.end(), {-1003, -1003, kHeliosErrorTimeout});
    start({device});
    ASSERT_TRUE(waitForWrites(1));
    // The timeout is the last entry of the script, so once it is counted both status errors have
    // been handled as well.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->eventCount("usb.timeout") == 1; }));
    EXPECT_EQ(controller->eventCount("usb.status_error"), 2u);
    const auto errors = logs.errorLines();
    // Three failures in a row give a single line, the one for the first.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "[IdnController] status error index 0 code -1003 reason device_result_unexpected consecutive 1");
}

TEST_F(IdnControllerLoop, WriteFailuresAreThinnedInTheLogButEachRaisesAWarning) {
    Device device{.status = 0};
    // One ready status for each write: 25 failed sends, one timeout and one success.
    device.statusScript.assign(27, 1);
    device.writeScript.assign(25, kHeliosErrorSendFailed);
    device.writeScript.push_back(kHeliosErrorTimeout);
    start({device});
    ASSERT_TRUE(waitForWrites(27));
    // Only the last write succeeds, so the 26 failed frames must add nothing to the total.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->pointsSent() == 300; }));
    EXPECT_EQ(controller->eventCount("usb.transfer_failed"), 25u);
    EXPECT_EQ(controller->eventCount("usb.timeout"), 1u);
    std::vector<std::string> writeLines;
    for (const auto& line : logs.errorLines()) {
        if (line.starts_with("[IdnController] WriteFrameExtended failed")) writeLines.push_back(line);
    }
    // Of 26 failures in a row, the first and the 25th are logged; the timeout that comes 26th
    // raises its event without a line.
    ASSERT_EQ(writeLines.size(), 2u);
    EXPECT_EQ(writeLines[0],
              "[IdnController] WriteFrameExtended failed index 0 code -1002 reason send_control_failed consecutive 1 "
              "point_count 300 pps 30000");
    EXPECT_NE(writeLines[1].find("consecutive 25 "), std::string::npos);
    EXPECT_TRUE(controller->isConnected());  // write failures do not close the device
}

TEST_F(IdnControllerLoop, ADeviceThatClosesIsALostConnection) {
    // Never ready, so the device is connected without being written to.
    start({{.status = 0}});
    ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->healthStatus() == core::EventSeverity::None; }));
    dac->edit([](auto& devices) { devices[0].closed = true; });
    // The worker counts the event before it marks itself disconnected: wait for both.
    ASSERT_TRUE(orvane::test::waitUntil([&] {
        return controller->eventCount("usb.connection_lost") == 1 &&
               controller->healthStatus() == core::EventSeverity::Error;
    }));
    EXPECT_FALSE(controller->isConnected());
    // Reopened: connected again, without a second loss event.
    dac->edit([](auto& devices) { devices[0].closed = false; });
    // The loop keeps polling a closed device, so it finds the reopened one without a restart.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->isConnected(); }));
    EXPECT_EQ(controller->eventCount("usb.connection_lost"), 1u);
}

TEST_F(IdnControllerLoop, ANewDeviceIndexRestartsTheCounters) {
    // Device 0 takes a single frame and device 1 is not ready yet, so no write can disturb the
    // checks around the index change.
    start({{.status = 0, .statusScript = {1}}, {.status = 0}});
    ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->pointsSent() == 300; }));
    controller->setDeviceIndex(0);  // unchanged: nothing happens
    EXPECT_EQ(controller->deviceIndex(), 0);
    EXPECT_TRUE(controller->estimateBufferFill());  // the fill reported by the write
    controller->setDeviceIndex(1);
    EXPECT_EQ(controller->deviceIndex(), 1);
    // Must be checked before device 1 turns ready, since its first write would report a fill
    // again.
    EXPECT_FALSE(controller->estimateBufferFill());  // frame accounting restarted
    dac->edit([](auto& devices) { devices[1].statusScript = {1}; });
    ASSERT_TRUE(waitForWrites(2));
    EXPECT_EQ(dac->writes()[1].device, 1u);
}

TEST_F(IdnControllerLoop, RateChangesFromAnotherThreadWhileStreaming) {
    // The device is always ready and the clock jumps, so the number of writes is open-ended. The
    // test needs their counts, not their points.
    dac->setKeepPoints(false);
    start({{.status = 1}});
    const std::uint32_t rates[] = {30000, 1000, 500000, 44100, 12000};
    std::set<unsigned> sizes;
    // The frame sizes allowed; a count outside this set would belong to none of the rates.
    for (auto r : rates) sizes.insert(static_cast<unsigned>(helios::framePointsForRate(r)));
    std::thread host([&] {
        // The last pass has k = 399, and 399 % 5 = 4 picks 12000, the rate the final check relies
        // on.
        for (int k = 0; k < 400; ++k) controller->setPointRate(rates[k % 5]);
    });
    host.join();
    // The first further write may have been prepared under an earlier rate; the second one comes
    // after the last change.
    ASSERT_TRUE(waitForWrites(dac->writeCount() + 2));
    // The worker must be at rest before the writes are read, or back() could change between the
    // checks.
    clock.setAutoAdvance(false);
    controller->stopThread();
    for (const auto& write : dac->writes()) EXPECT_TRUE(sizes.contains(write.count)) << write.count;
    EXPECT_EQ(dac->writes().back().count, helios::framePointsForRate(12000));
}

// The health worker on a paused test clock, with a scripted ping.
class IdnControllerHealth : public ::testing::Test {
protected:
    void SetUp() override { useClock.emplace(clock); }
    // The scripted ping uses the mutex, script and sequences, which are declared after the
    // controller and so destroyed before it. The worker therefore has to end here, not in the
    // destructor.
    void TearDown() override {
        if (controller) controller->stopHealthWorker();
        controller.reset();
        useClock.reset();
    }
    void start(IdnTarget target) {
        controller = std::make_unique<IdnController>(dac, 0, std::move(target),
                                                     [this](const IdnTarget&, std::uint16_t sequence) {
                                                         std::lock_guard lock(mutex);
                                                         // Recorded before the outcome is chosen, so pings
                                                         // that time out or throw are counted as well.
                                                         sequences.push_back(sequence);
                                                         // A used-up script means silence, which the stale
                                                         // test relies on for all of its pings.
                                                         if (script.empty()) return PingResult{PingOutcome::Timeout};
                                                         const auto next = script.front();
                                                         script.pop_front();
                                                         // In the script this outcome stands for a ping that
                                                         // throws; it is never returned.
                                                         if (next == PingOutcome::WaitFailed) {
                                                             throw std::runtime_error("boom");
                                                         }
                                                         return PingResult{next, 100};
                                                     });
        controller->startHealthWorker();
    }
    std::size_t pings() {
        std::lock_guard lock(mutex);
        return sequences.size();
    }
    // Waits until ping `count` was made and the worker sleeps again.
    bool waitForPing(std::size_t count) {
        // The ping is recorded while it still runs, so the count alone would come before its
        // events. Once the worker sleeps again they are complete. An extra ping makes the equality
        // fail.
        return orvane::test::waitUntil([&] { return pings() == count && clock.sleepers() > 0; });
    }

    platform::ManualClock clock;
    std::optional<platform::ScopedClockOverride> useClock;
    std::shared_ptr<ScriptedHeliosDac> dac = std::make_shared<ScriptedHeliosDac>();
    std::unique_ptr<IdnController> controller;
    std::mutex mutex;
    std::deque<PingOutcome> script;
    std::vector<std::uint16_t> sequences;
};

TEST_F(IdnControllerHealth, PingEventsStartAtTheThirdFailure) {
    using O = PingOutcome;
    // Pings 2 and 3 fail silently, and pings 4 to 6 each raise the event of their own kind. The
    // answer to ping 7 restarts the count, so 8 and 9 are silent and 10 raises the second timeout.
    script = {O::Answered,   O::Timeout,  O::Timeout, O::Timeout, O::ReceiveFailed,
              O::SendFailed, O::Answered, O::Timeout, O::Timeout, O::Timeout};
    // `count` is the total for `code` so far, not the increase by this ping.
    struct Step {
        const char* code;
        std::uint64_t count;
    };
    // Events after each ping, in order.
    const Step after[] = {{"idn.ping_timeout", 0}, {"idn.ping_timeout", 0},        {"idn.ping_timeout", 0},
                          {"idn.ping_timeout", 1}, {"idn.ping_protocol_error", 1}, {"idn.ping_failed", 1},
                          {"idn.ping_timeout", 1}, {"idn.ping_timeout", 1},        {"idn.ping_timeout", 1},
                          {"idn.ping_timeout", 2}};
    start({"10.0.0.7", 7255});
    for (std::size_t k = 0; k < std::size(after); ++k) {
        ASSERT_TRUE(waitForPing(k + 1)) << k;
        EXPECT_EQ(controller->eventCount(after[k].code), after[k].count) << "after ping " << k + 1;
        clock.advanceMs(2000);
    }
    EXPECT_EQ(controller->eventCount("idn.discovery_stale"), 0u);
    EXPECT_TRUE(controller->everAnswered());
    std::lock_guard lock(mutex);
    // The last pass of the loop advances the clock once more, so an eleventh ping may already be
    // there.
    ASSERT_GE(sequences.size(), 10u);
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(sequences[k], k + 1);
}

TEST_F(IdnControllerHealth, ANeverAnsweringControllerIsStaleAfter75SecondsUnseen) {
    start({"10.0.0.7", 7255});
    // Pings every 2 s from the moment discovery saw it: 38 pings reach 74 s.
    for (std::size_t k = 1; k <= 38; ++k) {
        ASSERT_TRUE(waitForPing(k));
        clock.advanceMs(2000);
    }
    // Ping 1 is at 0 s, so ping 39 is the first one past the 75 s limit.
    ASSERT_TRUE(waitForPing(39));  // 76 s
    EXPECT_EQ(controller->eventCount("idn.discovery_stale"), 1u);
    // None of the 39 timeouts raises an event, because this controller has never answered.
    EXPECT_EQ(controller->eventCount("idn.ping_timeout"), 0u);
    // Being seen restarts the age, so ping 40, two seconds later, adds no second event.
    controller->markSeen();
    clock.advanceMs(2000);
    ASSERT_TRUE(waitForPing(40));
    EXPECT_EQ(controller->eventCount("idn.discovery_stale"), 1u);
}

TEST_F(IdnControllerHealth, WithoutTargetNothingIsPinged) {
    start({});
    for (int k = 0; k < 10; ++k) {
        // Advancing only while the worker sleeps makes sure that each step reaches it. The ten
        // seconds would hold several pings if there were a target.
        ASSERT_TRUE(orvane::test::waitUntil([&] { return clock.sleepers() > 0; }));
        clock.advanceMs(1000);
    }
    EXPECT_EQ(pings(), 0u);
    EXPECT_EQ(controller->consecutivePingFailures(), 0);
    EXPECT_TRUE(controller->eventCounts().empty());
    // A target set later is pinged.
    controller->setTarget({"10.0.0.7", 7255});
    // The condition moves the clock itself, 100 ms per poll, until the worker has noticed the new
    // target.
    ASSERT_TRUE(orvane::test::waitUntil([&] {
        if (pings() > 0) return true;
        clock.advanceMs(100);
        return false;
    }));
}

TEST_F(IdnControllerHealth, AnExceptionEndsTheWorkerWithALogLineAndAWarning) {
    orvane::test::LogCapture logs;
    script = {PingOutcome::WaitFailed};  // the scripted ping throws
    start({"10.0.0.7", 7255});
    ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->eventCount("idn.ping_failed") == 1; }));
    // The event may be visible before the worker is done, so it is stopped before the log is read.
    controller->stopHealthWorker();
    ASSERT_EQ(logs.errorLines().size(), 1u);
    EXPECT_EQ(logs.errorLines()[0], "[IdnController] uncaught exception in health worker boom");
}

TEST_F(IdnControllerHealth, StartIsIdempotentAndStopEndsTheWaitAtOnce) {
    start({"10.0.0.7", 7255});
    // A second worker would send a ping of its own, and the exact counts below would fail.
    controller->startHealthWorker();
    ASSERT_TRUE(waitForPing(1));
    controller->stopHealthWorker();  // the clock is paused: only the stop signal ends the wait
    EXPECT_FALSE(controller->healthWorkerRunning());
    EXPECT_EQ(pings(), 1u);
    controller->close();
    // Closing stops device 0 exactly once.
    EXPECT_EQ(dac->stops(), std::vector<unsigned>{0});
    EXPECT_FALSE(controller->isConnected());
}

}  // namespace
}  // namespace orvane::idn

// HeliosController on the fake Helios and the test clock: the stream it
// writes, its pacing by the ready flag, the failure counters and the
// reconnect after an unplug.

#include "drivers/helios/helios_controller.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/usb/fake_usb.hpp"
#include "test_support/wait.hpp"

namespace orvane::helios {
namespace {

using test::FakeHeliosDevice;
using test::UsbFault;
using test::UsbOp;
using test::waitUntil;

// Fills every request up to needMax, so the stream does not run short of points. The counter lives
// in the mutable lambda and carries on from call to call, giving a ramp from -1 to 0.998 that
// repeats after 1000 points. Red is at full level throughout, so a zero red byte in a frame must
// come from blanking.
core::PointCallback rampCallback() {
    return [n = 0](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) mutable {
        for (std::uint64_t k = 0; k < request.needMax; ++k, ++n) {
            const float v = static_cast<float>(n % 1000) / 500.0f - 1.0f;
            out.push_back({v, -v, 1.0f, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f});
        }
    };
}

// Commands are told apart by their first byte; an empty packet is tested for before it is indexed.
std::size_t countCommand(const FakeHeliosDevice& fake, std::uint8_t first) {
    std::size_t n = 0;
    for (const auto& c : fake.commands()) n += (!c.empty() && c[0] == first) ? 1 : 0;
    return n;
}

// Runs a real worker thread against a fake device on a manual clock. Members are destroyed in
// reverse order, so the controller goes first, while the clock override, the USB context and the
// mutex it works with still exist.
class HeliosControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake->setTopology(1, 5, {1, 1});
        usbContext->add(fake);
    }
    // Also runs after a failed assertion, so the worker is stopped before the fixture goes away.
    // The pointer is null when a test has already dropped its controller.
    void TearDown() override {
        if (controller) controller->stopThread();
        controller.reset();
    }
    // The callback and the output switch are set before the thread starts, so the worker finds
    // both in place on its first pass. A failed assertion here leaves this helper but not the
    // calling test.
    void start() {
        controller = HeliosController::create(usbContext, usbMutex, "1-1");
        ASSERT_TRUE(controller);
        controller->setPointCallback(rampCallback());
        controller->setOutputEnabled(true);
        controller->startThread();
    }
    // The count is the total in the fake's record, so a test that wants further frames adds to a
    // starting value.
    bool waitForFrames(std::size_t count) {
        return waitUntil([&] { return fake->frameCount() >= count; });
    }
    std::size_t logged(std::string_view needle) { return logs.count(needle); }

    test::LogCapture logs;
    platform::ManualClock clock{1'000'000'000'000LL, true};
    platform::ScopedClockOverride useClock{clock};
    std::shared_ptr<test::FakeUsbContext> usbContext = std::make_shared<test::FakeUsbContext>();
    std::shared_ptr<FakeHeliosDevice> fake = std::make_shared<FakeHeliosDevice>();
    std::shared_ptr<std::mutex> usbMutex = std::make_shared<std::mutex>();
    std::shared_ptr<HeliosController> controller;
};

TEST(HeliosControllerFrameSize, FollowsThePointRate) {
    // Null context and mutex are enough here, as the test only computes sizes and does not open a
    // device.
    HeliosController controller(nullptr, "1-1", nullptr);
    EXPECT_EQ(controller.framePoints(), 300u);
    EXPECT_EQ(controller.bufferCapacity(), 300);
    // A frame holds 10 ms of points with the fraction cut off, but at least 20: 65535 pps gives
    // 655, while 1000 pps would give 10 and is raised to 20.
    for (const auto& [rate, points] : {std::pair{1000u, 20u}, {0u, 20u}, {65535u, 655u}, {30000u, 300u}}) {
        controller.setPointRate(rate);
        EXPECT_EQ(controller.framePoints(), points) << rate;
        EXPECT_EQ(controller.bufferCapacity(), static_cast<int>(points)) << rate;
    }
    EXPECT_FALSE(controller.isConnected());
    // With no earlier value the sample is taken as it is. After that the old value weighs three
    // quarters: (3 * 2000 + 4000) / 4 = 2500. A negative sample counts as 0, which gives 6000 / 4
    // = 1500.
    EXPECT_EQ(HeliosController::smoothSendUs(0, 4000), 4000);
    EXPECT_EQ(HeliosController::smoothSendUs(2000, 4000), 2500);
    EXPECT_EQ(HeliosController::smoothSendUs(2000, -5), 1500);
}

TEST_F(HeliosControllerTest, StreamsPacedFramesWithStatusPollsBetween) {
    start();
    ASSERT_TRUE(waitForFrames(6));
    // The worker is stopped before the records are copied; otherwise frames, commands and the
    // sent-point total could come from different moments.
    controller->stopThread();
    const auto frames = fake->frames();
    const auto commands = fake->commands();
    EXPECT_EQ(countCommand(*fake, 0x02), 1u);  // once per open
    // commandsBefore is the number of commands received ahead of the frame, so one less is the
    // index of the command just before it.
    EXPECT_EQ(commands[frames[0].commandsBefore - 1], (std::vector<std::uint8_t>{0x02, 0x01}));
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(frames[k].points, 300);
        EXPECT_EQ(frames[k].pps, 30000);
        EXPECT_EQ(frames[k].flags, 2);
        // 7 * 300 + 5 bytes; 300 is not 45 modulo 64, so no point is dropped.
        EXPECT_EQ(frames[k].bytes.size(), 2105u);
        if (k == 0) continue;
        // A status poll before every frame, and the device's pace: a frame
        // goes out only once the one before it started playing (10 ms each).
        bool polled = false;
        // Looks only at the commands that arrived between the previous frame and this one.
        for (std::size_t c = frames[k - 1].commandsBefore; c < frames[k].commandsBefore; ++c) {
            polled = polled || commands[c][0] == 0x03;
        }
        EXPECT_TRUE(polled);
        // The second frame may follow the first at once, since the device takes one frame while
        // another plays. Pacing shows from the third on, with 1 ms of tolerance on the 10 ms
        // frame.
        if (k >= 2) {
            EXPECT_GE(frames[k].receivedNs - frames[k - 1].receivedNs, 9'000'000);
        }
    }
    // Start blanking: the first 30 points of the first frame are dark.
    EXPECT_EQ(frames[0].bytes[29 * 7 + 3], 0);
    // Byte 3 of a 7-byte point is red. The last point has it at full level, so the dark start is
    // blanking and not an empty stream.
    EXPECT_EQ(frames[0].bytes[299 * 7 + 3], 0xFF);
    EXPECT_EQ(controller->pointsSent(), 300u * frames.size());
    EXPECT_TRUE(controller->latencyStats());
    EXPECT_EQ(logs.errorLines().size(), 0u);
}

TEST_F(HeliosControllerTest, NotReadyIsPolledQuietly) {
    fake->setAlwaysReady(false);
    start();
    ASSERT_TRUE(waitForFrames(3));
    // Between paced frames the device said "not ready" many times.
    EXPECT_GT(countCommand(*fake, 0x03), fake->frameCount() + 3);
    EXPECT_EQ(controller->eventCounts().size(), 0u);
    EXPECT_EQ(logs.errorLines().size(), 0u);
}

TEST_F(HeliosControllerTest, RateChangeReachesTheNextFrames) {
    start();
    ASSERT_TRUE(waitForFrames(2));
    controller->setPointRate(1000);
    // Waits for the newest frame to change instead of checking the next one, because frames built
    // at the old rate may still go out after the call.
    ASSERT_TRUE(waitUntil([&] {
        const auto frames = fake->frames();
        return !frames.empty() && frames.back().points == 20 && frames.back().pps == 1000;
    }));
}

// Failures scripted once the stream runs (past the start grace period).
TEST_F(HeliosControllerTest, FailureCountersLogAndReconnect) {
    // One row scripts a number of equal failures. A null firstLine skips that check, and a null
    // reconnectLine means that the stream must carry on with the same connection.
    struct Case {
        const char* name;
        UsbOp op;
        UsbFault fault;
        int times;
        const char* event;
        const char* firstLine;
        const char* reconnectLine;  // null when no reconnect is asked for
    };
    // Nine failures in a row stay one short of a reconnect and ten reach it, so the rows sit on
    // both sides of the limit. Codes from libusb are offset by -5000: a timeout, -7, is logged as
    // -5007.
    const Case cases[] = {
        {"status timeouts", UsbOp::InterruptIn, UsbFault::timeout(), 9, "usb.timeout",
         "[HeliosController] status timeout path 1-1 code -5007 reason libusb:LIBUSB_ERROR_TIMEOUT consecutive 1",
         nullptr},
        {"status timeouts", UsbOp::InterruptIn, UsbFault::timeout(), 10, "usb.timeout", nullptr,
         "[HeliosController] requesting USB reconnect after status timeouts path 1-1 consecutive 10"},
        {"status errors", UsbOp::InterruptIn, UsbFault::shortTransfer(1), 10, "usb.status_error",
         "[HeliosController] status error path 1-1 code -1003 reason device_result_unexpected consecutive 1",
         "[HeliosController] requesting USB reconnect after status errors path 1-1 consecutive 10"},
        {"write timeouts", UsbOp::BulkOut, UsbFault::timeout(), 9, "usb.timeout",
         "[HeliosController] WriteFrameExtended failed path 1-1 code -5007 reason libusb:LIBUSB_ERROR_TIMEOUT "
         "consecutive 1 point_count 300 pps 30000",
         nullptr},
        {"write errors", UsbOp::BulkOut, UsbFault::fail(usb::kErrorPipe), 10, "usb.transfer_failed",
         "[HeliosController] WriteFrameExtended failed path 1-1 code -5009 reason libusb:LIBUSB_ERROR_PIPE "
         "consecutive 1 point_count 300 pps 30000",
         "[HeliosController] requesting USB reconnect after write errors path 1-1 consecutive 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " x" << c.times);
        // Clearing before the start keeps the opening start command in this row's record. That
        // makes the expected count two after a reconnect: one for the first open and one for the
        // new handle.
        fake->clearRecords();
        start();
        ASSERT_TRUE(waitForFrames(2));
        // Lines from the start-up are dropped, so the counts below cover only what happens once
        // the failures are scripted.
        logs.clear();
        fake->failNext(c.op, c.fault, c.times);
        const std::size_t before = fake->frameCount();
        // Streaming goes on (after a reconnect, too).
        ASSERT_TRUE(waitForFrames(before + 3));
        controller->stopThread();
        // Each scripted failure is counted as an event, even though only the first of them is
        // logged.
        EXPECT_EQ(controller->eventCount(c.event), static_cast<std::uint64_t>(c.times));
        if (c.firstLine != nullptr) {
            EXPECT_EQ(logged(c.firstLine), 1u);
        }
        EXPECT_EQ(logged("consecutive 2"), 0u);  // only the 1st (and every 25th) is logged
        if (c.reconnectLine != nullptr) {
            EXPECT_EQ(logged(c.reconnectLine), 1u);
            EXPECT_EQ(controller->eventCount("usb.connection_lost"), 1u);
            EXPECT_EQ(logged("[HeliosController] USB reconnected path 1-1 attempts 1"), 1u);
            EXPECT_EQ(countCommand(*fake, 0x02), 2u);  // output started again on the new handle
        } else {
            EXPECT_EQ(logged("requesting USB reconnect"), 0u);
            EXPECT_EQ(controller->eventCount("usb.connection_lost"), 0u);
        }
        // These counters hold failures in a row and are back at zero once the stream works again,
        // unlike the event counts above, which keep their totals.
        const auto counts = controller->failureCounts();
        EXPECT_EQ(counts.statusErrors + counts.statusTimeouts + counts.writeErrors + counts.writeTimeouts, 0u);
        // The next row then starts with a new controller, whose event counts begin at zero.
        controller.reset();
    }
}

TEST_F(HeliosControllerTest, AnotherKindOfFailureRestartsTheCount) {
    start();
    ASSERT_TRUE(waitForFrames(2));
    // The faults are used up in the order they are scripted: two timeouts, one pipe error, one
    // timeout. The timeout count therefore runs 1, 2 and, after the error, 1 again.
    fake->failNext(UsbOp::BulkOut, UsbFault::timeout(), 2);
    fake->failNext(UsbOp::BulkOut, UsbFault::fail(usb::kErrorPipe));
    fake->failNext(UsbOp::BulkOut, UsbFault::timeout());
    // Logged: timeout 1, error 1 and timeout 1 again (a third timeout in a row would not be).
    ASSERT_TRUE(waitUntil([&] { return logs.count("consecutive 1") == 3; }));
    // Lets the stream run on past the faults, so that a fourth, unwanted line would have had time
    // to appear.
    ASSERT_TRUE(waitUntil([&] { return fake->frameCount() >= 6; }));
    EXPECT_EQ(logs.count("consecutive 1"), 3u);
    // The pipe error is counted under another event, which leaves the three timeouts.
    EXPECT_EQ(controller->eventCount("usb.timeout"), 3u);
}

TEST_F(HeliosControllerTest, StatusFailuresInTheGracePeriodAreQuiet) {
    // 16 ms timeout + 2 ms pause per failed poll: 14 fit into the 250 ms grace period.
    fake->failNext(UsbOp::InterruptIn, UsbFault::timeout(), 14);
    start();
    ASSERT_TRUE(waitForFrames(1));
    EXPECT_EQ(controller->eventCount("usb.timeout"), 0u);
    EXPECT_EQ(logs.errorLines().size(), 0u);
    // The same fault after the first frame is counted and logged, so the earlier silence came from
    // the grace period alone.
    fake->failNext(UsbOp::InterruptIn, UsbFault::timeout(), 1);
    ASSERT_TRUE(waitUntil([&] { return logs.count("[HeliosController] status timeout path 1-1 code -5007") == 1; }));
    EXPECT_EQ(controller->eventCount("usb.timeout"), 1u);
}

TEST_F(HeliosControllerTest, UnplugAndReplug) {
    start();
    ASSERT_TRUE(waitForFrames(2));
    fake->unplug();
    // 26 attempts are enough for the waiting line to appear at both 1 and 25. At 2 s apart they
    // take about 50 s, but on the manual clock.
    ASSERT_TRUE(
        waitUntil([&] { return controller->failureCounts().reconnectAttempts >= 26; }, std::chrono::seconds(20)));
    // Hold the clock so that the worker stays in its wait while we look.
    clock.setAutoAdvance(false);
    // Once the worker sleeps on the held clock its counters stand still. The checks below read two
    // of them one after the other and would otherwise race with a new attempt.
    ASSERT_TRUE(waitUntil([&] { return clock.sleepers() >= 1; }));
    EXPECT_EQ(controller->eventCount("usb.connection_lost"), 1u);
    EXPECT_EQ(controller->eventCount("usb.connect_failed"), controller->failureCounts().reconnectAttempts);
    EXPECT_FALSE(controller->isConnected());
    // The waiting line on attempts 1, 25, 50, ...
    std::vector<int> logged;
    const std::string prefix = "[HeliosController] waiting for USB reconnect path 1-1 attempt ";
    for (const auto& line : logs.infoLines()) {
        if (line.rfind(prefix, 0) == 0) logged.push_back(std::stoi(line.substr(prefix.size())));
    }
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0], 1);
    EXPECT_EQ(logged[1], 25);
    for (std::size_t k = 2; k < logged.size(); ++k) EXPECT_EQ(logged[k], 25 * static_cast<int>(k));
    // One listing per reopen attempt, 2 s apart.
    const auto times = usbContext->listingTimes();
    ASSERT_GE(times.size(), 4u);
    // Starts at the third listing: the first belongs to the initial open, and the gap after it is
    // streaming time, not a retry pause.
    for (std::size_t k = 2; k < times.size(); ++k) {
        const std::int64_t gap = times[k] - times[k - 1];
        EXPECT_GE(gap, 2'000'000'000);
        EXPECT_LT(gap, 2'200'000'000);
    }

    // The old record is dropped so that frame 0 below is the first one after the replug.
    fake->clearRecords();
    fake->replug();
    // The clock is released only after the device is back, so the next attempt can find it.
    clock.setAutoAdvance(true);
    ASSERT_TRUE(waitForFrames(2));
    EXPECT_TRUE(controller->isConnected());
    EXPECT_EQ(logs.count("[HeliosController] USB reconnected path 1-1 attempts"), 1u);
    EXPECT_EQ(controller->eventCount("usb.connection_lost"), 1u);
    const auto commands = fake->commands();
    // The new handle needs its own start command, sent right before the first frame.
    EXPECT_EQ(commands[fake->frames()[0].commandsBefore - 1], (std::vector<std::uint8_t>{0x02, 0x01}));
}

TEST_F(HeliosControllerTest, CloseStopsTheStreamAndTheDevice) {
    start();
    ASSERT_TRUE(waitForFrames(1));
    // The worker is stopped first, so it is not streaming while the device is closed.
    controller->stopThread();
    controller->close();
    EXPECT_FALSE(controller->isConnected());
    EXPECT_EQ(countCommand(*fake, 0x01), 1u);
    EXPECT_EQ(fake->openHandles(), 0);
    controller.reset();
    // Destroying a controller that is already closed must not send a second close command.
    EXPECT_EQ(countCommand(*fake, 0x01), 1u);
}

}  // namespace
}  // namespace orvane::helios

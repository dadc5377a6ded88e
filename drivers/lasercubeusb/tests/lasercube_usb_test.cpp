// The LaserCube USB family on the fake USB stack: wire bytes, discovery,
// configuration and rate sync, point transfers against the fill estimate,
// timeouts (repeating only what was not sent), unplug and replug.

#include <gtest/gtest.h>

#include <optional>

#include "core/registry/controller_type_registry.hpp"
#include "drivers/lasercubeusb/lasercube_usb_controller.hpp"
#include "drivers/lasercubeusb/lasercube_usb_manager.hpp"
#include "drivers/lasercubeusb/lasercube_usb_protocol.hpp"
#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/usb/fake_usb.hpp"
#include "test_support/wait.hpp"

namespace orvane::lasercubeusb {
namespace {

using test::FakeLaserCubeDevice;
using test::UsbFault;
using test::UsbOp;
using Bytes = std::vector<std::uint8_t>;

// The second point goes out of range on purpose: red 2.0 is held at 0xFF and green -1.0 at 0x00.
// The colours are rounded, not cut: 0.5 * 255 = 127.5 gives 0x80, and 0.25 * 255 = 63.75 gives
// 0x40.
TEST(LaserCubeUsbWire, PointsAndCommands) {
    net::ByteBuffer out;
    const core::LaserPoint points[] = {{-1.0f, 1.0f, 1.0f, 0.5f, 0.0f, 1.0f, 1.0f, 1.0f},
                                       {0.0f, 0.0f, 2.0f, -1.0f, 0.25f, 0.0f, 0.0f, 0.0f}};
    encodePoints(points, out);
    EXPECT_EQ(out.bytes, (Bytes{0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x0F,     // r g | b 0 | x | y
                                0xFF, 0x00, 0x40, 0x00, 0x00, 0x08, 0x00, 0x08}));  // 2048 = centre
    // 30000 is 0x7530, so the low byte 0x30 comes first.
    const auto rate = setRateCommand(30000);
    EXPECT_EQ(Bytes(rate.begin(), rate.end()), (Bytes{0x82, 0x30, 0x75, 0x00, 0x00}));
    const auto config = configurationCommands();
    ASSERT_EQ(config.size(), 5u);
    EXPECT_EQ(config[0], (Bytes{0xC0, 0x01, 0x01}));
    EXPECT_EQ(config[3], (Bytes{0xC0, 0x09, 0x00}));
    // The 0xFF run covers indices 6 to 61; checking both its ends and the zero after it pins the
    // 56-byte length.
    ASSERT_EQ(config[4].size(), 64u);
    EXPECT_EQ(config[4][6], 0xFF);
    EXPECT_EQ(config[4][61], 0xFF);
    EXPECT_EQ(config[4][62], 0x00);
}

// Runs a real controller with its worker thread against a fake USB context, on a clock that the
// test moves by hand. Tests add devices, connect by serial and drive the clock until the device
// shows the expected state.
class LaserCubeUsbTest : public ::testing::Test {
protected:
    // A maxRate of 0 stands for a device without a rate limit; a perTransfer of 0 makes the
    // controller use 1024 points.
    std::shared_ptr<FakeLaserCubeDevice> add(std::string serial, std::uint32_t maxRate = 40000,
                                             std::uint32_t perTransfer = 0) {
        auto device = std::make_shared<FakeLaserCubeDevice>(std::move(serial), maxRate, perTransfer);
        usbContext->add(device);
        return device;
    }
    // Moves the test clock by `stepMs` per look until the condition holds.
    bool drive(const std::function<bool()>& condition, std::int64_t stepMs = 1) {
        // The condition is checked before the clock moves, so time stands still once it holds. The
        // clock advances at every look, whether or not the worker has caught up, so tests must not
        // count on an exact number of worker rounds.
        return test::waitUntil(
            [&] {
                if (condition()) return true;
                clock.advanceMs(stepMs);
                return false;
            },
            std::chrono::seconds(20));
    }
    std::shared_ptr<LaserCubeUsbController> connect(const std::string& serial) {
        auto controller = std::make_shared<LaserCubeUsbController>(usbContext);
        // Gives the full needMax each time and counts every point in `served`. Comparing that
        // count with what the device received shows whether points were lost or sent twice.
        controller->setPointCallback([this](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
            for (std::uint64_t k = 0; k < request.needMax; ++k, ++served) {
                out.push_back({static_cast<float>(served % 100) / 100.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0, 0});
            }
        });
        controller->setOutputEnabled(true);
        LaserCubeUsbControllerInfo info(serial);
        // connect returns a set error code on failure; the empty pointer then stops the test at
        // its ASSERT_TRUE.
        if (controller->connect(info)) return {};
        return controller;
    }

    test::LogCapture logs;
    // The first value is the latency in milliseconds. At 0 the controller keeps 10 ms in the
    // device, which is 300 points at 30,000 points/s.
    core::ScopedControllerTiming timing{0, 2000};
    platform::ManualClock clock{1'000'000'000'000LL, false};
    // Declared after the clock, so the override ends before the clock is destroyed.
    platform::ScopedClockOverride useClock{clock};
    std::shared_ptr<test::FakeUsbContext> usbContext = std::make_shared<test::FakeUsbContext>();
    // Atomic because the worker's callback raises it while the test thread may read it.
    std::atomic<std::uint64_t> served{0};
};

TEST_F(LaserCubeUsbTest, DiscoveryListsDevicesBySerial) {
    auto free = add("LC-FREE");
    auto held = add("LC-HELD");
    // Only the claim is refused: the device still opens, so its serial can be read and it is
    // listed as Busy.
    held->setHold(test::UsbHold::ClaimBusy);
    auto noSerial = add("LC-NONE");
    // One device has no serial string and the next has an empty one. Both are skipped, which
    // leaves two of the four in the list.
    noSerial->setStringIndices(0, 0);
    auto unreadable = add("");
    LaserCubeUsbManager manager(usbContext);
    const auto infos = manager.discover();
    ASSERT_EQ(infos.size(), 2u);
    const auto& first = dynamic_cast<const LaserCubeUsbControllerInfo&>(*infos[0]);
    EXPECT_EQ(first.id, "LC-FREE");
    EXPECT_EQ(first.serial, "LC-FREE");
    EXPECT_EQ(first.displayName, "LaserCube USB LC-FREE");
    EXPECT_EQ(first.controllerType, "LaserCubeUSB");
    EXPECT_EQ(first.maxPointRate, 0);
    EXPECT_EQ(first.availability, static_cast<int>(core::ControllerAvailability::Idle));
    EXPECT_EQ(infos[1]->id, "LC-HELD");
    EXPECT_EQ(infos[1]->availability, static_cast<int>(core::ControllerAvailability::Busy));
    // Neither the serial read nor the probe may leave a handle or a claim behind, or the later
    // connect would find the device taken.
    EXPECT_EQ(free->openHandles() + held->openHandles(), 0);
    EXPECT_TRUE(free->claimedInterfaces().empty());

    // Held by our own healthy controller: Idle, and not opened again.
    auto controller = manager.getController(*infos[0]);
    ASSERT_TRUE(controller);
    // Taken after the controller has connected, so that only the opens of the second discovery are
    // counted.
    const int opens = free->opens();
    const auto again = manager.discover();
    EXPECT_EQ(again[0]->availability, static_cast<int>(core::ControllerAvailability::Idle));
    EXPECT_EQ(free->opens(), opens + 1);  // the serial read only; no probe
    EXPECT_TRUE(manager.releaseController("LC-FREE"));
    EXPECT_EQ(free->openHandles(), 0);

    // A failed listing gives an empty result and a log line; a manager without a context gives an
    // empty result too.
    usbContext->failNextListing(usb::kErrorNoMem);
    EXPECT_TRUE(manager.discover().empty());
    EXPECT_EQ(logs.count("[LaserCubeUsbManager] libusb_get_device_list failed LIBUSB_ERROR_NO_MEM"), 1u);
    EXPECT_TRUE(LaserCubeUsbManager(nullptr).discover().empty());
}

TEST_F(LaserCubeUsbTest, ConnectConfiguresAndSyncsTheRate) {
    auto device = add("LC1", 40000, 0);
    auto controller = connect("LC1");
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->deviceMaxRate(), 40000u);
    EXPECT_EQ(controller->maxPointsPerTransfer(), 1024);  // the device answered 0
    // Connecting sends output enable, the two queries and then the five configuration commands.
    // The rate is not among them: the worker sends it once the thread runs.
    std::vector<Bytes> expected{{0x80, 0x01}, {0x84}, {0x8E}};
    for (const auto& c : configurationCommands()) expected.push_back(c);
    EXPECT_EQ(device->commands(), expected);
    EXPECT_EQ(device->claimedInterfaces(), (std::vector<int>{0, 1}));

    controller->setPointRate(50000);  // above the device's maximum
    EXPECT_EQ(controller->pointRate(), 40000u);
    controller->startThread();
    ASSERT_TRUE(drive([&] { return device->pointsReceived() > 2000; }));
    EXPECT_EQ(device->rate(), 40000u);
    // 40000 is 0x9C40, sent low byte first. It is the last command because points travel on the
    // data endpoint and are not commands.
    EXPECT_EQ(device->commands().back(), (Bytes{0x82, 0x40, 0x9C, 0x00, 0x00}));
    // A change during streaming must reach the device without a reconnect.
    controller->setPointRate(20000);
    ASSERT_TRUE(drive([&] { return device->rate() == 20000; }));
    controller->stopThread();

    // A device without a rate limit and with its own transfer size.
    auto unlimited = add("LC2", 0, 256);
    auto other = connect("LC2");
    ASSERT_TRUE(other);
    // With a reported maximum of 0 the rate is not limited, so 100000 stays as set.
    other->setPointRate(100000);
    EXPECT_EQ(other->pointRate(), 100000u);
    EXPECT_EQ(other->maxPointsPerTransfer(), 256);
}

TEST_F(LaserCubeUsbTest, ConnectFailures) {
    LaserCubeUsbController noContext(nullptr);
    // Each cause has its own error: no context is not_connected, an unknown serial is
    // no_such_device, and a device that cannot be claimed is io_error.
    EXPECT_EQ(noContext.connect(LaserCubeUsbControllerInfo("X")), std::errc::not_connected);
    EXPECT_EQ(noContext.eventCount("usb.connect_failed"), 1u);
    LaserCubeUsbController controller(usbContext);
    EXPECT_EQ(controller.connect(LaserCubeUsbControllerInfo("missing")), std::errc::no_such_device);
    auto held = add("LC1");
    held->setHold(test::UsbHold::ClaimBusy);
    EXPECT_EQ(controller.connect(LaserCubeUsbControllerInfo("LC1")), std::errc::io_error);
    EXPECT_EQ(logs.count("[LaserCubeUsbController] USB open failed Failed to claim interface 0: LIBUSB_ERROR_BUSY"),
              1u);
    // The open succeeded before the claim failed, so this checks that the handle was closed again.
    EXPECT_EQ(held->openHandles(), 0);
    held->setHold(test::UsbHold::None);
    // A refused output enable does not fail the connect: it is logged and counted as a status
    // error, and the controller stays connected. The same controller object is used again after
    // its two failed attempts.
    held->failCommand(0x80);
    EXPECT_FALSE(controller.connect(LaserCubeUsbControllerInfo("LC1")));
    EXPECT_EQ(logs.count("[LaserCubeUsbController] Failed to enable output"), 1u);
    EXPECT_EQ(controller.eventCount("usb.status_error"), 1u);
}

TEST_F(LaserCubeUsbTest, StreamsEightBytePointsUpToTheTarget) {
    auto device = add("LC1");
    auto controller = connect("LC1");
    ASSERT_TRUE(controller);
    controller->startThread();
    ASSERT_TRUE(drive([&] { return device->pointsReceived() >= 10000; }));
    controller->stopThread();
    // At 0 ms latency the device keeps 10 ms (300 points) and one transfer
    // tops it up by 4 ms: it never holds much more than 420, and never
    // overflows.
    EXPECT_EQ(device->overflowPoints(), 0);
    // 420 points are 14 ms at 30,000 points/s; one more is allowed for rounding.
    EXPECT_LE(controller->lastFill(), 420 + 1);
    for (int bytes : device->pointTransfers()) {
        EXPECT_EQ(bytes % 8, 0);
        // The largest transfer is the first, which may fill an empty device up to the full 420
        // points.
        EXPECT_LE(bytes, 420 * 8);
    }
    // Compared after the thread has stopped, so no point is still on its way between callback and
    // device.
    EXPECT_EQ(device->pointsReceived(), served.load());
    const auto fill = controller->estimateBufferFill();
    ASSERT_TRUE(fill);
    EXPECT_EQ(fill->capacity, 1024);
}

TEST_F(LaserCubeUsbTest, TinyStepsDoNotOverfeedTheDevice) {
    auto device = add("LC1");
    auto controller = connect("LC1");
    ASSERT_TRUE(controller);
    controller->startThread();
    ASSERT_TRUE(drive([&] { return device->pointsReceived() >= 1000; }));
    // 20 us steps drain 0.6 points each: rounding the fill at every transfer
    // would send a point per step (50,000 a second instead of 30,000). The
    // fill moves within one 120-point transfer of the 300-point floor.
    const std::uint64_t before = device->pointsReceived();
    int steps = 0;
    // 500 steps of 20 us are 10 ms, in which the device plays 300 points.
    ASSERT_TRUE(test::waitUntil([&] {
        clock.advanceNs(20'000);
        return ++steps == 500;
    }));
    // The clock now stands still, so this only waits for the worker's transfers to land before the
    // thread is stopped.
    ASSERT_TRUE(test::waitUntil([&] { return device->fill() >= 127; }));
    controller->stopThread();
    // 300 points played, one transfer of 120 and 2 for rounding make 422. A point per step would
    // give 500 and fail here.
    EXPECT_LE(device->pointsReceived() - before, 300u + 120 + 2);
    EXPECT_EQ(device->overflowPoints(), 0);
}

TEST_F(LaserCubeUsbTest, TimeoutsRepeatOnlyWhatWasNotSent) {
    auto device = add("LC1");
    auto controller = connect("LC1");
    ASSERT_TRUE(controller);
    controller->startThread();
    ASSERT_TRUE(drive([&] { return device->pointsReceived() >= 1000; }));
    // Two timeouts, the first after 8 points went out; the third write completes.
    device->clearRecords();
    // 64 bytes are 8 whole points. One send makes up to three writes, so two timeouts still leave
    // a write that can finish the packet, and the send does not count as timed out.
    device->failNext(UsbOp::BulkOut, UsbFault::timeout(64));
    device->failNext(UsbOp::BulkOut, UsbFault::timeout(0));
    ASSERT_TRUE(drive([&] { return device->pointTransfers().size() >= 4; }));
    controller->stopThread();
    const auto transfers = device->pointTransfers();
    EXPECT_EQ(transfers[0], 64);
    EXPECT_GT(transfers[1], 0);  // the rest of the same packet, once
    // Sending the first 8 points again would make the device's count larger than the number
    // served.
    EXPECT_EQ(device->pointsReceived(), served.load());
    EXPECT_EQ(controller->eventCount("usb.timeout"), 0u);
    EXPECT_EQ(controller->failureCounts().sendTimeouts, 0u);
}

TEST_F(LaserCubeUsbTest, RepeatedTimeoutsReleaseAndReconnect) {
    auto device = add("LC1");
    auto controller = connect("LC1");
    ASSERT_TRUE(controller);
    controller->startThread();
    ASSERT_TRUE(drive([&] { return device->pointsReceived() >= 1000; }));
    // Each send gives up after three timed-out writes and counts as one timeout event. The tenth
    // in a row releases the device and starts the reconnect.
    device->failNext(UsbOp::BulkOut, UsbFault::timeout(), 30);  // 10 sends of 3 writes
    ASSERT_TRUE(
        drive([&] { return logs.count("[LaserCubeUsbController] USB reconnected serial LC1 attempts 1"); }, 10));
    EXPECT_EQ(controller->eventCount("usb.timeout"), 10u);
    EXPECT_EQ(logs.count("[LaserCubeUsbController] send timeout serial LC1 consecutive 1 transferred 0 expected"), 1u);
    // Only the first timeout of a run is logged, although all ten are counted as events.
    EXPECT_EQ(logs.count("consecutive 2 "), 0u);
    EXPECT_EQ(logs.count("[LaserCubeUsbController] requesting USB reconnect after send timeouts serial LC1 "
                         "consecutive 10"),
              1u);
    // Counted from after the reconnect, so it proves that points flow again on the new connection.
    const std::uint64_t before = device->pointsReceived();
    ASSERT_TRUE(drive([&] { return device->pointsReceived() > before + 1000; }));
}

TEST_F(LaserCubeUsbTest, RateSyncFailuresReleaseAfterTen) {
    auto device = add("LC1");
    auto controller = connect("LC1");
    ASSERT_TRUE(controller);
    // Set before the thread starts, so the very first rate commands fail. The eleventh is
    // accepted, and it comes only after the reconnect; reaching 30000 therefore shows the whole
    // recovery.
    device->failCommand(0x82, 10);
    controller->startThread();
    ASSERT_TRUE(drive([&] { return device->rate() == 30000; }, 5));
    EXPECT_EQ(controller->eventCount("usb.status_error"), 10u);
    // This text would also match "consecutive 10", so a count of one shows that the tenth failure
    // does not write this line again.
    EXPECT_EQ(logs.count("[LaserCubeUsbController] point-rate sync failed serial LC1 consecutive 1"), 1u);
    EXPECT_EQ(logs.count("[LaserCubeUsbController] requesting USB reconnect after control errors serial LC1 "
                         "consecutive 10"),
              1u);
    EXPECT_EQ(logs.count("[LaserCubeUsbController] USB reconnected serial LC1 attempts 1"), 1u);
    // The count of consecutive errors is back at zero after the successful sync, so older failures
    // do not add to a later run.
    EXPECT_EQ(controller->failureCounts().controlErrors, 0u);
}

TEST_F(LaserCubeUsbTest, UnplugAndReplugResumeStreaming) {
    auto device = add("LC1");
    auto controller = connect("LC1");
    ASSERT_TRUE(controller);
    controller->startThread();
    ASSERT_TRUE(drive([&] { return device->pointsReceived() >= 1000; }));
    device->unplug();
    ASSERT_TRUE(drive([&] { return controller->failureCounts().reconnectAttempts >= 3; }, 20));
    // A vanished device is released at the first failed transfer, without waiting for ten in a row
    // as with timeouts.
    EXPECT_EQ(controller->eventCount("usb.transfer_failed"), 1u);
    EXPECT_EQ(logs.count("[LaserCubeUsbController] send failed serial LC1 reason LIBUSB_ERROR_NO_DEVICE "
                         "consecutive 1"),
              1u);
    EXPECT_EQ(controller->eventCount("usb.connection_lost"), 1u);
    // Every failed attempt is counted as an event, but the waiting line is logged only for the
    // first, so a long unplug does not fill the log.
    EXPECT_GE(controller->eventCount("usb.connect_failed"), 3u);
    EXPECT_EQ(logs.count("[LaserCubeUsbController] waiting for USB reconnect serial LC1 attempt 1"), 1u);
    EXPECT_EQ(logs.count("waiting for USB reconnect"), 1u);
    EXPECT_FALSE(controller->isConnected());

    device->clearRecords();
    device->replug();
    const std::uint64_t before = device->pointsReceived();
    ASSERT_TRUE(drive([&] { return device->pointsReceived() > before + 1000; }, 5));
    EXPECT_EQ(device->rate(), 30000u);  // told again
    EXPECT_TRUE(controller->isConnected());
    // Still one: the failed attempts in between and the successful reconnect are not further
    // losses.
    EXPECT_EQ(controller->eventCount("usb.connection_lost"), 1u);
    // The worker stops first; otherwise it could still be using the handle, or reconnect after the
    // close.
    controller->stopThread();
    controller->close();
    EXPECT_EQ(device->openHandles(), 0);
}

TEST(LaserCubeUsbRegistration, IsABuiltInFamily) {
    // Needed because the checks sit inside the loop: without it, a family missing from the
    // registry would pass unnoticed.
    bool found = false;
    for (const auto& type : core::listControllerTypes()) {
        // The registry's id is the registered short name "lasercube-usb" with "orvane.builtin." in
        // front.
        if (type.typeId != "orvane.builtin.lasercube-usb") continue;
        found = true;
        EXPECT_EQ(type.controllerType, "LaserCubeUSB");
        EXPECT_EQ(type.displayName, "LaserCube USB");
        EXPECT_EQ(type.description, "LaserCube controllers connected by USB.");
        EXPECT_TRUE(type.isDefault);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orvane::lasercubeusb

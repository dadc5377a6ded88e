// The LaserCube USB family against the emulated unit, on a test clock that
// moves only while the worker waits: every transfer with its endpoint,
// bytes and timeout; the pacing (few large transfers, a buffer that never
// runs dry); the request sizes; interface release order; discovery's
// availability; failures that release the device, each reported as one lost
// connection.

#include <gtest/gtest.h>

#include <mutex>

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
using test::UsbTransferRecord;
using Bytes = std::vector<std::uint8_t>;

UsbTransferRecord command(Bytes bytes) {
    const int length = static_cast<int>(bytes.size());
    return {UsbOp::BulkOut, 0x01, std::move(bytes), length, 1000};
}
UsbTransferRecord reply() { return {UsbOp::BulkIn, 0x81, {}, 64, 1000}; }

class LaserCubeUsbPacingTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeLaserCubeDevice> add(std::uint32_t perTransfer = 0) {
        auto device = std::make_shared<FakeLaserCubeDevice>("LC1", 40000, perTransfer);
        usbContext->add(device);
        return device;
    }
    std::shared_ptr<LaserCubeUsbController> connect() {
        auto controller = std::make_shared<LaserCubeUsbController>(usbContext);
        controller->setPointCallback([this](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
            {
                std::lock_guard lock(requestsMutex);
                requests.emplace_back(request.needMin, request.needMax);
            }
            for (std::uint64_t k = 0; k < request.needMax; ++k) out.push_back({0.5f, -0.5f, 1, 1, 1, 1, 0, 0});
        });
        controller->setOutputEnabled(true);
        if (controller->connect(LaserCubeUsbControllerInfo("LC1"))) return {};
        return controller;
    }
    // Moves the clock by `stepNs` each time the worker waits, until
    // `durationNs` passed or the condition holds: a late worker thread only
    // slows the test, it never misses a deadline.
    bool run(std::int64_t durationNs, std::int64_t stepNs, const std::function<bool()>& until = nullptr) {
        const std::int64_t end = clock.nowNs() + durationNs;
        while (clock.nowNs() < end) {
            if (until && until()) return true;
            if (!test::waitUntil([&] { return clock.allSleepersWaiting(); }, std::chrono::seconds(20))) return false;
            clock.advanceNs(stepNs);
        }
        return until ? until() : true;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> takeRequests() {
        std::lock_guard lock(requestsMutex);
        return std::exchange(requests, {});
    }

    test::LogCapture logs;
    core::ScopedControllerTiming timing{0, 2000};
    platform::ManualClock clock{1'000'000'000'000LL, false};
    platform::ScopedClockOverride useClock{clock};
    std::shared_ptr<test::FakeUsbContext> usbContext = std::make_shared<test::FakeUsbContext>();
    std::mutex requestsMutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
};

TEST_F(LaserCubeUsbPacingTest, EveryTransferWithItsBytesAndTimeout) {
    auto device = add();
    auto controller = connect();
    ASSERT_TRUE(controller);
    std::vector<UsbTransferRecord> expected;
    for (Bytes c : std::vector<Bytes>{{0x80, 0x01}, {0x84}, {0x8E}}) {
        expected.push_back(command(c));
        expected.push_back(reply());
    }
    Bytes block(64, 0xFF);
    block[0] = 0xC0;
    block[1] = 0x08;
    block[2] = block[3] = 0x00;
    block[4] = 0x07;
    block[5] = 0x00;
    block[62] = block[63] = 0x00;
    for (Bytes c :
         std::vector<Bytes>{{0xC0, 0x01, 0x01}, {0xC0, 0x01, 0x00}, {0xC0, 0x09, 0x01}, {0xC0, 0x09, 0x00}, block}) {
        expected.push_back(command(c));
        expected.push_back(reply());
    }
    EXPECT_EQ(device->transfers(), expected);

    // The rate, then the points: one bulk transfer on 0x03 with 100 ms.
    device->clearTransfers();
    controller->startThread();
    ASSERT_TRUE(run(5'000'000, 1'000'000, [&] { return device->pointTransfers().size() >= 1; }));
    controller->stopThread();
    const auto transfers = device->transfers();
    ASSERT_GE(transfers.size(), 3u);
    EXPECT_EQ(transfers[0], command({0x82, 0x30, 0x75, 0x00, 0x00}));
    EXPECT_EQ(transfers[1], reply());
    EXPECT_EQ(transfers[2].op, UsbOp::BulkOut);
    EXPECT_EQ(transfers[2].endpoint, 0x03);
    EXPECT_EQ(transfers[2].timeoutMs, 100u);
    EXPECT_EQ(transfers[2].length % 8, 0);
}

TEST_F(LaserCubeUsbPacingTest, FewLargeTransfersAndABufferThatNeverRunsDry) {
    struct Case {
        std::int64_t latencyMs;
        int floor, top;
    };
    // 30,000 points/s: at least 10 ms (300 points) is kept, one transfer
    // adds 4 ms (120 points); at 20 ms of latency the floor is 600.
    for (const Case c : {Case{0, 300, 420}, Case{20, 600, 720}}) {
        SCOPED_TRACE(c.latencyMs);
        usbContext = std::make_shared<test::FakeUsbContext>();
        core::ScopedControllerTiming latency{c.latencyMs, 2000};
        auto device = add();
        auto controller = connect();
        ASSERT_TRUE(controller);
        const auto levels = controller->paceLevels(30000);
        EXPECT_EQ(levels.floor, c.floor);
        EXPECT_EQ(levels.top, c.top);
        controller->startThread();
        ASSERT_TRUE(run(1'000'000'000, 1'000'000, [&] { return device->pointsReceived() >= 1000; }));
        device->clearRecords();
        const std::uint64_t before = device->pointsReceived();
        ASSERT_TRUE(run(1'000'000'000, 1'000'000));  // one simulated second
        controller->stopThread();

        const auto sizes = device->pointTransfers();
        EXPECT_LE(sizes.size(), 30000u / 120 + 1);
        for (int bytes : sizes) EXPECT_GE(bytes, 120 * 8);
        EXPECT_EQ(device->underrunPoints(), 0);
        EXPECT_EQ(device->overflowPoints(), 0);
        // Played at the rate: what arrived in the second is the rate within
        // one transfer and the worker's 1 ms step.
        EXPECT_NEAR(static_cast<double>(device->pointsReceived() - before), 30000.0, 120 + 30);
    }
}

TEST_F(LaserCubeUsbPacingTest, ATransferSlowerThanTheBufferKeepsTheEstimateOnTheDevice) {
    auto device = add();
    auto controller = connect();
    ASSERT_TRUE(controller);
    controller->startThread();
    ASSERT_TRUE(run(1'000'000'000, 1'000'000, [&] { return device->pointsReceived() >= 1000; }));
    // One transfer spends 30 ms on the bus: the 300 to 420 points in the
    // device play out, and it runs dry before the new points land.
    const std::size_t transfers = device->pointTransfers().size();
    device->setBusTimeNs(30'000'000);
    ASSERT_TRUE(run(1'000'000'000, 1'000'000, [&] { return device->pointTransfers().size() > transfers; }));
    device->setBusTimeNs(0);
    EXPECT_GT(device->underrunPoints(), 0);
    // The estimate follows the device from there: no drift, no overflow.
    ASSERT_TRUE(run(500'000'000, 1'000'000));
    const auto estimate = controller->estimateBufferFill();
    ASSERT_TRUE(estimate);
    EXPECT_NEAR(estimate->fill, device->fill(), 2);
    EXPECT_LE(device->fill(), 420 + 1);
    controller->stopThread();
    EXPECT_EQ(device->overflowPoints(), 0);
}

TEST_F(LaserCubeUsbPacingTest, LevelsKeepTheTargetsHeadroomBelowTheCapacity) {
    struct Case {
        std::uint32_t rate;
        std::int64_t latencyMs;
        std::uint32_t perTransfer;
        int floor, top;
    };
    const Case cases[] = {
        {100000, 0, 0, 496, 896},    // 10 ms would not leave room for a 4 ms transfer
        {100000, 20, 0, 496, 896},   //
        {100000, 0, 256, 640, 896},  // the device's own transfer size
        {30000, 100, 0, 776, 896},   // a long latency: the target's headroom, less one transfer
        {20000, 40, 0, 800, 880},    //
        {1000, 0, 0, 128, 132},      // slow: the 128-point floor, 4 points a transfer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " points/s, " << c.latencyMs << " ms, " << c.perTransfer);
        core::ScopedControllerTiming latency{c.latencyMs, 2000};
        usbContext = std::make_shared<test::FakeUsbContext>();
        usbContext->add(std::make_shared<FakeLaserCubeDevice>("LC1", 0, c.perTransfer));
        auto controller = connect();
        ASSERT_TRUE(controller);
        const auto levels = controller->paceLevels(c.rate);
        EXPECT_EQ(levels.floor, c.floor);
        EXPECT_EQ(levels.top, c.top);
    }
}

TEST_F(LaserCubeUsbPacingTest, RequestsAskForAtMost128PointsAtLeastAndTheDeviceLimitAtMost) {
    auto device = add(64);  // the device takes 64 points per transfer
    auto controller = connect();
    ASSERT_TRUE(controller);
    controller->startThread();
    ASSERT_TRUE(run(1'000'000'000, 1'000'000, [&] { return device->pointsReceived() >= 3000; }));
    controller->stopThread();
    for (const auto& [needMin, needMax] : takeRequests()) {
        EXPECT_EQ(needMax, 64u);
        EXPECT_EQ(needMin, 64u);
    }

    // Without a device limit the first request fills from empty to the top
    // (420 points at 30,000/s), of which at least 128 must come.
    auto other = std::make_shared<FakeLaserCubeDevice>("LC2", 40000, 0);
    usbContext->add(other);
    auto second = std::make_shared<LaserCubeUsbController>(usbContext);
    second->setPointCallback([this](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
        {
            std::lock_guard lock(requestsMutex);
            requests.emplace_back(request.needMin, request.needMax);
        }
        out.resize(request.needMin);
    });
    ASSERT_FALSE(second->connect(LaserCubeUsbControllerInfo("LC2")));
    second->startThread();
    ASSERT_TRUE(run(1'000'000'000, 1'000'000, [&] { return other->pointTransfers().size() >= 3; }));
    second->stopThread();
    const auto asked = takeRequests();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0], (std::pair<std::uint64_t, std::uint64_t>{128, 420}));
    EXPECT_EQ(other->pointTransfers()[0], 128 * 8);  // the source gave the minimum: that is what went out
}

TEST_F(LaserCubeUsbPacingTest, InterfacesAreReleasedDataFirst) {
    auto device = add();
    LaserCubeUsbManager manager(usbContext);
    ASSERT_EQ(manager.discover().size(), 1u);
    EXPECT_EQ(device->releaseOrder(), (std::vector<int>{1, 0}));  // the discovery probe
    device->clearTransfers();
    auto controller = connect();
    ASSERT_TRUE(controller);
    controller->close();
    EXPECT_EQ(device->releaseOrder(), (std::vector<int>{1, 0}));
    EXPECT_EQ(device->openHandles(), 0);
}

TEST_F(LaserCubeUsbPacingTest, DiscoveryAvailability) {
    struct Case {
        test::UsbHold hold;
        UsbOp failOp;
        int failCode;
        core::ControllerAvailability availability;
    };
    const Case cases[] = {
        {test::UsbHold::None, UsbOp::Descriptor, 0, core::ControllerAvailability::Idle},
        {test::UsbHold::OpenBusy, UsbOp::Descriptor, 0, core::ControllerAvailability::Busy},
        {test::UsbHold::OpenAccess, UsbOp::Descriptor, 0, core::ControllerAvailability::Busy},
        {test::UsbHold::ClaimBusy, UsbOp::Descriptor, 0, core::ControllerAvailability::Busy},
        {test::UsbHold::None, UsbOp::SetAlternate, usb::kErrorIo, core::ControllerAvailability::Busy},
        // Opened for the serial, then the probe's open fails otherwise.
        {test::UsbHold::None, UsbOp::Open, usb::kErrorIo, core::ControllerAvailability::Unknown},
        {test::UsbHold::None, UsbOp::Open, usb::kErrorNoMem, core::ControllerAvailability::Unknown},
    };
    auto device = add();
    LaserCubeUsbManager manager(usbContext);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.availability));
        device->setHold(c.hold);
        if (c.failOp == UsbOp::Open) device->failNext(UsbOp::Open, UsbFault::pass());
        if (c.failCode != 0) device->failNext(c.failOp, UsbFault::fail(c.failCode));
        if (c.hold == test::UsbHold::OpenBusy || c.hold == test::UsbHold::OpenAccess) {
            // The serial cannot be read through a refused open: such a
            // device is not listed.
            EXPECT_TRUE(manager.discover().empty());
            continue;
        }
        const auto infos = manager.discover();
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0]->availability, static_cast<int>(c.availability));
        EXPECT_EQ(device->openHandles(), 0);
        EXPECT_TRUE(device->claimedInterfaces().empty());
    }
}

TEST_F(LaserCubeUsbPacingTest, EveryReleaseIsOneLostConnection) {
    struct Case {
        const char* name;
        std::function<void(FakeLaserCubeDevice&)> fail;
        const char* line;
        const char* event;
        std::size_t events;
    };
    const Case cases[] = {
        {"short transfer", [](FakeLaserCubeDevice& d) { d.failNext(UsbOp::BulkOut, UsbFault::shortTransfer(16)); },
         "[LaserCubeUsbController] send failed serial LC1 reason short_transfer consecutive 1 transferred 16 expected",
         "usb.transfer_failed", 1},
        {"pipe", [](FakeLaserCubeDevice& d) { d.failNext(UsbOp::BulkOut, UsbFault::fail(usb::kErrorPipe)); },
         "[LaserCubeUsbController] send failed serial LC1 reason LIBUSB_ERROR_PIPE consecutive 1 transferred 0 "
         "expected",
         "usb.transfer_failed", 1},
        {"send timeouts", [](FakeLaserCubeDevice& d) { d.failNext(UsbOp::BulkOut, UsbFault::timeout(), 30); },
         "[LaserCubeUsbController] requesting USB reconnect after send timeouts serial LC1 consecutive 10",
         "usb.timeout", 10},
        {"rate sync", [](FakeLaserCubeDevice& d) { d.failCommand(0x82, 10); },
         "[LaserCubeUsbController] requesting USB reconnect after control errors serial LC1 consecutive 10",
         "usb.status_error", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbContext = std::make_shared<test::FakeUsbContext>();
        auto device = add();
        auto controller = connect();
        ASSERT_TRUE(controller);
        controller->startThread();
        ASSERT_TRUE(run(1'000'000'000, 1'000'000, [&] { return device->pointsReceived() >= 1000; }));
        c.fail(*device);
        if (std::string(c.name) == "rate sync") controller->setPointRate(20000);
        const std::uint64_t before = device->pointsReceived();
        ASSERT_TRUE(run(10'000'000'000, 5'000'000, [&] {
            return controller->failureCounts().reconnectAttempts == 0 &&
                   logs.count("[LaserCubeUsbController] USB reconnected serial LC1 attempts 1") == 1 &&
                   device->pointsReceived() > before + 1000;
        }));
        controller->stopThread();
        EXPECT_EQ(logs.count(c.line), 1u);
        EXPECT_EQ(controller->eventCount(c.event), c.events);
        EXPECT_EQ(controller->eventCount("usb.connection_lost"), 1u);
        controller->close();
        logs.clear();
    }
}

}  // namespace
}  // namespace orvane::lasercubeusb

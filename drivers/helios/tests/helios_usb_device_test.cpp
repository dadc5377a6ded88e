// HeliosUsbDevice and the open, probe, name and listing helpers against the
// fake USB stack: command order, close rules, result codes of failed
// transfers, the capped reply drain and the guarded listing.

#include "drivers/helios/helios_usb_device.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/usb/device_list.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/usb/fake_usb.hpp"

namespace orvane::helios {
namespace {

using test::FakeHeliosDevice;
using test::UsbFault;
using test::UsbOp;
using Bytes = std::vector<std::uint8_t>;

// Works on the device class and its helpers directly, without a controller or worker thread, so
// command records can be compared exactly. The firmware number has four different bytes, which
// exposes a wrong byte order.
class HeliosUsbDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake->setTopology(1, 7, {1, 1});
        usbContext.add(fake);
    }
    // Opens by path and hands the handle over to the device object. Gives null when the open
    // fails, so callers assert on the result before using it.
    std::unique_ptr<HeliosUsbDevice> open() {
        HeliosOpenResult opened = openHeliosUsbConnection(&usbContext, "1-1");
        if (!opened.handle) return {};
        return std::make_unique<HeliosUsbDevice>(std::move(opened.handle), opened.firmwareVersion, usbMutex);
    }
    // Sends zeroed points, as these tests look at result codes and command order and not at point
    // data. The default 300 points make a 2105-byte packet.
    int writeFrame(HeliosUsbDevice& device, std::uint32_t count = 300) {
        std::vector<HeliosFramePoint> points(count);
        return device.WriteFrameExtended(30000, 2, points.data(), count);
    }
    std::size_t countCommand(std::uint8_t first) {
        std::size_t n = 0;
        for (const auto& c : fake->commands()) n += (!c.empty() && c[0] == first) ? 1 : 0;
        return n;
    }

    platform::ManualClock clock{1'000'000'000'000LL, true};
    platform::ScopedClockOverride useClock{clock};
    test::FakeUsbContext usbContext;
    std::shared_ptr<FakeHeliosDevice> fake = std::make_shared<FakeHeliosDevice>("Laser", "00012345", 0x01020304);
    std::shared_ptr<std::mutex> usbMutex = std::make_shared<std::mutex>();
};

TEST_F(HeliosUsbDeviceTest, OpenSetsUpTheInterfaceAndReadsTheFirmware) {
    const std::int64_t before = clock.nowNs();
    auto device = open();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->firmwareVersion(), 0x01020304);
    EXPECT_EQ(fake->claimedInterfaces(), std::vector<int>{0});
    EXPECT_GE(clock.nowNs() - before, 100'000'000);  // the settle wait
    // The comparison is exact: the firmware query comes first, then the version command, and the
    // output is not started by opening.
    EXPECT_EQ(fake->commands(), (std::vector<Bytes>{{0x04, 0x00}, {0x07, 0x0C}}));
    // An unknown path, a missing context and an empty path all give an empty handle instead of an
    // error.
    EXPECT_FALSE(openHeliosUsbConnection(&usbContext, "1-2").handle);
    EXPECT_FALSE(openHeliosUsbConnection(nullptr, "1-1").handle);
    EXPECT_FALSE(openHeliosUsbConnection(&usbContext, "").handle);
}

TEST_F(HeliosUsbDeviceTest, OpenSkipsDevicesThatCannotBeSetUp) {
    for (UsbOp op : {UsbOp::Open, UsbOp::Claim, UsbOp::SetAlternate}) {
        // Each fault is used up by one call, so every round fails at a different step of the open.
        // A failure at a later step must undo the earlier ones, which the handle and claim checks
        // below confirm.
        fake->failNext(op, UsbFault::fail(usb::kErrorBusy));
        EXPECT_FALSE(openHeliosUsbConnection(&usbContext, "1-1").handle);
        EXPECT_EQ(fake->openHandles(), 0);
        EXPECT_TRUE(fake->claimedInterfaces().empty());
    }
}

TEST_F(HeliosUsbDeviceTest, ADeviceThatKeepsAnsweringCannotWedgeTheDrain) {
    fake->setChatty(true);
    auto device = open();
    ASSERT_TRUE(device);
    // The drain stops at its cap; the firmware query reads its 3 tries.
    EXPECT_LE(fake->replyReads(), kMaxDrainReads + 6);
    // The first device must let go of the interface, or the probe would find it busy.
    device.reset();
    fake->clearRecords();
    std::vector<usb::DeviceRef> devices;
    ASSERT_EQ(usbContext.getDeviceList(devices), 1);
    HeliosUsbProbe probe = probeHeliosDevice(devices[0].get());
    EXPECT_TRUE(probe.handle);
    // The probe does nothing with replies beyond the drain, so the count is exactly the cap, where
    // the full open above also makes firmware reads.
    EXPECT_EQ(fake->replyReads(), kMaxDrainReads);
}

TEST_F(HeliosUsbDeviceTest, StartCommandPrecedesTheFirstFrameAfterEveryOpen) {
    auto device = open();
    ASSERT_TRUE(device);
    fake->clearRecords();
    EXPECT_EQ(writeFrame(*device), 1);
    EXPECT_EQ(writeFrame(*device), 1);
    // Two frames but a single start command: it belongs to the open, not to the frame.
    EXPECT_EQ(fake->commands(), (std::vector<Bytes>{{0x02, 0x01}}));
    ASSERT_EQ(fake->frameCount(), 2u);
    EXPECT_EQ(fake->frames()[0].bytes.size(), 2105u);

    // A closed device refuses frames until it is reopened.
    device->markClosed();
    EXPECT_EQ(writeFrame(*device), kHeliosDeviceClosed);
    ASSERT_TRUE(device->reopen(&usbContext, "1-1"));
    // Cleared after the reopen, so its firmware and version commands stay out of the comparison
    // below.
    fake->clearRecords();
    EXPECT_EQ(writeFrame(*device), 1);
    EXPECT_EQ(fake->commands(), (std::vector<Bytes>{{0x02, 0x01}}));
}

TEST_F(HeliosUsbDeviceTest, FailedTransfersGiveTheirCodes) {
    // One fault, the code the frame write must return, and whether the device counts as closed
    // afterwards.
    struct Case {
        UsbOp op;
        UsbFault fault;
        int code;
        bool closes;
    };
    // The codes are the libusb ones offset by -5000, such as -9 for a pipe error giving -5009.
    // Only an I/O error and a missing device close the connection; after the others it can be used
    // again. The InterruptOut rows hit the start command, whose failure is returned in place of a
    // frame result.
    const Case cases[] = {
        {UsbOp::BulkOut, UsbFault::timeout(), kHeliosTimeout, false},
        {UsbOp::BulkOut, UsbFault::shortTransfer(64), kHeliosUnexpectedResult, false},
        {UsbOp::BulkOut, UsbFault::fail(usb::kErrorPipe), -5009, false},
        {UsbOp::BulkOut, UsbFault::fail(usb::kErrorIo), -5001, true},
        {UsbOp::BulkOut, UsbFault::noDevice(), -5004, true},
        {UsbOp::InterruptOut, UsbFault::shortTransfer(1), kHeliosUnexpectedResult, false},
        {UsbOp::InterruptOut, UsbFault::timeout(), kHeliosTimeout, false},
    };
    for (const auto& c : cases) {
        // Opened afresh for each row, so the start command is due again and a closed state does
        // not carry over.
        auto device = open();
        ASSERT_TRUE(device);
        fake->failNext(c.op, c.fault);
        EXPECT_EQ(writeFrame(*device), c.code) << heliosErrorName(c.code);
        EXPECT_EQ(device->isClosed(), c.closes) << heliosErrorName(c.code);
    }
}

TEST_F(HeliosUsbDeviceTest, StatusExchange) {
    auto device = open();
    ASSERT_TRUE(device);
    // 1 means ready for a frame, 0 not yet, and negative values are errors.
    EXPECT_EQ(device->getStatus(), 1);
    EXPECT_EQ(writeFrame(*device), 1);
    EXPECT_EQ(writeFrame(*device), 1);
    EXPECT_EQ(device->getStatus(), 0);  // the second frame waits for the first to play
    // 300 points at 30000 pps play for 10 ms, after which the waiting frame starts and there is
    // room for another.
    clock.advanceMs(10);
    EXPECT_EQ(device->getStatus(), 1);

    fake->failNext(UsbOp::InterruptIn, UsbFault::timeout());
    EXPECT_EQ(device->getStatus(), kHeliosTimeout);
    // Neither this failure nor the timeout before it closes the device, or the calls that follow
    // would return the closed code.
    fake->failNext(UsbOp::InterruptIn, UsbFault::shortTransfer(1));
    EXPECT_EQ(device->getStatus(), kHeliosUnexpectedResult);
    // The first call after the unplug reports the missing device and closes the connection. Later
    // calls return the closed code instead.
    fake->unplug();
    EXPECT_EQ(device->getStatus(), -5004);
    EXPECT_TRUE(device->isClosed());
    EXPECT_EQ(device->getStatus(), kHeliosDeviceClosed);
}

TEST_F(HeliosUsbDeviceTest, CloseSendsTheCloseCommandOnceAndAlwaysFreesTheHandle) {
    {  // closing twice sends the close command once
        auto device = open();
        fake->clearRecords();
        device->close();
        device->close();
        EXPECT_EQ(countCommand(0x01), 1u);
        EXPECT_EQ(fake->openHandles(), 0);
        EXPECT_TRUE(fake->claimedInterfaces().empty());
        // Destroying the object closes it too, and must not repeat the command.
        device.reset();
        EXPECT_EQ(countCommand(0x01), 1u);
    }
    {  // an I/O error closed it already: no close command
        auto device = open();
        fake->clearRecords();
        fake->failNext(UsbOp::BulkOut, UsbFault::fail(usb::kErrorIo));
        // The result is ignored; the write serves to run into the I/O error that closes the
        // device.
        writeFrame(*device);
        device->close();
        EXPECT_EQ(countCommand(0x01), 0u);
        EXPECT_EQ(fake->openHandles(), 0);
    }
    {  // a lost device: no call on the device, the handle is still freed
        auto device = open();
        // Opening already made calls on the handle, so this count is the baseline for "no further
        // call".
        const int calls = fake->handleCalls();
        device->markLost();
        device->close();
        EXPECT_EQ(fake->handleCalls(), calls);
        EXPECT_EQ(fake->openHandles(), 0);
    }
    HeliosUsbDevice empty(nullptr, 0, usbMutex);
    // Both the handle and the points are missing. The closed code is expected, so the handle has
    // to be checked before the points.
    EXPECT_EQ(empty.WriteFrameExtended(30000, 2, nullptr, 0), kHeliosDeviceClosed);
}

TEST_F(HeliosUsbDeviceTest, NameAndFirmwareExchanges) {
    // A null device gives an empty probe, not a crash.
    auto probe = probeHeliosDevice(nullptr);
    EXPECT_FALSE(probe.handle);
    std::vector<usb::DeviceRef> devices;
    ASSERT_EQ(usbContext.getDeviceList(devices), 1);
    probe = probeHeliosDevice(devices[0].get());
    ASSERT_TRUE(probe.handle);
    EXPECT_TRUE(probe.claimed);
    EXPECT_EQ(readDeviceName(probe.handle.get()).name, "Laser");
    EXPECT_TRUE(writeDeviceName(probe.handle.get(), ""));
    // An empty name is a valid answer and must differ from a failed read: ok says that the device
    // replied, empty that the name has no characters.
    const HeliosNameQuery empty = readDeviceName(probe.handle.get());
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.empty);
    // Only 10 of the 32 bytes go out, and a partly sent name counts as a failure.
    fake->failNext(UsbOp::InterruptOut, UsbFault::shortTransfer(10));
    EXPECT_FALSE(writeDeviceName(probe.handle.get(), "New"));
    // With no replies the name query reports failure and the firmware query gives 0, its value for
    // unknown.
    fake->setMute(true);
    EXPECT_FALSE(readDeviceName(probe.handle.get()).ok);
    EXPECT_EQ(queryFirmwareVersion(probe.handle.get()), 0);
    EXPECT_FALSE(readDeviceName(nullptr).ok);
    // A probe keeps its handle and claim until it is released, so the caller has to do this after
    // the last exchange.
    releaseProbe(probe);
    EXPECT_EQ(fake->openHandles(), 0);
}

TEST_F(HeliosUsbDeviceTest, ProbeReportsDevicesHeldElsewhereAsBusy) {
    // The first three rows make the device look held by another program. The last two inject a
    // single fault instead.
    struct Case {
        test::UsbHold hold;
        UsbOp failOp;
        int failCode;
        bool busy;
    };
    // A failCode of 0 means that no fault is injected, and failOp is then unused. Failing to set
    // the alternate setting counts as busy, while a plain I/O error on open does not.
    const Case cases[] = {
        {test::UsbHold::OpenBusy, UsbOp::Descriptor, 0, true},
        {test::UsbHold::OpenAccess, UsbOp::Descriptor, 0, true},
        {test::UsbHold::ClaimBusy, UsbOp::Descriptor, 0, true},
        {test::UsbHold::None, UsbOp::SetAlternate, usb::kErrorIo, true},
        {test::UsbHold::None, UsbOp::Open, usb::kErrorIo, false},
    };
    for (const auto& c : cases) {
        // Set anew in each round, so the hold of the row before does not linger.
        fake->setHold(c.hold);
        if (c.failCode != 0) fake->failNext(c.failOp, UsbFault::fail(c.failCode));
        std::vector<usb::DeviceRef> devices;
        ASSERT_EQ(usbContext.getDeviceList(devices), 1);
        HeliosUsbProbe probe = probeHeliosDevice(devices[0].get());
        EXPECT_EQ(probe.busy, c.busy);
        // A busy result carries no handle. The checks below add that nothing stays open or
        // claimed, even where the failure came after the open.
        EXPECT_FALSE(probe.handle);
        EXPECT_FALSE(probe.claimed);
        EXPECT_EQ(fake->openHandles(), 0);
        EXPECT_TRUE(fake->claimedInterfaces().empty());
    }
}

TEST_F(HeliosUsbDeviceTest, UsbPaths) {
    std::vector<usb::DeviceRef> devices;
    fake->setTopology(1, 7, {1, 4});
    ASSERT_EQ(usbContext.getDeviceList(devices), 1);
    EXPECT_EQ(usbPathOf(devices[0].get()), "1-4");
    fake->setTopology(1, 7, {});
    // The same device reference is asked again after the topology changed. Without ports the path
    // is made from the bus and device numbers.
    EXPECT_EQ(usbPathOf(devices[0].get()), "bus1-dev7");
    fake->setTopology(3, 12, {1, 4, 2});
    // The bus number is 3 here and does not appear: ports alone make up the path.
    EXPECT_EQ(usbPathOf(devices[0].get()), "1-4-2");
    EXPECT_EQ(usbPathOf(nullptr), "unknown");
}

TEST_F(HeliosUsbDeviceTest, GuardedListingContainsAFault) {
    test::LogCapture logs;
    // Starts with one null entry, so the check for an empty list shows that the call cleared it.
    std::vector<usb::DeviceRef> devices{nullptr};
    usbContext.throwOnNextListing(0xC0000005u);
    // -99 is returned for a listing that throws, apart from the codes libusb itself returns.
    EXPECT_EQ(usb::guardedGetDeviceList(&usbContext, &devices, "HeliosController::openUsbConnection"), -99);
    EXPECT_TRUE(devices.empty());
    ASSERT_EQ(logs.errorLines().size(), 1u);
    EXPECT_EQ(logs.errorLines()[0],
              "[libusb] libusb_get_device_list crashed caller "
              "HeliosController::openUsbConnection exception 0xc0000005");
    usbContext.throwOnNextListing(1);
    // An empty caller name is logged as "unknown", and the exception code is padded to eight hex
    // digits.
    EXPECT_EQ(usb::guardedGetDeviceList(&usbContext, &devices, ""), -99);
    EXPECT_NE(logs.errorLines()[1].find("caller unknown exception 0x00000001"), std::string::npos);
    usbContext.failNextListing(usb::kErrorNoMem);
    // An ordinary error code is passed through unchanged.
    EXPECT_EQ(usb::guardedGetDeviceList(&usbContext, &devices, "x"), usb::kErrorNoMem);
    EXPECT_EQ(usb::guardedGetDeviceList(&usbContext, nullptr, "x"), -2);
    // The faults are used up, so the listing works again and finds the one device.
    EXPECT_EQ(usb::guardedGetDeviceList(&usbContext, &devices, "x"), 1);
    // An open through a faulting listing finds nothing and does not throw.
    usbContext.throwOnNextListing(5);
    EXPECT_FALSE(openHeliosUsbConnection(&usbContext, "1-1").handle);
}

}  // namespace
}  // namespace orvane::helios

// Every transfer the Helios driver makes, byte for byte with its endpoint,
// buffer size and timeout, against the emulated device; the command helper's
// length guard; frames the device cannot take ("too many points").

#include <gtest/gtest.h>

#include "drivers/helios/helios_usb_device.hpp"
#include "platform/clock.hpp"
#include "test_support/usb/fake_usb.hpp"

namespace orvane::helios {
namespace {

using test::FakeHeliosDevice;
using test::UsbOp;
using test::UsbTransferRecord;
using Bytes = std::vector<std::uint8_t>;

UsbTransferRecord out(Bytes bytes, unsigned timeoutMs) {
    const int length = static_cast<int>(bytes.size());
    return {UsbOp::InterruptOut, 0x06, std::move(bytes), length, timeoutMs};
}
UsbTransferRecord reply(unsigned timeoutMs) { return {UsbOp::InterruptIn, 0x83, {}, 32, timeoutMs}; }
UsbTransferRecord frame(int length, unsigned timeoutMs) { return {UsbOp::BulkOut, 0x02, {}, length, timeoutMs}; }

class HeliosWireTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake->setTopology(1, 7, {1, 1});
        usbContext.add(fake);
    }
    // The transfers since the last look; frame contents are checked by the
    // packet tests, so only their size is kept here.
    std::vector<UsbTransferRecord> take() {
        auto records = fake->transfers();
        fake->clearTransfers();
        for (auto& r : records) {
            if (r.op == UsbOp::BulkOut) r.bytes.clear();
        }
        return records;
    }
    std::unique_ptr<HeliosUsbDevice> open() {
        HeliosOpenResult opened = openHeliosUsbConnection(&usbContext, "1-1");
        if (!opened.handle) return {};
        return std::make_unique<HeliosUsbDevice>(std::move(opened.handle), opened.firmwareVersion, usbMutex);
    }

    platform::ManualClock clock{1'000'000'000'000LL, true};
    platform::ScopedClockOverride useClock{clock};
    test::FakeUsbContext usbContext;
    std::shared_ptr<FakeHeliosDevice> fake = std::make_shared<FakeHeliosDevice>("Laser", "00012345", 7);
    std::shared_ptr<std::mutex> usbMutex = std::make_shared<std::mutex>();
};

TEST_F(HeliosWireTableTest, EveryCommandWithItsBytesAndTimeout) {
    // Open: one drain read (5 ms; nothing pending), firmware query and reply
    // (32 ms each way), then 0x07 0x0C (32 ms).
    auto device = open();
    ASSERT_TRUE(device);
    EXPECT_EQ(take(),
              (std::vector<UsbTransferRecord>{reply(5), out({0x04, 0x00}, 32), reply(32), out({0x07, 0x0C}, 32)}));

    // Status poll: 16 ms each way.
    EXPECT_EQ(device->getStatus(), 1);
    EXPECT_EQ(take(), (std::vector<UsbTransferRecord>{out({0x03, 0x00}, 16), reply(16)}));

    // The first frame after the open: 0x02 0x01 (16 ms), then the packet with
    // a timeout of length / 32 + 8 ms; the largest packet gets 903 ms.
    std::vector<HeliosFramePoint> points(4095);
    EXPECT_EQ(device->WriteFrameExtended(30000, 2, points.data(), 300), 1);
    EXPECT_EQ(take(), (std::vector<UsbTransferRecord>{out({0x02, 0x01}, 16), frame(2105, 73)}));
    EXPECT_EQ(device->WriteFrameExtended(30000, 2, points.data(), 4095), 1);
    EXPECT_EQ(take(), (std::vector<UsbTransferRecord>{frame(28670, 903)}));

    // Close: 0x01 0x00 (16 ms), no reply read.
    device->close();
    EXPECT_EQ(take(), (std::vector<UsbTransferRecord>{out({0x01, 0x00}, 16)}));

    // Discovery's exchanges on a probed device: the drain, the name query
    // (32 ms each way) and the 32-byte name write (32 ms).
    std::vector<usb::DeviceRef> devices;
    ASSERT_EQ(usbContext.getDeviceList(devices), 1);
    HeliosUsbProbe probe = probeHeliosDevice(devices[0].get());
    ASSERT_TRUE(probe.handle);
    EXPECT_EQ(take(), (std::vector<UsbTransferRecord>{reply(5)}));
    EXPECT_EQ(readDeviceName(probe.handle.get()).name, "Laser");
    EXPECT_EQ(take(), (std::vector<UsbTransferRecord>{out({0x05, 0x00}, 32), reply(32)}));
    ASSERT_TRUE(writeDeviceName(probe.handle.get(), "AB"));
    Bytes named(32, 0);
    named[0] = 0x06;
    named[1] = 'A';
    named[2] = 'B';
    EXPECT_EQ(take(), (std::vector<UsbTransferRecord>{out(named, 32)}));
    releaseProbe(probe);
}

TEST_F(HeliosWireTableTest, CommandsLongerThanOnePacketAreRefused) {
    std::vector<usb::DeviceRef> devices;
    ASSERT_EQ(usbContext.getDeviceList(devices), 1);
    HeliosUsbProbe probe = probeHeliosDevice(devices[0].get());
    ASSERT_TRUE(probe.handle);
    take();
    const Bytes big(64, 0x06);
    EXPECT_FALSE(sendCommand(*probe.handle, big.data(), 33, 32));
    EXPECT_FALSE(sendCommand(*probe.handle, big.data(), 0, 32));
    EXPECT_FALSE(sendCommand(*probe.handle, big.data(), -1, 32));
    EXPECT_FALSE(sendCommand(*probe.handle, nullptr, 2, 32));
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(sendCommand(*probe.handle, big.data(), 32, 32));
    EXPECT_EQ(take(), (std::vector<UsbTransferRecord>{out(Bytes(32, 0x06), 32)}));
    releaseProbe(probe);
}

TEST_F(HeliosWireTableTest, FramesTooLongForAnyRateAreRefusedWithoutTraffic) {
    // 40950 points at 30 points per second: decimated by 11, the rate drops
    // to 2, below what the device plays.
    std::vector<HeliosFramePoint> points(40950);
    std::vector<std::uint8_t> packet;
    std::vector<HeliosFramePoint> scratch;
    EXPECT_EQ(encodeHeliosFrame(30, 2, points.data(), 40950, packet, scratch), kHeliosTooManyPoints);
    EXPECT_TRUE(packet.empty());
    EXPECT_EQ(encodeHeliosFrame(77, 2, points.data(), 40950, packet, scratch), 1);  // 77 / 11 = 7 still plays

    auto device = open();
    ASSERT_TRUE(device);
    take();
    EXPECT_EQ(device->WriteFrameExtended(30, 2, points.data(), 40950), kHeliosTooManyPoints);
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(device->isClosed());
    EXPECT_EQ(heliosErrorName(kHeliosTooManyPoints), "too_many_points");
}

}  // namespace
}  // namespace orvane::helios

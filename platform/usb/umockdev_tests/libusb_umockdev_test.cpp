// The libusb backend of the USB layer against devices emulated by umockdev:
// unmodified libusb reads the emulated sysfs and talks usbdevfs to an ioctl
// handler here that plays a small device (descriptors, strings, claims,
// transfers, a transfer that stalls part way, an unplug). The program runs
// under umockdev-wrapper; without it (or under the address sanitizer, whose
// runtime refuses the preload) every case is skipped and says why.

#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <umockdev.h>

#include "platform/usb/device_list.hpp"
#include "platform/usb/libusb_backend.hpp"
#include "test_support/wait.hpp"

namespace orvane::usb {
namespace {

// One emulated device's behaviour, changed by the tests.
struct EmulatedDevice {
    // handleIoctl holds this for a whole request. A test takes it to change or read the fields,
    // but must release it before any libusb call that reaches the handler, which would otherwise
    // wait for it.
    std::mutex mutex;
    std::vector<std::string> strings;  // index 1..n
    bool claimBusy = false;
    bool unplugged = false;
    // Negative turns the stall off, and a transfer no longer than the limit completes normally.
    int stallAfter = -1;  // a bulk OUT takes this many bytes and then hangs until discarded
    std::vector<std::uint8_t> received;
    // Client addresses of submitted URBs: ready to reap, or waiting for a discard.
    std::deque<gulong> done;
    // An address leaves this queue only through a discard, which moves it to done.
    std::deque<gulong> pending;
};

std::vector<std::uint8_t> stringDescriptor(const EmulatedDevice& device, int index) {
    // Index 0 is not a text but the language table, which libusb reads first to pick a language.
    if (index == 0) return {4, 3, 0x09, 0x04};
    // Text indexes start at 1. submit turns down an index above the number of strings, so at()
    // does not throw for its calls.
    const std::string& text = device.strings.at(static_cast<std::size_t>(index - 1));
    // Two header bytes plus two for each character: "Maker" gives 2 + 2 * 5 = 12. The length is a
    // single byte, so a text can have at most 126 characters.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    // Widens each character to UTF-16, low byte first, with a zero high byte; this is right for
    // ASCII text only.
    for (char c : text) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
    return out;
}

// Plays the kernel's part for one URB: it answers a control request, stores OUT data or ends an IN
// transfer with no data. The URB's client address then goes to done, or to pending if it stalls,
// for a later reap. The caller holds the device mutex.
void submit(EmulatedDevice& device, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The ioctl argument points into the client's memory, so it is resolved in two steps: first
    // the URB itself, then the data its buffer field points to, whose size is known only from the
    // URB.
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(urb->buffer_length), nullptr);
    std::uint8_t* bytes = buffer->data;
    urb->status = 0;
    urb->actual_length = 0;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // GET_DESCRIPTOR of a string: the setup packet, then the answer.
        const int index = bytes[2];
        // The wanted length is little-endian: bytes 0x04 and 0x01 mean 0x0104, or 260.
        const int wanted = bytes[6] | (bytes[7] << 8);
        if (bytes[1] != 6 || bytes[3] != 3 || index > static_cast<int>(device.strings.size())) {
            // A stalled endpoint is reported as -EPIPE in the URB's status; the submit ioctl
            // itself still succeeds.
            urb->status = -EPIPE;
        } else {
            const auto reply = stringDescriptor(device, index);
            // Bounded by what was asked for, what exists and the room behind the 8-byte setup
            // packet. Asking for 255 bytes of "Maker" with a 263-byte buffer gives min(255, 12,
            // 255) = 12.
            const int n = std::min<int>({wanted, static_cast<int>(reply.size()), urb->buffer_length - 8});
            // A control buffer starts with the setup packet, so the answer goes behind it, and
            // actual_length counts the answer alone.
            std::memcpy(bytes + 8, reply.data(), static_cast<std::size_t>(n));
            urb->actual_length = n;
        }
    } else if ((urb->endpoint & 0x80) == 0) {
        int n = urb->buffer_length;
        // With stallAfter at 64, a 200-byte transfer is cut to 64.
        if (device.stallAfter >= 0) n = std::min(n, device.stallAfter);
        device.received.insert(device.received.end(), bytes, bytes + n);
        urb->actual_length = n;
        if (n < urb->buffer_length) {
            // The bytes taken so far are already in actual_length. Leaving the URB out of done
            // means a reap finds nothing, so the client waits until its timeout and then discards
            // it.
            device.pending.push_back(urbData->client_addr);
            return;
        }
    } else {
        urb->actual_length = 0;  // IN: nothing to say
    }
    device.done.push_back(urbData->client_addr);
}

// Serves every ioctl on the emulated node, one at a time under the device mutex. Each path
// completes the client exactly once and returns TRUE, which tells umockdev that the request was
// handled.
gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& device = *static_cast<EmulatedDevice*>(user);
    std::lock_guard lock(device.mutex);
    const gulong request = umockdev_ioctl_client_get_request(client);
    // Reaping and discarding still work after the unplug, so that libusb can collect URBs
    // submitted before it. Everything else fails at once with ENODEV.
    if (device.unplugged && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_DISCARDURB) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                                  sizeof(std::uint32_t), nullptr);
            // Zero announces no optional usbfs features.
            std::memset(caps->data, 0, sizeof(std::uint32_t));
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
            umockdev_ioctl_client_complete(client, device.claimBusy ? -1 : 0, device.claimBusy ? EBUSY : 0);
            return TRUE;
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETINTERFACE: umockdev_ioctl_client_complete(client, 0, 0); return TRUE;
        case USBDEVFS_SUBMITURB:
            submit(device, client);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_DISCARDURB: {
            // The URB itself is the argument; the test never has more than one in flight.
            if (device.pending.empty()) {
                // Nothing is waiting, as when the URB has already completed; the client then has
                // to reap it instead.
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            UMockdevIoctlData* urb = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                                 sizeof(usbdevfs_urb), nullptr);
            // -ENOENT marks a discarded URB, which libusb takes as cancelled. actual_length is
            // left alone, so the partial count from submit survives.
            if (urb != nullptr) reinterpret_cast<usbdevfs_urb*>(urb->data)->status = -ENOENT;
            // A discarded URB must still be reaped: libusb finishes the transfer only when it gets
            // the URB back.
            device.done.push_back(device.pending.front());
            device.pending.pop_front();
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (device.done.empty()) {
                // Finished URBs are handed out first, even after an unplug. Only with none left
                // does the client learn that the device is gone (ENODEV) or that nothing is ready
                // yet (EAGAIN).
                umockdev_ioctl_client_complete(client, -1, device.unplugged ? ENODEV : EAGAIN);
                return TRUE;
            }
            // Hand back the client's own URB pointer; its fields went back when it was submitted.
            const gulong address = device.done.front();
            device.done.pop_front();
            UMockdevIoctlData* out = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                                 sizeof(void*), nullptr);
            std::memcpy(out->data, &address, sizeof(void*));
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        // ENOTTY is the usual answer for an ioctl that a device does not know.
        default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return TRUE;
    }
}

// Builds the device descriptor followed directly by its one configuration, as the sysfs
// descriptors file holds them. The ids are stored low byte first, so vendor 0x1209 becomes 0x09,
// 0x12. The string indexes 1, 2 and 3 follow the order of EmulatedDevice::strings.
std::vector<std::uint8_t> descriptors(std::uint16_t vendor, std::uint16_t product) {
    std::vector<std::uint8_t> d{18,
                                1,
                                0x00,
                                0x02,
                                0,
                                0,
                                0,
                                64,
                                static_cast<std::uint8_t>(vendor),
                                static_cast<std::uint8_t>(vendor >> 8),
                                static_cast<std::uint8_t>(product),
                                static_cast<std::uint8_t>(product >> 8),
                                0x00,
                                0x01,
                                1,
                                2,
                                3,
                                1};
    const std::vector<std::uint8_t> config{9, 2, 39,   0, 1,  1,    0, 0x80, 50,  // configuration
                                           9, 4, 0,    0, 0,  0xFF, 0, 0,    0,   // interface 0
                                           9, 4, 0,    1, 3,  0xFF, 0, 0,    0,   // alternate 1
                                           7, 5, 0x02, 2, 64, 0,    0};           // bulk OUT
    d.insert(d.end(), config.begin(), config.end());
    // Two interrupt endpoints, 0x06 out and 0x83 in, join the bulk one to make the three that
    // alternate 1 declares.
    d.insert(d.end(), {7, 5, 0x06, 3, 32, 0, 1, 7, 5, 0x83, 3, 32, 0, 1});
    // Replaces the 39 in the table with the real total length of the configuration: 66 bytes in
    // all less the 18 of the device descriptor is 48. Only the low byte is written, so the total
    // must stay below 256.
    d[18 + 2] = static_cast<std::uint8_t>(d.size() - 18);
    return d;
}

// One device in umockdev's record format, with its usbfs node.
std::string usbRecord(const std::string& path, int address, const std::vector<std::uint8_t>& descriptors) {
    char node[32];
    // Address 3 gives bus/usb/001/003; the ioctl handler is attached to the same node under /dev,
    // so the two must agree.
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", address);
    std::string hex;
    char byte[3];
    for (std::uint8_t b : descriptors) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
    }
    // Skipping the 12 characters of "bus/usb/001/" leaves the padded number, such as 003, for
    // DEVNUM.
    return "P: " + path + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
           "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=" + std::string(node + 12) +
           "\nA: busnum=1\nA: devnum=" + std::to_string(address) +
           "\nA: bConfigurationValue=1\nA: speed=480\nH: descriptors=" + hex + "\n";
}

// The cases share one testbed, one emulated device and one libusb context, so a change made by one
// is seen by the next. Each must undo its own settings, and the unplug case has to stay last
// because nothing plugs the device back in.
class LibusbUmockdev : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#if defined(__SANITIZE_ADDRESS__)
        skipReason = "the address sanitizer's runtime refuses umockdev's preload library";
        return;
#endif
        const char* preload = std::getenv("LD_PRELOAD");
        // Without the preload library libusb would look at the machine's real devices instead of
        // the testbed.
        if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
            skipReason = "not running under umockdev-wrapper (libumockdev-preload is not loaded)";
            return;
        }
        testbed = umockdev_testbed_new();
        GError* error = nullptr;
        // Parents come before children: a root hub, a hub on its port 4, and the device under test
        // on that hub's port 2.
        const std::string record = usbRecord("/devices/usb1", 1, descriptors(0x1d6b, 0x0002)) + "\n" +
                                   usbRecord("/devices/usb1/1-4", 2, descriptors(0x05e3, 0x0608)) + "\n" +
                                   usbRecord("/devices/usb1/1-4/1-4.2", 3, descriptors(0x1209, 0xE500));
        if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
            skipReason = std::string("umockdev could not add the devices: ") +
                         (error != nullptr ? error->message : "unknown");
            return;
        }
        heliosPath = g_strdup("/sys/devices/usb1/1-4/1-4.2");
        device.strings = {"Maker", "Helios Laser DAC", "00012345"};
        handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(handleIoctl), &device);
        // Only the third device gets a handler, so it is the only one the tests can open and talk
        // to.
        if (!umockdev_testbed_attach_ioctl(testbed, "/dev/bus/usb/001/003", handler, &error)) {
            skipReason = std::string("umockdev could not attach the ioctl handler: ") +
                         (error != nullptr ? error->message : "unknown");
            return;
        }
        int result = 0;
        // Made last, so that libusb's first scan already finds the emulated devices.
        contextHolder = createLibusbContext(&result);
        if (!contextHolder) skipReason = std::string("libusb_init failed: ") + errorName(result);
    }

    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    }

    // Lists afresh on every call and picks the device by vendor id, which the two hubs do not
    // share. The result is empty once the device is gone, which the unplug case relies on; the
    // returned reference keeps the device alive after the local list ends.
    DeviceRef helios() {
        std::vector<DeviceRef> devices;
        EXPECT_GE(guardedGetDeviceList(contextHolder.get(), &devices, "test"), 0);
        for (auto& d : devices) {
            DeviceDescriptor descriptor;
            if (d->deviceDescriptor(descriptor) == kSuccess && descriptor.vendorId == 0x1209) return d;
        }
        return {};
    }

    static inline std::string skipReason;
    static inline UMockdevTestbed* testbed = nullptr;
    static inline UMockdevIoctlBase* handler = nullptr;
    static inline gchar* heliosPath = nullptr;
    static inline EmulatedDevice device;
    static inline std::shared_ptr<Context> contextHolder;
};

TEST_F(LibusbUmockdev, ListsTheDeviceWithDescriptorAndPortNumbers) {
    auto d = helios();
    ASSERT_TRUE(d);
    DeviceDescriptor descriptor;
    ASSERT_EQ(d->deviceDescriptor(descriptor), kSuccess);
    EXPECT_EQ(descriptor.productId, 0xE500);
    EXPECT_EQ(descriptor.productIndex, 2);
    EXPECT_EQ(descriptor.serialNumberIndex, 3);
    EXPECT_EQ(d->busNumber(), 1);
    EXPECT_EQ(d->deviceAddress(), 3);
    std::uint8_t ports[8];
    // Ports run from the root outwards, so 1-4.2 reads as port 4, then port 2.
    ASSERT_EQ(d->portNumbers(ports, 8), 2);
    EXPECT_EQ(ports[0], 4);
    EXPECT_EQ(ports[1], 2);
}

TEST_F(LibusbUmockdev, ReadsStringDescriptors) {
    auto d = helios();
    ASSERT_TRUE(d);
    std::unique_ptr<DeviceHandle> handle;
    ASSERT_EQ(d->open(handle), kSuccess);
    std::uint8_t text[128] = {};
    // The result counts characters without the terminator: the 34-byte descriptor less its 2-byte
    // header, halved, is 16.
    ASSERT_EQ(handle->stringDescriptorAscii(2, text, sizeof text), 16);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Helios Laser DAC");
    ASSERT_EQ(handle->stringDescriptorAscii(3, text, sizeof text), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "00012345");
}

TEST_F(LibusbUmockdev, ABusyClaimAndATransferThatStallsPartWay) {
    auto d = helios();
    ASSERT_TRUE(d);
    std::unique_ptr<DeviceHandle> handle;
    ASSERT_EQ(d->open(handle), kSuccess);
    {
        std::lock_guard lock(device.mutex);
        device.claimBusy = true;
    }
    // The handler's EBUSY has to arrive as kErrorBusy.
    EXPECT_EQ(handle->claimInterface(0), kErrorBusy);
    {
        std::lock_guard lock(device.mutex);
        device.claimBusy = false;
        device.stallAfter = 64;
        device.received.clear();
    }
    ASSERT_EQ(handle->claimInterface(0), kSuccess);
    std::vector<std::uint8_t> packet(200, 0xAB);
    int transferred = -1;
    // The device takes 64 of the 200 bytes and hangs. After 50 ms libusb discards the URB and
    // reaps it, and the call reports a timeout together with the 64 bytes that did go out.
    EXPECT_EQ(handle->bulkTransfer(0x02, packet.data(), 200, transferred, 50), kErrorTimeout);
    EXPECT_EQ(transferred, 64);
    // Declared after the handle, so it is released before the handle closes.
    std::lock_guard lock(device.mutex);
    EXPECT_EQ(device.received.size(), 64u);
    device.stallAfter = -1;
}

TEST_F(LibusbUmockdev, AnUnpluggedDeviceFailsWithNoDevice) {
    auto d = helios();
    ASSERT_TRUE(d);
    std::unique_ptr<DeviceHandle> handle;
    ASSERT_EQ(d->open(handle), kSuccess);
    ASSERT_EQ(handle->claimInterface(0), kSuccess);
    {
        std::lock_guard lock(device.mutex);
        device.unplugged = true;
    }
    // The event names the device by its sysfs path, so it is sent before that path is removed.
    umockdev_testbed_uevent(testbed, heliosPath, "remove");
    umockdev_testbed_remove_device(testbed, heliosPath);
    std::uint8_t bytes[2] = {3, 0};
    int transferred = 0;
    // The handler refuses the submission with ENODEV, so the call fails straight away without
    // using its 100 ms.
    EXPECT_EQ(handle->interruptTransfer(0x06, bytes, 2, transferred, 100), kErrorNoDevice);
    // The listing drops it once libusb has seen the removal.
    EXPECT_TRUE(test::waitUntil([&] { return !helios(); }));
}

}  // namespace
}  // namespace orvane::usb

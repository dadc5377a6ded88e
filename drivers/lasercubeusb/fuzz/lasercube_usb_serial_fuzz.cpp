// The serial number a LaserCube gives when listed, from arbitrary bytes: the
// device descriptor's ids and serial index, an open that fails, and any
// string the USB stack may return (embedded NULs, bytes outside ASCII, 255
// bytes, nothing, a failure). A serial read is never empty, never holds a
// NUL and fits the reader's buffer; anything that is not a LaserCube with a
// serial index reads nothing.
//
// Input per device: a control byte (bit 0 wrong vendor, bit 1 wrong product,
// bit 2 no serial index, bit 3 descriptor fails, bit 4 open fails, bit 5 the
// string read fails), a length byte and that many descriptor bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "drivers/lasercubeusb/lasercube_usb_device.hpp"
#include "drivers/lasercubeusb/lasercube_usb_protocol.hpp"
#include "platform/usb/usb.hpp"

namespace {

namespace usb = orvane::usb;

class SerialHandle final : public usb::DeviceHandle {
public:
    SerialHandle(const std::uint8_t* data, std::size_t size, bool fail) : data_(data), size_(size), fail_(fail) {}
    int claimInterface(int) override { return usb::kSuccess; }
    int releaseInterface(int) override { return usb::kSuccess; }
    int setAlternateSetting(int, int) override { return usb::kSuccess; }
    int interruptTransfer(std::uint8_t, std::uint8_t*, int, int& transferred, unsigned) override {
        transferred = 0;
        return usb::kErrorTimeout;
    }
    int bulkTransfer(std::uint8_t, std::uint8_t*, int, int& transferred, unsigned) override {
        transferred = 0;
        return usb::kErrorTimeout;
    }
    // As the USB stack does: never more than `length` bytes.
    int stringDescriptorAscii(std::uint8_t, std::uint8_t* data, int length) override {
        if (fail_) return usb::kErrorPipe;
        const std::size_t n = std::min(size_, static_cast<std::size_t>(std::max(length, 0)));
        std::memcpy(data, data_, n);
        return static_cast<int>(n);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    bool fail_;
};

class SerialDevice final : public usb::Device {
public:
    SerialDevice(std::uint8_t control, const std::uint8_t* data, std::size_t size)
        : control_(control), data_(data), size_(size) {}
    int deviceDescriptor(usb::DeviceDescriptor& out) override {
        if ((control_ & 0x08) != 0) return usb::kErrorIo;
        out.vendorId = (control_ & 0x01) != 0 ? 0x1234 : orvane::lasercubeusb::kVendorId;
        out.productId = (control_ & 0x02) != 0 ? 0x5678 : orvane::lasercubeusb::kProductId;
        out.serialNumberIndex = (control_ & 0x04) != 0 ? 0 : 3;
        return usb::kSuccess;
    }
    std::uint8_t busNumber() override { return 1; }
    std::uint8_t deviceAddress() override { return 2; }
    int portNumbers(std::uint8_t* ports, int capacity) override {
        if (capacity < 1) return usb::kErrorOverflow;
        ports[0] = 1;
        return 1;
    }
    int open(std::unique_ptr<usb::DeviceHandle>& handle) override {
        if ((control_ & 0x10) != 0) return usb::kErrorAccess;
        handle = std::make_unique<SerialHandle>(data_, size_, (control_ & 0x20) != 0);
        return usb::kSuccess;
    }

private:
    std::uint8_t control_;
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        const std::size_t length = at < size ? data[at++] : 0;
        const std::size_t n = std::min(length, size - at);
        SerialDevice device(control, data + at, n);
        at += n;
        const auto serial = orvane::lasercubeusb::readSerialNumber(device);
        if ((control & 0x3F) != 0 && serial) std::abort();
        if (!serial) continue;
        if (serial->empty() || serial->size() > 255 || serial->find('\0') != std::string::npos) std::abort();
        if (std::memcmp(serial->data(), data + at - n, serial->size()) != 0) std::abort();
    }
    return 0;
}

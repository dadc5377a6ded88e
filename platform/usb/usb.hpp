#pragma once
// The USB layer the drivers speak: the few calls they make of a USB stack
// (listing with descriptors and topology, open, claim, alternate setting,
// release, close, interrupt and bulk transfers, string descriptors). The
// libusb backend (libusb_backend.hpp) is the real one; tests use the scripted
// fake in test_support/usb.
//
// Every call returns a result code of usb_error.hpp. Objects may be used from
// several threads as libusb allows: one context shared by all, one handle used
// by one thread at a time (the drivers' device mutexes see to that).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/usb_error.hpp"

namespace orvane::usb {

struct DeviceDescriptor {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t manufacturerIndex = 0;
    std::uint8_t productIndex = 0;
    std::uint8_t serialNumberIndex = 0;
};

// An open device. Destroying it closes it (claimed interfaces go with it).
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    virtual int claimInterface(int interfaceNumber) = 0;
    virtual int releaseInterface(int interfaceNumber) = 0;
    virtual int setAlternateSetting(int interfaceNumber, int alternateSetting) = 0;
    // `transferred` receives the bytes moved, also when the call fails part way.
    virtual int interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                                  unsigned timeoutMs) = 0;
    virtual int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                             unsigned timeoutMs) = 0;
    // The ASCII form of a string descriptor into `data`; the length or a
    // negative result code.
    virtual int stringDescriptorAscii(std::uint8_t index, std::uint8_t* data, int length) = 0;
};

// A listed device; holding it keeps it listed, not open.
class Device {
public:
    virtual ~Device() = default;
    virtual int deviceDescriptor(DeviceDescriptor& out) = 0;
    virtual std::uint8_t busNumber() = 0;
    virtual std::uint8_t deviceAddress() = 0;
    // Up to `capacity` port numbers from the root; their count or a negative code.
    virtual int portNumbers(std::uint8_t* ports, int capacity) = 0;
    virtual int open(std::unique_ptr<DeviceHandle>& handle) = 0;
};

using DeviceRef = std::shared_ptr<Device>;

class Context {
public:
    virtual ~Context() = default;
    // Fills `devices`; their number or a negative result code. May throw when
    // the stack underneath faults (see guardedGetDeviceList).
    virtual std::int64_t getDeviceList(std::vector<DeviceRef>& devices) = 0;
};

}  // namespace orvane::usb

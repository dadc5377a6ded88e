#pragma once
// Finding and opening a LaserCube on the USB layer: the serial-number check
// that identifies a device, the handle with its two claimed interfaces, and
// the control exchange. Used by the controller (its worker, or the thread
// that connects it) and by the manager's discovery.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/usb/usb.hpp"

namespace orvane::lasercubeusb {

// An open device with interfaces 0 and 1 claimed (as far as they were).
// Destroying it releases them, 1 first, and closes the device.
class LaserCubeUsbHandle {
public:
    LaserCubeUsbHandle() = default;
    explicit LaserCubeUsbHandle(std::unique_ptr<usb::DeviceHandle> handle) : handle_(std::move(handle)) {}
    ~LaserCubeUsbHandle() { release(); }
    LaserCubeUsbHandle(LaserCubeUsbHandle&&) = default;
    LaserCubeUsbHandle& operator=(LaserCubeUsbHandle&& other) noexcept;
    LaserCubeUsbHandle(const LaserCubeUsbHandle&) = delete;
    LaserCubeUsbHandle& operator=(const LaserCubeUsbHandle&) = delete;

    // Opens `device`: claims 0 and 1 and selects alternate setting 1 of 1.
    // Empty text on success, else what failed with libusb's error name.
    std::string open(usb::Device& device);
    void release();
    explicit operator bool() const { return handle_ != nullptr; }
    usb::DeviceHandle* get() const { return handle_.get(); }

    // One command (1..64 bytes, longer cut at 64) and its 64-byte reply;
    // true when both went whole and the reply reports success.
    bool sendCommand(const std::uint8_t* bytes, std::size_t length, std::uint32_t* value = nullptr);
    std::optional<std::uint32_t> queryValue(std::uint8_t command);

private:
    std::unique_ptr<usb::DeviceHandle> handle_;
    bool claimed0_ = false;
    bool claimed1_ = false;
};

// The device's serial when it is a LaserCube with a readable, non-empty serial.
std::optional<std::string> readSerialNumber(usb::Device& device);

// Finds the LaserCube with this serial and opens it; an error condition
// (not connected, no such device, I/O error) otherwise.
std::error_code openUsbHandle(usb::Context* context, const std::string& serial, LaserCubeUsbHandle& out);

}  // namespace orvane::lasercubeusb

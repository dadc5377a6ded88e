/*
 * Finds a LaserCube by its serial number, opens it and carries its command exchange. openUsbHandle
 * reads the serial of each listed device until one matches, then opens that one through
 * LaserCubeUsbHandle, which claims two interfaces and owns them until release. Only then can
 * sendCommand and queryValue work, each as one command followed by one reply.
 */
#include "drivers/lasercubeusb/lasercube_usb_device.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/log.hpp"
#include "drivers/lasercubeusb/lasercube_usb_protocol.hpp"
#include "platform/usb/device_list.hpp"

namespace orvane::lasercubeusb {

// Gives up its own device before taking the other's. The claim flags move along with the handle
// and are cleared in the source, so each claim is released only once.
LaserCubeUsbHandle& LaserCubeUsbHandle::operator=(LaserCubeUsbHandle&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::move(other.handle_);
        claimed0_ = std::exchange(other.claimed0_, false);
        claimed1_ = std::exchange(other.claimed1_, false);
    }
    return *this;
}

void LaserCubeUsbHandle::release() {
    if (!handle_) return;
    // Interfaces go back in the reverse order of open, and before the handle closes. A claim flag
    // is cleared even if its release fails, so it is not tried again.
    for (auto [interfaceNumber, claimed] : {std::pair{kDataInterface, &claimed1_}, {kControlInterface, &claimed0_}}) {
        if (!*claimed) continue;
        const int result = handle_->releaseInterface(interfaceNumber);
        if (result != usb::kSuccess) {
            log::logErrorJoined("[LaserCubeUsbController] Failed to release interface", interfaceNumber,
                                usb::errorName(result));
        }
        *claimed = false;
    }
    handle_.reset();
}

// Returns an empty string on success and a message on failure. Every failure path leaves the
// object without a handle or claims.
std::string LaserCubeUsbHandle::open(usb::Device& device) {
    release();
    int result = device.open(handle_);
    if (result != usb::kSuccess || !handle_) {
        handle_.reset();
        return std::string("Failed to open USB controller: ") + usb::errorName(result);
    }
    // Each flag is set only after its claim succeeds, so a failure on the second interface makes
    // release() give back just the first.
    for (auto [interfaceNumber, claimed] : {std::pair{kControlInterface, &claimed0_}, {kDataInterface, &claimed1_}}) {
        result = handle_->claimInterface(interfaceNumber);
        if (result != usb::kSuccess) {
            release();
            return "Failed to claim interface " + std::to_string(interfaceNumber) + ": " + usb::errorName(result);
        }
        *claimed = true;
    }
    // Must follow the claims, since libusb requires an interface to be claimed before its
    // alternate setting is changed.
    result = handle_->setAlternateSetting(kDataInterface, kDataAlternateSetting);
    if (result != usb::kSuccess) {
        release();
        return std::string("Failed to set alt setting: ") + usb::errorName(result);
    }
    return {};
}

// True only if the whole command went out and a full-size reply reported success. Without a handle
// or any bytes it returns false and sends nothing.
bool LaserCubeUsbHandle::sendCommand(const std::uint8_t* bytes, std::size_t length, std::uint32_t* value) {
    if (!handle_ || bytes == nullptr || length == 0) return false;
    // Longer commands are cut to the buffer size, which also bounds the copy below.
    length = std::min<std::size_t>(length, kControlSize);
    std::array<std::uint8_t, kControlSize> buffer{};
    std::memcpy(buffer.data(), bytes, length);
    int transferred = 0;
    if (handle_->bulkTransfer(kControlOutEndpoint, buffer.data(), static_cast<int>(length), transferred,
                              kControlTimeoutMs) != usb::kSuccess ||
        transferred != static_cast<int>(length)) {
        return false;
    }
    std::array<std::uint8_t, kControlSize> reply{};
    if (handle_->bulkTransfer(kControlInEndpoint, reply.data(), kControlSize, transferred, kControlTimeoutMs) !=
            usb::kSuccess ||
        transferred != kControlSize || !replySucceeded(reply)) {
        return false;
    }
    // Written only on success, so a caller's variable keeps its old content after a failure.
    if (value != nullptr) *value = replyValue(reply);
    return true;
}

// An empty result means the exchange failed, which keeps it distinct from a device that answers 0.
std::optional<std::uint32_t> LaserCubeUsbHandle::queryValue(std::uint8_t command) {
    std::uint32_t value = 0;
    if (!sendCommand(&command, 1, &value)) return std::nullopt;
    return value;
}

std::optional<std::string> readSerialNumber(usb::Device& device) {
    usb::DeviceDescriptor descriptor;
    // The ids are checked before opening, so devices of other kinds are never opened just to be
    // listed.
    if (device.deviceDescriptor(descriptor) != usb::kSuccess || descriptor.vendorId != kVendorId ||
        descriptor.productId != kProductId || descriptor.serialNumberIndex == 0) {
        return std::nullopt;
    }
    std::unique_ptr<usb::DeviceHandle> handle;
    if (device.open(handle) != usb::kSuccess || !handle) return std::nullopt;
    std::array<std::uint8_t, 256> buffer{};
    const int length = handle->stringDescriptorAscii(descriptor.serialNumberIndex, buffer.data(),
                                                     static_cast<int>(buffer.size()) - 1);
    // Closes the device at once, because openUsbHandle opens it again when the serial matches.
    handle.reset();
    if (length <= 0) return std::nullopt;
    // Stops at the first NUL within the returned length, so the four bytes A, B, NUL, C give "AB".
    // A leading NUL leaves nothing and counts as no serial.
    std::string serial(reinterpret_cast<const char*>(buffer.data()),
                       strnlen(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length)));
    if (serial.empty()) return std::nullopt;
    return serial;
}

// The first device with the serial decides the result: if it cannot be opened, the search ends
// with io_error. The caller's handle changes only on success.
std::error_code openUsbHandle(usb::Context* context, const std::string& serial, LaserCubeUsbHandle& out) {
    if (context == nullptr || serial.empty()) return std::make_error_code(std::errc::not_connected);
    std::vector<usb::DeviceRef> devices;
    if (usb::guardedGetDeviceList(context, &devices, "LaserCubeUsbController::openUsbHandle") < 0) {
        return std::make_error_code(std::errc::io_error);
    }
    for (const auto& device : devices) {
        if (!device) continue;
        const auto found = readSerialNumber(*device);
        if (!found || *found != serial) continue;
        LaserCubeUsbHandle handle;
        const std::string failure = handle.open(*device);
        if (!failure.empty()) {
            log::logErrorJoined("[LaserCubeUsbController] USB open failed", failure);
            return std::make_error_code(std::errc::io_error);
        }
        out = std::move(handle);
        return {};
    }
    return std::make_error_code(std::errc::no_such_device);
}

}  // namespace orvane::lasercubeusb

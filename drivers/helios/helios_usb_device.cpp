/*
 * Carries out the USB exchanges with a Helios: short commands and their replies travel over
 * interrupt endpoints, frames over a bulk endpoint. Discovery probes a device and gives it back,
 * while openHeliosUsbConnection yields a handle for streaming through HeliosUsbDevice. There,
 * deviceMutex_ guards the handle and the output state, and a fatal transfer error just sets
 * closed_, leaving the handle for close or reopen to free.
 */
#include "drivers/helios/helios_usb_device.hpp"

#include <array>
#include <cctype>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/usb/device_list.hpp"

namespace orvane::helios {

namespace {

bool readReply(usb::DeviceHandle& handle, std::array<std::uint8_t, kReplySize>& reply, unsigned timeoutMs,
               int& transferred) {
    // Cleared so that bytes of an earlier reply cannot pass for part of a short new one. Success
    // says nothing about the length; callers check transferred.
    reply.fill(0);
    transferred = 0;
    return handle.interruptTransfer(kReplyEndpoint, reply.data(), kReplySize, transferred, timeoutMs) == usb::kSuccess;
}

bool sendTwoBytes(usb::DeviceHandle& handle, std::uint8_t a, std::uint8_t b, unsigned timeoutMs) {
    const std::uint8_t bytes[2] = {a, b};
    return sendCommand(handle, bytes, 2, timeoutMs);
}

}  // namespace

bool sendCommand(usb::DeviceHandle& handle, const std::uint8_t* bytes, int length, unsigned timeoutMs) {
    // A command is one interrupt packet: never more than the 32-byte buffer.
    std::uint8_t buffer[kReplySize];
    if (bytes == nullptr || length <= 0 || length > static_cast<int>(sizeof buffer)) return false;
    std::memcpy(buffer, bytes, static_cast<std::size_t>(length));
    int transferred = 0;
    return handle.interruptTransfer(kCommandEndpoint, buffer, length, transferred, timeoutMs) == usb::kSuccess &&
           transferred == length;
}

// Run before the queries so that a leftover reply is not taken for an answer. A silent device
// costs one timeout, about 5 ms; one that keeps talking is cut off after 16 reads, at most about
// 80 ms.
void drainReplies(usb::DeviceHandle& handle) {
    std::array<std::uint8_t, kReplySize> reply{};
    int transferred = 0;
    for (int k = 0; k < kMaxDrainReads; ++k) {
        if (!readReply(handle, reply, kDrainTimeoutMs, transferred)) return;
    }
}

std::int32_t queryFirmwareVersion(usb::DeviceHandle* handle) {
    if (handle == nullptr) return 0;
    std::array<std::uint8_t, kReplySize> reply{};
    int transferred = 0;
    // Up to three reads follow each send, so one or two unrelated replies ahead of the answer are
    // skipped. After two fruitless rounds the result is 0.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!sendTwoBytes(*handle, kCommandFirmware, 0x00, kLongTimeoutMs)) continue;
        for (int read = 0; read < 3; ++read) {
            if (readReply(*handle, reply, kLongTimeoutMs, transferred) && transferred >= 5 &&
                reply[0] == kReplyFirmware) {
                // Bytes 1 to 4 hold the number, lowest first: 0x06 0x01 0x00 0x00 gives 6 + 256 =
                // 262. The cast keeps a top byte of 128 or more from overflowing a signed shift.
                return static_cast<std::int32_t>(reply[1] | (reply[2] << 8) | (reply[3] << 16) |
                                                 (static_cast<std::uint32_t>(reply[4]) << 24));
            }
        }
    }
    return 0;
}

// A failed query leaves ok and empty both false, so that discovery does not take a device that
// merely failed to answer for one without a name. Each send gets one read, so a stray reply uses
// up an attempt.
HeliosNameQuery readDeviceName(usb::DeviceHandle* handle) {
    HeliosNameQuery result;
    if (handle == nullptr) return result;
    std::array<std::uint8_t, kReplySize> reply{};
    int transferred = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!sendTwoBytes(*handle, kCommandName, 0x00, kLongTimeoutMs)) continue;
        if (readReply(*handle, reply, kLongTimeoutMs, transferred) && transferred >= 2 && reply[0] == kReplyName) {
            // Never past what arrived, never more than 30 bytes.
            const std::size_t limit = std::min<std::size_t>(kMaxNameBytes, static_cast<std::size_t>(transferred) - 1);
            const char* text = reinterpret_cast<const char*>(reply.data() + 1);
            // A reply of 6 bytes leaves at most 5 for the name, and one of 32 is cut to 30; a zero
            // byte ends it sooner.
            result.name.assign(text, strnlen(text, limit));
            result.ok = true;
            result.empty = result.name.empty();
            return result;
        }
    }
    return result;
}

// True means that the whole packet went out; no reply is read, so it does not prove that the
// device stored the name.
bool writeDeviceName(usb::DeviceHandle* handle, const std::string& name) {
    if (handle == nullptr) return false;
    auto packet = encodeNamePacket(name);
    int transferred = 0;
    return handle->interruptTransfer(kCommandEndpoint, packet.data(), static_cast<int>(packet.size()), transferred,
                                     kLongTimeoutMs) == usb::kSuccess &&
           transferred == static_cast<int>(packet.size());
}

void sendSdkVersion(usb::DeviceHandle& handle) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (sendTwoBytes(handle, kCommandSdkVersion, kSdkVersionArgument, kLongTimeoutMs)) return;
    }
}

std::string usbPathOf(usb::Device* device) {
    if (device == nullptr) return "unknown";
    std::uint8_t ports[8];
    const int count = device->portNumbers(ports, 8);
    if (count > 0) {
        std::string path;
        for (int k = 0; k < count; ++k) {
            if (k > 0) path += '-';
            path += std::to_string(ports[k]);
        }
        return path;
    }
    // The address is assigned anew at each plug-in, so this fallback can change on a replug, while
    // port numbers stay the same for the same socket.
    return "bus" + std::to_string(device->busNumber()) + "-dev" + std::to_string(device->deviceAddress());
}

bool isHeliosDevice(usb::Device& device, usb::DeviceDescriptor* descriptor) {
    usb::DeviceDescriptor d;
    if (device.deviceDescriptor(d) != usb::kSuccess) return false;
    if (descriptor != nullptr) *descriptor = d;
    return d.vendorId == kHeliosVendorId && d.productId == kHeliosProductId;
}

// Takes no lock itself; reopen calls it with usbMutex_ held. When a step fails, the handle closes
// as it leaves the loop body and the search goes on. A firmware version of 0 does not fail the
// open.
HeliosOpenResult openHeliosUsbConnection(usb::Context* context, const std::string& usbPath) {
    HeliosOpenResult result;
    if (context == nullptr || usbPath.empty()) return result;
    std::vector<usb::DeviceRef> devices;
    if (usb::guardedGetDeviceList(context, &devices, "HeliosController::openUsbConnection") < 0) return result;
    for (const auto& device : devices) {
        if (!device || !isHeliosDevice(*device) || usbPathOf(device.get()) != usbPath) continue;
        UsbHandle handle;
        if (device->open(handle) != usb::kSuccess || !handle) continue;
        if (handle->claimInterface(kHeliosInterface) != usb::kSuccess) continue;
        if (handle->setAlternateSetting(kHeliosInterface, kHeliosAlternateSetting) != usb::kSuccess) {
            handle->releaseInterface(kHeliosInterface);
            continue;
        }
        // Waiting before the drain lets replies that arrive in those 100 ms be discarded too,
        // instead of meeting the firmware query.
        platform::steadyClock().sleepForMs(100);
        drainReplies(*handle);
        result.firmwareVersion = queryFirmwareVersion(handle.get());
        sendSdkVersion(*handle);
        result.handle = std::move(handle);
        break;
    }
    return result;
}

// Has three outcomes: a claimed handle, busy, or neither. Busy covers an open refused as busy or
// for lack of access, and a failure to claim or set up the interface, so discovery can still list
// the device; after other open errors discovery skips it.
HeliosUsbProbe probeHeliosDevice(usb::Device* device) {
    HeliosUsbProbe probe;
    if (device == nullptr) return probe;
    UsbHandle handle;
    const int opened = device->open(handle);
    if (opened == usb::kErrorBusy || opened == usb::kErrorAccess) {
        probe.busy = true;
        return probe;
    }
    if (opened != usb::kSuccess || !handle) return probe;
    if (handle->claimInterface(kHeliosInterface) != usb::kSuccess) {
        probe.busy = true;
        return probe;
    }
    if (handle->setAlternateSetting(kHeliosInterface, kHeliosAlternateSetting) != usb::kSuccess) {
        probe.busy = true;
        handle->releaseInterface(kHeliosInterface);
        return probe;
    }
    drainReplies(*handle);
    probe.handle = std::move(handle);
    probe.claimed = true;
    return probe;
}

void releaseProbe(HeliosUsbProbe& probe) {
    if (probe.handle && probe.claimed) probe.handle->releaseInterface(kHeliosInterface);
    probe.claimed = false;
    probe.handle.reset();
}

// ---------------------------------------------------------------------------
// HeliosUsbDevice
// ---------------------------------------------------------------------------

HeliosUsbDevice::HeliosUsbDevice(UsbHandle handle, std::int32_t firmwareVersion, std::shared_ptr<std::mutex> usbMutex)
    : handle_(std::move(handle)), usbMutex_(std::move(usbMutex)), firmwareVersion_(firmwareVersion) {
    frameBuffer_.reserve(kMaxFramePacketBytes);
}

HeliosUsbDevice::~HeliosUsbDevice() { close(); }

// Just an I/O error or a vanished device sets closed_; a timeout or a short transfer is reported
// and leaves the device open for another try. The handle is not freed here, because that is done
// with usbMutex_ held as well.
int HeliosUsbDevice::transferResult(int libusbCode, int transferred, int expected) {
    if (libusbCode != usb::kSuccess) {
        if (libusbCode == usb::kErrorIo || libusbCode == usb::kErrorNoDevice) markClosed();
        return heliosLibusbCode(libusbCode);
    }
    return transferred == expected ? kHeliosSuccess : kHeliosUnexpectedResult;
}

int HeliosUsbDevice::WriteFrameExtended(std::uint32_t pps, std::uint8_t flags, const HeliosFramePoint* points,
                                        std::uint32_t count) {
    std::lock_guard lock(deviceMutex_);
    if (!handle_ || isClosed()) return kHeliosDeviceClosed;
    // Encoding comes before the start command, so a frame that is refused does not start the
    // output.
    const int encoded = encodeHeliosFrame(pps, flags, points, count, frameBuffer_, repeatScratch_);
    if (encoded != kHeliosSuccess) return encoded;

    int transferred = 0;
    if (!outputStarted_) {
        // closed_ can be set without deviceMutex_, so it may have changed while the frame was
        // encoded.
        if (!handle_ || isClosed()) return kHeliosDeviceClosed;
        std::uint8_t start[2] = {kCommandStartOutput, 0x01};
        const int code = handle_->interruptTransfer(kCommandEndpoint, start, 2, transferred, kShortTimeoutMs);
        const int result = transferResult(code, transferred, 2);
        if (result != kHeliosSuccess) return result;
        outputStarted_ = true;
    }
    const int length = static_cast<int>(frameBuffer_.size());
    const int code = handle_->bulkTransfer(kFrameEndpoint, frameBuffer_.data(), length, transferred,
                                           frameTimeoutMs(frameBuffer_.size()));
    return transferResult(code, transferred, length);
}

// One lock spans command and reply, so no frame or other status poll on this object can come
// between them.
int HeliosUsbDevice::getStatus() {
    std::lock_guard lock(deviceMutex_);
    if (!handle_ || isClosed()) return kHeliosDeviceClosed;
    std::uint8_t command[2] = {kCommandStatus, 0x00};
    int transferred = 0;
    const int sent = handle_->interruptTransfer(kCommandEndpoint, command, 2, transferred, kShortTimeoutMs);
    const int result = transferResult(sent, transferred, 2);
    if (result != kHeliosSuccess) return result;
    std::array<std::uint8_t, kReplySize> reply{};
    const int code = handle_->interruptTransfer(kReplyEndpoint, reply.data(), kReplySize, transferred, kShortTimeoutMs);
    if (code != usb::kSuccess) return transferResult(code, transferred, 0);
    if (transferred < 2 || reply[0] != kReplyStatus) return kHeliosUnexpectedResult;
    return reply[1] != 0 ? 1 : 0;
}

void HeliosUsbDevice::releaseHandleLocked(bool sendCloseCommand) {
    if (!handle_) {
        outputStarted_ = false;
        return;
    }
    if (isLost()) {
        // No call on the device itself; the handle is still freed so that
        // the process does not keep it open.
        handle_.reset();
        outputStarted_ = false;
        return;
    }
    if (sendCloseCommand) {
        std::uint8_t command[2] = {kCommandClose, 0x00};
        int transferred = 0;
        // The outcome is ignored, as the handle goes away either way. close holds deviceMutex_ and
        // the shared USB mutex through the pause that follows, so frames, polls and scans wait for
        // it.
        handle_->interruptTransfer(kCommandEndpoint, command, 2, transferred, kShortTimeoutMs);
        platform::steadyClock().sleepFor(100'000);
    }
    handle_->releaseInterface(kHeliosInterface);
    handle_.reset();
    outputStarted_ = false;
}

void HeliosUsbDevice::close() {
    // Set before waiting for the lock, so that a call already under way stops at its next check.
    // If an I/O error had set it earlier, no close command is sent to the failed device.
    const bool wasClosed = closed_.exchange(true, std::memory_order_acq_rel);
    std::lock_guard deviceLock(deviceMutex_);
    std::unique_lock<std::mutex> usbLock;
    if (usbMutex_) usbLock = std::unique_lock(*usbMutex_);
    releaseHandleLocked(!wasClosed);
}

bool HeliosUsbDevice::reopen(usb::Context* context, const std::string& usbPath) {
    std::lock_guard deviceLock(deviceMutex_);
    if (!isClosed()) return true;
    if (!usbMutex_) return false;
    std::lock_guard usbLock(*usbMutex_);
    // The old claim has to go first, or claiming the interface again would fail. This comes before
    // the lost check so that a lost device's handle is freed too.
    releaseHandleLocked(false);
    if (isLost()) return false;
    HeliosOpenResult opened = openHeliosUsbConnection(context, usbPath);
    if (!opened.handle) return false;
    handle_ = std::move(opened.handle);
    firmwareVersion_.store(opened.firmwareVersion, std::memory_order_release);
    outputStarted_ = false;
    // Stored last: a thread that reads closed_ as false without a lock then also sees the new
    // firmware version. After a failed open it stays true, so reopen can be tried again.
    closed_.store(false, std::memory_order_release);
    return true;
}

}  // namespace orvane::helios

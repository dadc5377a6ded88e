#pragma once
// One Helios on the USB layer: opening by USB path, the discovery probe, the
// firmware and name exchanges, and HeliosUsbDevice, the open device a
// controller streams through (status poll, frame write, close and reopen).
//
// Threads: a device is used by its controller's worker and by the manager's
// threads (close, lost). Lock order: deviceMutex, then the shared usbMutex;
// code holding only usbMutex (enumeration, create) never takes a deviceMutex.
// `closed` and `lost` are atomic so that they can be read without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/helios/helios_usb_protocol.hpp"
#include "platform/usb/usb.hpp"

namespace orvane::helios {

using UsbHandle = std::unique_ptr<usb::DeviceHandle>;

struct HeliosOpenResult {
    UsbHandle handle;
    std::int32_t firmwareVersion = 0;
};

struct HeliosUsbProbe {
    UsbHandle handle;  // open and claimed, or empty
    bool claimed = false;
    bool busy = false;
};

struct HeliosNameQuery {
    bool ok = false;
    bool empty = false;
    std::string name;
};

// Replies read by one drain at most: a device that keeps answering must not
// hold the USB mutex for ever.
inline constexpr int kMaxDrainReads = 16;

// Reads and discards pending replies (5 ms each) until a read fails or the cap.
void drainReplies(usb::DeviceHandle& handle);
// One command of 1 to 32 bytes; true when it went out whole (a longer or
// empty one is refused without a transfer).
bool sendCommand(usb::DeviceHandle& handle, const std::uint8_t* bytes, int length, unsigned timeoutMs);
std::int32_t queryFirmwareVersion(usb::DeviceHandle* handle);
HeliosNameQuery readDeviceName(usb::DeviceHandle* handle);
bool writeDeviceName(usb::DeviceHandle* handle, const std::string& name);
// Sends 0x07 0x0C up to twice until one send succeeds.
void sendSdkVersion(usb::DeviceHandle& handle);

// "1-4-2" from the port numbers, else "bus<bus>-dev<address>"; "unknown" for none.
std::string usbPathOf(usb::Device* device);
bool isHeliosDevice(usb::Device& device, usb::DeviceDescriptor* descriptor = nullptr);

// Opens the Helios at `usbPath` for streaming (claimed, alternate setting 1,
// replies drained, firmware read). Empty handle when none could be opened.
HeliosOpenResult openHeliosUsbConnection(usb::Context* context, const std::string& usbPath);
// Opens a listed device for inspection during discovery.
HeliosUsbProbe probeHeliosDevice(usb::Device* device);
// Releases interface 0 when claimed and closes the probe's handle.
void releaseProbe(HeliosUsbProbe& probe);

class HeliosUsbDevice {
public:
    HeliosUsbDevice(UsbHandle handle, std::int32_t firmwareVersion, std::shared_ptr<std::mutex> usbMutex);
    ~HeliosUsbDevice();
    HeliosUsbDevice(const HeliosUsbDevice&) = delete;
    HeliosUsbDevice& operator=(const HeliosUsbDevice&) = delete;

    // One frame (1 success, else a negative code). Sends 0x02 0x01 first after
    // every open.
    int WriteFrameExtended(std::uint32_t pps, std::uint8_t flags, const HeliosFramePoint* points, std::uint32_t count);
    // Status exchange: 1 ready, 0 not ready, or a negative code.
    int getStatus();
    // Marks the device closed and releases the handle (0x01 0x00 only on the first close).
    void close();
    // The reopen of a closed device: drops the old handle without the close
    // command and opens `usbPath` again. True when the device is open after.
    bool reopen(usb::Context* context, const std::string& usbPath);

    bool isClosed() const { return closed_.load(std::memory_order_acquire); }
    void markClosed() { closed_.store(true, std::memory_order_release); }
    void markLost() { lost_.store(true, std::memory_order_release); }
    bool isLost() const { return lost_.load(std::memory_order_acquire); }
    std::int32_t firmwareVersion() const { return firmwareVersion_.load(std::memory_order_acquire); }
    const std::shared_ptr<std::mutex>& usbMutex() const { return usbMutex_; }

private:
    // With deviceMutex held.
    void releaseHandleLocked(bool sendCloseCommand);
    int transferResult(int libusbCode, int transferred, int expected);

    UsbHandle handle_;
    std::shared_ptr<std::mutex> usbMutex_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> lost_{false};
    bool outputStarted_ = false;
    std::atomic<std::int32_t> firmwareVersion_{0};
    std::mutex deviceMutex_;
    std::vector<std::uint8_t> frameBuffer_;
    std::vector<HeliosFramePoint> repeatScratch_;
};

}  // namespace orvane::helios

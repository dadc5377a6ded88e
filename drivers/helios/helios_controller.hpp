#pragma once
// HeliosController: one Helios USB device streaming frames of about 10 ms.
// The worker (run) moves between two states:
//   open    (device present, not marked closed): status poll; when ready one
//           frame requested, converted and written; not ready -> 1 ms poll.
//           Status failures within 250 ms of start or reconnect are ignored.
//   closed  one "usb.connection_lost" on entry, then a reopen of the same USB
//           path at once and every 2 s after, polling every 100 ms between.
// open -> closed: an I/O or no-device transfer error, the 10th consecutive
// failure of one counter (status/write x timeout/other), or close().
//
// Threads: the worker alone touches the point buffers and counters (atomic
// only so that tests and status readers may look). setPointRate comes from
// the link's threads and stores the rate and the frame size, nothing else.
// The manager calls create, isConnected, close and markDeviceLost.
// Lock order: the device's deviceMutex, then the shared usbMutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/laser_controller.hpp"
#include "drivers/helios/helios_usb_device.hpp"

namespace orvane::helios {

class HeliosController : public core::LaserController {
public:
    static constexpr std::int64_t kGraceNs = 250'000'000;
    static constexpr std::int64_t kReconnectIntervalNs = 2'000'000'000;
    static constexpr std::uint64_t kReconnectAfter = 10;
    static constexpr std::uint8_t kWriteFlags = 2;

    static std::shared_ptr<HeliosController> create(std::shared_ptr<usb::Context> usbContext,
                                                    std::shared_ptr<std::mutex> usbMutex, const std::string& usbPath);
    static HeliosOpenResult openUsbConnection(usb::Context* usbContext, const std::string& usbPath) {
        return openHeliosUsbConnection(usbContext, usbPath);
    }

    HeliosController(std::shared_ptr<usb::Context> usbContext, std::string usbPath,
                     std::unique_ptr<HeliosUsbDevice> device);
    ~HeliosController() override;

    void setPointRate(std::uint32_t rate) override;
    void close();
    void markDeviceLost();
    // The device exists and is not marked closed.
    bool isConnected() const override;

    const std::string& usbPath() const { return usbPath_; }
    HeliosUsbDevice& device() { return *device_; }
    std::uint64_t framePoints() const { return framePoints_.load(std::memory_order_acquire); }
    std::uint64_t pointsSent() const { return pointsSent_.load(std::memory_order_acquire); }
    std::int64_t avgSendUs() const { return avgSendUs_.load(std::memory_order_acquire); }
    struct FailureCounts {
        std::uint64_t statusErrors, statusTimeouts, writeErrors, writeTimeouts, reconnectAttempts;
    };
    FailureCounts failureCounts() const;

    // The smoothed send time after one more sample (microseconds).
    static std::int64_t smoothSendUs(std::int64_t averageUs, std::int64_t sampleUs);

protected:
    void run() override;

private:
    void runOpen(bool& active);
    void runClosed(bool& active);
    void writeFrame(const std::vector<core::LaserPoint>& points, std::int64_t startTime);
    void countStatusFailure(int code);
    void countWriteFailure(int code, std::size_t points, std::uint32_t rate);
    void requestReconnect(const char* words, std::uint64_t count);

    std::shared_ptr<usb::Context> usbContext_;
    const std::string usbPath_;
    std::unique_ptr<HeliosUsbDevice> device_;
    // Stored by setPointRate from any thread; the worker sizes its buffers.
    std::atomic<std::uint64_t> framePoints_{0};
    std::atomic<std::uint64_t> pointsSent_{0};
    std::uint64_t lastFramePoints_ = 0;
    std::atomic<std::int64_t> avgSendUs_{0};
    std::vector<HeliosFramePoint> heliosPoints_;
    core::LaserFrame frame_;
    std::atomic<std::uint64_t> statusErrors_{0};
    std::atomic<std::uint64_t> statusTimeouts_{0};
    std::atomic<std::uint64_t> writeErrors_{0};
    std::atomic<std::uint64_t> writeTimeouts_{0};
    std::atomic<std::uint64_t> reconnectAttempts_{0};
    std::int64_t graceDeadline_ = 0;
    std::int64_t nextReconnectTime_ = 0;
};

}  // namespace orvane::helios

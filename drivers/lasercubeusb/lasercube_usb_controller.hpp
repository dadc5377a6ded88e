#pragma once
// LaserCubeUsbController: one LaserCube on USB. The worker (run) keeps the
// device buffer (taken as 1024 points) near the latency target with one bulk
// transfer of 8-byte points per step, after making sure the device runs at
// the controller's rate (command 0x82). Device states:
//   released    no handle; the worker reopens by serial every 2 s while a
//               serial is set (close() clears it)
//   configured  rate not yet confirmed (syncedRate 0): nothing is sent
//   streaming   rate confirmed; transfers as the fill estimate allows
// A release comes from the 10th consecutive rate-sync failure or send
// timeout, any other send failure, or a missing handle.
//
// Pacing: the worker sleeps until the fill estimate is due to fall to the
// floor (the latency target, at least 10 ms and 128 points), then tops the
// buffer up by one transfer (at least 4 ms, at most the device's points per
// transfer), never above the capacity less 128 points.
//
// Threads: connect runs on the thread that obtains the controller, before the
// worker starts; run, syncPointRate and sendPoints on the worker only; close
// after the worker stopped. setPointRate (link threads) only stores the rate.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "core/laser_controller.hpp"
#include "core/net/byte_buffer.hpp"
#include "drivers/lasercubeusb/lasercube_usb_device.hpp"
#include "drivers/lasercubeusb/lasercube_usb_info.hpp"

namespace orvane::lasercubeusb {

class LaserCubeUsbController : public core::LaserController {
public:
    static constexpr int kCapacity = 1024;
    static constexpr int kMinimumBuffer = 128;
    static constexpr int kHeadroom = 128;
    static constexpr int kDefaultPointsPerTransfer = 1024;
    static constexpr int kMaxWrites = 3;
    // The device never holds less than 10 ms: at output latency 0 the
    // 128-point floor lasts 4.3 ms at 30,000/s, which one late wake-up of
    // the worker empties.
    static constexpr double kMinimumBufferMs = 10.0;
    // One transfer carries at least 4 ms: the worker wakes once per transfer,
    // not as often as the bus allows.
    static constexpr double kTransferMinimumMs = 4.0;
    static constexpr std::int64_t kMaxSleepNs = 50'000'000;
    static constexpr std::int64_t kReconnectIntervalNs = 2'000'000'000;

    explicit LaserCubeUsbController(std::shared_ptr<usb::Context> context);
    ~LaserCubeUsbController() override;

    std::error_code connect(const LaserCubeUsbControllerInfo& info);
    void close();
    void releaseDevice();
    void setPointRate(std::uint32_t rate) override;

    bool deviceConnected() const { return connected_.load(std::memory_order_acquire); }
    std::uint32_t deviceMaxRate() const { return deviceMaxRate_.load(std::memory_order_acquire); }
    int maxPointsPerTransfer() const { return maxPointsPerTransfer_.load(std::memory_order_acquire); }
    std::uint32_t syncedRate() const { return syncedRate_.load(std::memory_order_acquire); }
    int lastFill() const { return lastFill_.load(std::memory_order_acquire); }
    struct FailureCounts {
        std::uint64_t controlErrors, sendTimeouts, sendFailures, reconnectAttempts;
    };
    FailureCounts failureCounts() const;

    // The fill the worker wakes at and the fill one transfer tops up to.
    struct PaceLevels {
        int floor = 0;
        int top = 0;
    };
    PaceLevels paceLevels(std::uint32_t rate) const;

protected:
    void run() override;

private:
    std::error_code openAndConfigure();
    void syncPointRate();
    bool sendPoints(const PaceLevels& levels);
    // Writes the packet, repeating only what a timeout left unsent.
    int writePacket(int& written);
    void reconnectStep(bool& wasConnected);
    // The device fill drained to `time`. Kept as a fraction: re-basing a
    // rounded whole number at every transfer loses up to half a point each
    // time, which tiny back-to-back transfers turn into a steady overfeed.
    double projectedFill(std::uint32_t rate, std::int64_t time) const;
    void rebaseFill(double fill, std::int64_t time);
    void addArrived(int points, std::uint32_t rate, std::int64_t time);

    std::shared_ptr<usb::Context> context_;
    LaserCubeUsbHandle handle_;
    std::string serial_;
    std::atomic<bool> connected_{false};
    std::atomic<std::uint32_t> deviceMaxRate_{0};
    std::atomic<int> maxPointsPerTransfer_{kDefaultPointsPerTransfer};
    std::int64_t lastReportTime_ = 0;
    std::atomic<int> lastFill_{0};
    double exactFill_ = 0;
    std::atomic<std::uint32_t> syncedRate_{0};
    bool rateSyncPending_ = true;
    std::atomic<std::uint64_t> controlErrors_{0};
    std::atomic<std::uint64_t> sendTimeouts_{0};
    std::atomic<std::uint64_t> sendFailures_{0};
    std::atomic<std::uint64_t> reconnectAttempts_{0};
    std::int64_t nextReconnectAt_ = 0;
    net::ByteBuffer packet_;
};

}  // namespace orvane::lasercubeusb

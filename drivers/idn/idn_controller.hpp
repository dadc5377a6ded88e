#pragma once
// IdnController: one IDN network controller reached through the device layer
// (HeliosDac). Two threads:
//   - the streaming worker (run): while the device is open it polls the
//     status; when the device is ready it pulls one frame (10 ms of points),
//     converts it to Helios points and writes it. States: closed (no layer or
//     the layer says closed: dark, retried every 100 ms) and open (status
//     polling and frame writes); every change to open starts a 250 ms grace
//     period for status errors and re-arms start blanking.
//   - the health worker: pings the controller's IDN-Hello port every 2 s and
//     raises warnings from the third failed ping in a row, or, for a
//     controller that never answered, once discovery has not seen it for 75 s.
//
// Ownership: every buffer the worker converts into (heliosPoints_) is the
// worker's alone; a rate change from another thread only stores the new frame
// size, which the worker picks up on its next frame.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/laser_controller.hpp"
#include "drivers/idn/helios_dac.hpp"
#include "drivers/idn/idn_ping.hpp"
#include "platform/clock.hpp"

namespace orvane::idn {

class IdnController : public core::LaserController {
public:
    // One ping of the target with the given sequence (the health worker's
    // only network access; tests put a script in its place).
    using PingFunction = std::function<PingResult(const IdnTarget&, std::uint16_t sequence)>;

    static constexpr std::int64_t kGraceNs = 250'000'000;
    static constexpr std::int64_t kHealthJoinWarningMs = 1000;
    static constexpr unsigned kWriteFlags = 2;

    IdnController(std::shared_ptr<HeliosDac> dac, int deviceIndex, IdnTarget target, PingFunction ping = {});
    ~IdnController() override;

    // An empty host or port 0 clears the target.
    void setTarget(IdnTarget target);
    std::optional<IdnTarget> target() const;
    // A new index restarts the error counters, the grace period and the stream.
    void setDeviceIndex(int index);
    int deviceIndex() const { return deviceIndex_.load(std::memory_order_acquire); }
    // Discovery saw the device now.
    void markSeen();
    std::int64_t lastSeen() const { return lastSeen_.load(std::memory_order_acquire); }

    // The layer exists and reports the device open.
    bool isConnected() const override;

    void startHealthWorker();
    void stopHealthWorker();
    bool healthWorkerRunning() const { return healthRunning_.load(std::memory_order_acquire); }
    // Stops the health worker, marks the controller disconnected and stops the device.
    void close();

    void setPointRate(std::uint32_t rate) override;

    std::uint64_t framePoints() const { return framePoints_.load(std::memory_order_acquire); }
    std::uint64_t pointsSent() const { return pointsSent_.load(std::memory_order_acquire); }
    std::int64_t sendDurationUs() const { return sendDurationUs_.load(std::memory_order_acquire); }
    int consecutivePingFailures() const { return consecutivePingFailures_.load(std::memory_order_acquire); }
    bool everAnswered() const { return everAnswered_.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    // Streaming worker steps: a failed status poll (grace period, timeout or
    // error, each with its pause), one frame pulled, converted and written,
    // and the bookkeeping of a successful write.
    void onStatusError(int index, int status);
    void sendFrame(int index);
    void recordWrite(std::size_t count, std::int64_t t0, std::int64_t t1, std::uint32_t rate);

    void healthMain();
    void healthStep();
    // Waits up to `ms` on the clock in steps of at most 50 ms; false when the
    // health worker was stopped meanwhile.
    bool healthWait(std::int64_t ms);
    void stopDevice();

    std::shared_ptr<HeliosDac> dac_;
    std::atomic<int> deviceIndex_;
    std::atomic<std::uint64_t> framePoints_{1000};
    std::atomic<std::int64_t> sendDurationUs_{0};
    std::atomic<std::uint64_t> pointsSent_{0};
    std::vector<HeliosFramePoint> heliosPoints_;  // worker thread only
    std::atomic<std::uint64_t> statusErrorCount_{0};
    std::atomic<std::uint64_t> writeErrorCount_{0};
    std::atomic<std::int64_t> graceUntil_{0};

    mutable std::mutex targetMutex_;
    std::optional<IdnTarget> target_;

    PingFunction ping_;
    std::mutex healthControlMutex_;  // start/stop of the health thread
    std::thread healthThread_;
    std::atomic<bool> healthRunning_{false};
    std::atomic<bool> healthExited_{true};
    platform::Interrupt healthStop_;
    platform::Interrupt healthExitSignal_;
    std::atomic<int> pingSequence_{1};
    std::atomic<std::int64_t> lastSeen_{0};
    std::atomic<int> consecutivePingFailures_{0};
    std::atomic<bool> everAnswered_{false};
};

}  // namespace orvane::idn

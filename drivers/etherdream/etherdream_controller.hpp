#pragma once
// Drives one Ether Dream over TCP. The worker loops sessions: connect, take the
// greeting, settle the device with stop/clear/prepare/begin, then keep its
// buffer filled with 'd' commands pulled from the point source.
//
// nextAction is the device-facing state machine (see nextActionForStatus):
//   Prepare  ready + idle                      -> 'p'
//   Stream   ready + prepared below target,    -> 'd' (or '?' while the
//            ready + playing, warmup/cooldown      engine is not ready)
//   Begin    ready + prepared at the target    -> 'b' at the current rate
//   Stop     ready + paused/unknown, rate change, bad prepare/stop ACK -> 's'
//   Clear    emergency stop, recoveries        -> 'c'
// Every processed reply sets it from the reply's status; the override rules
// (implausible rate, refusal recovery, prepare/stop checks, rate change) come
// after. Only the worker thread moves it.
//
// A refused command, and a status with an implausible rate, make the worker
// wait kRetryPauseMs before its next command, so a unit that refuses
// everything is asked ten times a second, not once per round trip. A unit
// that played our data and then ran dry (the host was late) is restarted at
// once: the pause would only keep the laser dark longer.
//
// Threads: the worker owns the connection and every member without a lock;
// setPointRate, estimateBufferFill, firmwareVersion and updateAddress may be
// called from any thread (atomics, firmwareMutex_, addressMutex_,
// estimateMutex_; none is held while taking another lock).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/laser_controller.hpp"
#include "core/log.hpp"
#include "drivers/etherdream/etherdream_controller_info.hpp"
#include "drivers/etherdream/etherdream_diagnostics.hpp"
#include "drivers/etherdream/etherdream_packet.hpp"
#include "drivers/etherdream/etherdream_protocol.hpp"
#include "drivers/etherdream/etherdream_stream_math.hpp"
#include "drivers/etherdream/etherdream_transport.hpp"

namespace orvane::etherdream {

// What sending a command or reading a reply yields.
struct EtherDreamCommandResult {
    enum Class : int { Cancelled = 0, Refused = 1, IoFailure = 2, ProtocolFailure = 3 };

    EtherDreamStatus status;
    std::uint8_t command = 0;  // echoed command byte
    bool ok = false;
    int failureClass = IoFailure;
    std::error_code error;
};

class EtherDreamController : public core::LaserController {
public:
    static constexpr int kIoTimeoutMs = 500;
    static constexpr int kConnectTimeoutMs = 1000;
    static constexpr int kFirstBackoffMs = 100;
    static constexpr int kMaxBackoffMs = 1000;
    // Pause before the next command after a refusal, an implausible status,
    // or a stop or prepare the unit did not carry out.
    static constexpr int kRetryPauseMs = 100;
    // Identical error lines are written at most this often.
    static constexpr std::int64_t kLineRepeatNs = 1'000'000'000;

    // Without a transport the controller speaks TCP.
    explicit EtherDreamController(const EtherDreamControllerInfo& info,
                                  std::unique_ptr<EtherDreamTransport> transport = nullptr);
    ~EtherDreamController() override;

    // Takes the info and makes one connection attempt on the calling thread.
    std::error_code connect(const EtherDreamControllerInfo& info);
    // Caps the rate at the device's safe maximum, then stores it.
    void setPointRate(std::uint32_t rate) override;
    std::optional<core::BufferStatus> estimateBufferFill() override;
    // Ends the connection (after the worker stopped).
    void close();

    // The unit now answers at another address (seen in its broadcasts): the
    // worker ends the current session and reconnects there.
    void updateAddress(const std::string& ipAddress, std::uint16_t port);

    std::string firmwareVersion() const;
    std::uint64_t connectionCount() const { return connectionCount_.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    // --- connection and session (etherdream_controller.cpp) ---
    std::error_code openConnection();
    void resetConnectionState();
    void checkFreshConnection(const EtherDreamStatus& status);
    void queryFirmwareVersionIfNeeded();
    void handleFailure(const char* what, const std::error_code& error);
    void sendStop(bool forced);
    void runSession();
    void doClear();
    void doPrepare();
    void doBegin();
    void streamStep();
    // The steps of one streaming pass, in order.
    bool restartOnRateChange();
    void pingWhileNotStreaming();
    std::int64_t sleepUntilTargetIsDue(const EtherDreamStreamLevels& levels);
    bool fetchPoints(const EtherDreamStreamLevels& levels);
    void sendData();
    // Sends the points a unit refused when it ran dry; false when none wait.
    bool resendRefusedPoints();
    EtherDreamCommandResult sendCommand(bool forced);
    EtherDreamCommandResult readReply(std::uint8_t expected, bool forced, std::uint64_t sequence);
    int estimateFill();
    // Hands the estimate to other threads, which play it down from `at`.
    void publishEstimate(int fill, std::int64_t at, std::uint32_t rate);
    int targetBuffer() const;
    EtherDreamStreamLevels streamLevels() const;
    // The rate the unit plays at: the begun rate while playing, else the set one.
    std::uint32_t playbackRate() const;
    int capacity() const;
    // Sleeps on the clock seam; a stop request ends the pause at once.
    void pause(int ms);
    void pauseNs(std::int64_t ns);
    // Applies an address handed over by updateAddress; true when it changed.
    bool applyAddressChange();
    bool addressChangePending() const { return addressChanged_.load(std::memory_order_acquire); }
    // True when a line under `key` is due (none written within
    // kLineRepeatNs); `held` gets the number held back since the last one.
    bool lineDue(const std::string& key, std::uint64_t& held);
    template <typename... Args>
    void logRepeatable(bool error, const std::string& key, const Args&... args);

    // --- status handling and recovery (etherdream_status.cpp) ---
    void processStatus(const EtherDreamStatus& status, std::uint64_t sequence);
    void startRecovery(const char* reason, const EtherDreamStatus& status, std::uint64_t sequence);
    void handleRefusalFull(EtherDreamCommandResult& result, std::uint8_t expected, std::uint64_t sequence,
                           const EtherDreamResponse& reply, const std::uint8_t* raw);
    void handleRefusalInvalid(EtherDreamCommandResult& result, std::uint8_t expected, std::uint64_t sequence,
                              const EtherDreamResponse& reply, const std::uint8_t* raw);
    void handleRefusalStop(EtherDreamCommandResult& result, std::uint8_t expected, std::uint64_t sequence,
                           const EtherDreamResponse& reply, const std::uint8_t* raw);
    void handleUnexpectedReply(EtherDreamCommandResult& result, std::uint8_t expected, std::uint64_t sequence,
                               const EtherDreamResponse& reply, const std::uint8_t* raw);

    // --- diagnostics (etherdream_diagnostics.cpp) ---
    void recordTx(std::uint64_t sequence, std::uint8_t command);
    void logRx(std::uint64_t sequence, std::uint8_t expected, const EtherDreamResponse& reply, const std::uint8_t* raw);
    std::string txHistoryText(std::uint64_t sequence) const;
    void onDataAck(const EtherDreamStatus& status, std::int64_t sendDurationNs);
    void onRequestMiss();
    bool starvationRisk() const;
    void maybeLogHealth(std::int64_t now);
    void logStarvationAtAck(const EtherDreamStatus& status, double sendMs, double gapMs, bool computerRisk,
                            bool deviceUnderrun);

    EtherDreamPacket packet_;
    EtherDreamStatus lastStatus_{};
    std::int64_t lastStatusTime_ = 0;
    std::unique_ptr<EtherDreamTransport> socket_;
    EtherDreamControllerInfo info_;
    EtherDreamAction nextAction_ = EtherDreamAction::Stream;
    bool sessionActive_ = false;
    bool reconnectAfterFailure_ = false;
    bool implausibleRateRecoveryTried_ = false;
    bool rebootRequiredReported_ = false;
    std::uint32_t lastSentRate_ = 0;
    std::atomic<std::uint64_t> connectionCount_{0};
    std::uint64_t txSequence_ = 0;
    bool firmwareQueryDisabled_ = false;
    bool retryPending_ = false;         // wait kRetryPauseMs before the next command
    bool playedSinceRecovery_ = false;  // a 'd' was acknowledged while playing since the last run-dry
    // The points of the 'd' awaiting its reply. A unit that ran dry refuses
    // the next 'd': its points go out again first once the unit is prepared,
    // so the drawing goes on where it stopped instead of with a hole.
    std::vector<core::LaserPoint> inFlight_;
    std::vector<core::LaserPoint> resend_;
    bool refusedAfterRunDry_ = false;
    struct LineRecord {
        std::int64_t last = 0;
        std::uint64_t held = 0;
    };
    std::map<std::string, LineRecord> lineRecords_;  // one per fixed key

    EtherDreamTxHistory txHistory_;
    EtherDreamCycleRecord cycle_;
    EtherDreamHealthWindow health_;
    std::int64_t lastDataAckTime_ = 0;
    std::int64_t lastStarvationLogTime_ = 0;

    // The worker's last estimate, when it was made and the rate the unit
    // drains at (0 when not playing); read from any thread.
    mutable std::mutex estimateMutex_;
    int estimatedFill_ = 0;
    std::int64_t estimatedAt_ = 0;
    std::uint32_t estimatedRate_ = 0;
    std::atomic<int> estimatedCapacity_{0};
    std::atomic<std::uint32_t> safeMaxRate_{kAbsoluteMaxPointRate};

    mutable std::mutex firmwareMutex_;
    std::string firmwareText_;

    mutable std::mutex addressMutex_;
    std::string addressText_;  // the address the worker uses or will use
    std::uint16_t addressPort_ = 0;
    std::atomic<bool> addressChanged_{false};
};

template <typename... Args>
void EtherDreamController::logRepeatable(bool error, const std::string& key, const Args&... args) {
    std::uint64_t held = 0;
    if (!lineDue(key, held)) return;
    std::string line = log::joinLogWords(args...);
    if (held > 0) line += " repeated " + std::to_string(held);
    if (error) {
        log::logError(line);
    } else {
        log::logInfo(line);
    }
}

}  // namespace orvane::etherdream

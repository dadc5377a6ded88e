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

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/laser_controller.hpp"
#include "core/net/tcp_client.hpp"
#include "drivers/etherdream/etherdream_controller_info.hpp"
#include "drivers/etherdream/etherdream_diagnostics.hpp"
#include "drivers/etherdream/etherdream_packet.hpp"
#include "drivers/etherdream/etherdream_protocol.hpp"
#include "drivers/etherdream/etherdream_stream_math.hpp"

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
    // Pause before repeating a clear refused by a held stop condition, or a
    // stop the unit did not carry out.
    static constexpr int kRetryPauseMs = 100;

    explicit EtherDreamController(const EtherDreamControllerInfo& info);
    ~EtherDreamController() override;

    // Takes the info and makes one connection attempt on the calling thread.
    std::error_code connect(const EtherDreamControllerInfo& info);
    // Caps the rate at the device's safe maximum, then stores it.
    void setPointRate(std::uint32_t rate) override;
    std::optional<core::BufferStatus> estimateBufferFill() override;
    // Ends the connection (after the worker stopped).
    void close();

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
    EtherDreamCommandResult sendCommand(bool forced);
    EtherDreamCommandResult readReply(std::uint8_t expected, bool forced, std::uint64_t sequence);
    int estimateFill();
    int targetBuffer() const;
    int capacity() const;
    // Sleeps on the clock seam; a stop request ends the pause at once.
    void pause(int ms);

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
    net::TcpClient socket_;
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

    EtherDreamTxHistory txHistory_;
    EtherDreamCycleRecord cycle_;
    EtherDreamHealthWindow health_;
    std::int64_t lastDataAckTime_ = 0;
    std::int64_t lastStarvationLogTime_ = 0;

    std::atomic<int> estimatedFill_{0};
    std::atomic<int> estimatedCapacity_{0};
    std::atomic<std::uint32_t> safeMaxRate_{kAbsoluteMaxPointRate};

    mutable std::mutex firmwareMutex_;
    std::string firmwareText_;
};

}  // namespace orvane::etherdream

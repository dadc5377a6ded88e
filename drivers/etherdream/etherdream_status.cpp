// What the Ether Dream controller does with every reply: take in its status,
// derive the next action, spot an implausible rate, and handle refusals and
// unexpected replies with the clear-prepare-begin recovery. Every refusal and
// every implausible status makes the next command wait (retryPending_;
// not a unit that played our data and then ran dry), and
// their lines go through logRepeatable, so a unit that keeps refusing costs
// ten commands and one line of each kind a second.

#include "core/log.hpp"
#include "drivers/etherdream/etherdream_controller.hpp"
#include "platform/clock.hpp"

namespace orvane::etherdream {

namespace {

// One code for all refusals; failureClass is what sets them apart from a protocol failure.
std::error_code refusedError() { return std::make_error_code(std::errc::operation_canceled); }

// Says nothing about the light engine, so callers test lightEngineReady as well.
bool preparedOrPlaying(const EtherDreamStatus& s) {
    return s.playbackState == static_cast<std::uint8_t>(PlaybackState::Prepared) || isPlaying(s);
}

}  // namespace

// Runs first in each refusal handler. It derives nextAction_ from the status, and the checks after
// that may override it, so a caller that wants a different action must set it after this returns.
void EtherDreamController::processStatus(const EtherDreamStatus& status, std::uint64_t sequence) {
    // Read before lastStatus_ is replaced: comparing old and new flags makes the warning and the
    // reset happen once per underflow, not on each status that still shows it.
    const bool hadUnderflow = playbackUnderflow(lastStatus_);
    lastStatus_ = status;
    lastStatusTime_ = platform::nowNs();
    // A unit that is not playing drains nothing, hence rate 0.
    publishEstimate(status.bufferFullness, lastStatusTime_, isPlaying(status) ? playbackRate() : 0);
    estimatedCapacity_.store(capacity(), std::memory_order_release);

    if (playbackUnderflow(status) && !hadUnderflow) {
        reportWarning("network.buffer_underflow");
        resetStreamState();
    }

    nextAction_ = nextActionForStatus(status, targetBuffer());

    const std::uint32_t safeMax = safeMaxPointRate(info_.maxPointRate);
    const bool ready = lightEngineReady(status);
    // With a limit of 100000, a playing status that reports 2000000 is implausible; an idle one
    // with the same figure is ignored.
    if (ready && preparedOrPlaying(status) && status.pointRate > safeMax) {
        retryPending_ = true;
        // The first bad status tries one recovery, the next reports that a reboot is required, and
        // later ones only repeat the stop. The two flags carry this from status to status.
        if (!implausibleRateRecoveryTried_ && !rebootRequiredReported_) {
            implausibleRateRecoveryTried_ = true;
            logRepeatable(true, "implausible rate",
                          "[EtherDream] implausible active point rate; attempting clear recovery", "reported",
                          status.pointRate, "max", safeMax, "sts", etherDreamStatusText(status), "tx",
                          txHistoryText(sequence));
            startRecovery("implausible_point_rate", status, sequence);
            // Returning here keeps the Clear that startRecovery chose.
            return;
        }
        if (implausibleRateRecoveryTried_ && !rebootRequiredReported_) {
            rebootRequiredReported_ = true;
            log::logErrorJoined("[EtherDream] playback engine appears stuck after recovery; DAC reboot required",
                                "reported", status.pointRate, "max", safeMax, "sts", etherDreamStatusText(status), "tx",
                                txHistoryText(sequence));
            reportWarning("etherdream.reboot_required");
        }
        // Overrides the action derived above, which for a playing unit would be Stream.
        nextAction_ = EtherDreamAction::Stop;
        pointBuffer().clear();
        return;
    }
    // Only a prepared or playing status with a plausible rate shows the unit
    // behaving again: the idle status after a clear says nothing about its
    // rate, and clearing there made every bad status count as the first.
    if (ready && preparedOrPlaying(status)) {
        implausibleRateRecoveryTried_ = false;
        rebootRequiredReported_ = false;
    }
}

// Only the clear is chosen here. The rest follows from later statuses through nextActionForStatus:
// idle leads to prepare, prepared to filling, and a filled buffer to begin. Points waiting in
// pointBuffer() are dropped.
void EtherDreamController::startRecovery(const char* reason, const EtherDreamStatus& status, std::uint64_t sequence) {
    nextAction_ = EtherDreamAction::Clear;
    pointBuffer().clear();
    // The reason is part of the key, so one reason's lines do not hold back another's.
    const std::string key = std::string("recovery ") + reason;
    if (sequence == 0) {
        logRepeatable(false, key, "[EtherDream] recovery action", "conn", connectionCount(), "recovery_reason", reason,
                      "action", "clear_prepare_begin", "sts", etherDreamStatusText(status));
    } else {
        logRepeatable(false, key, "[EtherDream] recovery action", "conn", connectionCount(), "seq", sequence,
                      "recovery_reason", reason, "action", "clear_prepare_begin", "sts", etherDreamStatusText(status),
                      "tx", txHistoryText(sequence));
    }
}

void EtherDreamController::handleRefusalFull(EtherDreamCommandResult& result, std::uint8_t expected,
                                             std::uint64_t sequence, const EtherDreamResponse& reply,
                                             const std::uint8_t* raw) {
    // Must come before startRecovery below, whose Clear it would otherwise overwrite.
    processStatus(reply.status, sequence);
    retryPending_ = true;
    logRepeatable(true, std::string("nak full ") + static_cast<char>(expected),
                  "[EtherDream] NAK buffer full for command", static_cast<char>(expected), "conn", connectionCount(),
                  "seq", sequence, "sts", etherDreamStatusText(reply.status), "hex", hexBytes(raw, kResponseSize), "tx",
                  txHistoryText(sequence));
    reportWarning("network.buffer_overrun");
    resetStreamState();
    // Other commands keep the action that processStatus derived.
    if (expected == kCmdData) startRecovery("data_buffer_full", reply.status, sequence);
    result.ok = false;
    result.failureClass = EtherDreamCommandResult::Refused;
    result.error = refusedError();
}

// The same reply byte covers several causes, told apart by the status that came with it: a unit
// that ran dry, a full buffer, or a command that is really invalid. The tests run in that order
// and the first match ends the handling. raw is null or holds kResponseSize bytes.
void EtherDreamController::handleRefusalInvalid(EtherDreamCommandResult& result, std::uint8_t expected,
                                                std::uint64_t sequence, const EtherDreamResponse& reply,
                                                const std::uint8_t* raw) {
    processStatus(reply.status, sequence);
    retryPending_ = true;
    const EtherDreamStatus& s = reply.status;
    const std::string sts = etherDreamStatusText(s);
    const std::string hex = hexBytes(raw, kResponseSize);
    const bool ready = lightEngineReady(s);

    // Set before the branches, as two of them return early.
    result.ok = false;
    result.failureClass = EtherDreamCommandResult::Refused;
    result.error = refusedError();

    if (expected == kCmdData && ready && s.playbackState == static_cast<std::uint8_t>(PlaybackState::Idle)) {
        // The device ran dry and stopped.
        const char* line = playbackUnderflow(s)
                               ? "[EtherDream] data command rejected after playback underflow"
                               : "[EtherDream] data command rejected because playback is idle after underrun";
        logRepeatable(false, line, line, "conn", connectionCount(), "seq", sequence, "sts", sts, "hex", hex, "tx",
                      txHistoryText(sequence));
        reportWarning("network.buffer_underflow");
        resetStreamState();
        startRecovery("invalid_data_idle", s, sequence);
        // Its points were never played: they go out again after the restart.
        refusedAfterRunDry_ = true;
        // It played what it was sent before running dry: restart it at once.
        // A unit that runs dry again before playing anything waits.
        if (playedSinceRecovery_) retryPending_ = false;
        // Cleared after the test above; done earlier, every unit would be made to wait.
        playedSinceRecovery_ = false;
        return;
    }

    if (expected == kCmdData && ready && preparedOrPlaying(s)) {
        const int c = capacity();
        bool full = false;
        if (c > 0) {
            // One slot stays free, so 1799 of 1800 is already full.
            full = static_cast<int>(s.bufferFullness) >= c - 1;
            if (!full) {
                const EtherDreamTxRecord* sent = txHistory_.find(sequence);
                // The buffer may have room, just not for this batch: 1000 of 1800 leaves 799, so a
                // batch of 800 counts as full. A record missing from the history leaves the cause
                // as invalid.
                full = sent != nullptr && sent->cmd == static_cast<char>(kCmdData) && sent->points != 0 &&
                       static_cast<int>(sent->points) > freeSpaceFor(s.bufferFullness, c);
            }
        } else {
            // Without a known capacity, any queued point counts as full.
            full = s.bufferFullness > 0;
        }
        if (full) {
            logRepeatable(true, "data full", "[EtherDream] data command rejected because DAC buffer is full", "conn",
                          connectionCount(), "seq", sequence, "sts", sts, "hex", hex, "tx", txHistoryText(sequence));
            reportWarning("network.buffer_overrun");
            resetStreamState();
            startRecovery("invalid_data_buffer_full", s, sequence);
            return;
        }
    }

    // What is left: a command other than data, a light engine that is not ready, a paused or
    // unknown playback state, or a data batch that should have fitted.
    logRepeatable(true, std::string("nak invalid ") + static_cast<char>(expected), "[EtherDream] NAK invalid command",
                  static_cast<char>(expected), "conn", connectionCount(), "seq", sequence, "sts", sts, "hex", hex, "tx",
                  txHistoryText(sequence));
    reportWarning("network.protocol_error");
    // Only refused data restarts the stream; after other commands the action from processStatus
    // stands.
    if (expected == kCmdData) startRecovery("invalid_data_command", s, sequence);
}

// Starts no recovery itself: the action comes from processStatus, which picks Clear for an
// emergency stop and otherwise follows the reported states.
void EtherDreamController::handleRefusalStop(EtherDreamCommandResult& result, std::uint8_t expected,
                                             std::uint64_t sequence, const EtherDreamResponse& reply,
                                             const std::uint8_t* raw) {
    processStatus(reply.status, sequence);
    retryPending_ = true;
    logRepeatable(true, std::string("stop condition ") + static_cast<char>(expected),
                  "[EtherDream] stop condition active for command", static_cast<char>(expected), "conn",
                  connectionCount(), "seq", sequence, "sts", etherDreamStatusText(reply.status), "hex",
                  hexBytes(raw, kResponseSize), "tx", txHistoryText(sequence));
    reportWarning("etherdream.stop_condition");
    result.ok = false;
    result.failureClass = EtherDreamCommandResult::Refused;
    result.error = refusedError();
}

// The reply does not match the command, so its status is not taken in: lastStatus_ and nextAction_
// are not updated from it, and the failure class is ProtocolFailure, not Refused.
void EtherDreamController::handleUnexpectedReply(EtherDreamCommandResult& result, std::uint8_t expected,
                                                 std::uint64_t sequence, const EtherDreamResponse& reply,
                                                 const std::uint8_t* raw) {
    logRepeatable(true, "unexpected", "[EtherDream] unexpected ACK expected", static_cast<char>(expected), "conn",
                  connectionCount(), "seq", sequence, "got response", static_cast<char>(reply.response), "for command",
                  static_cast<char>(reply.command), "hex", hexBytes(raw, kResponseSize), "tx", txHistoryText(sequence));
    reportWarning("network.protocol_error");
    result.ok = false;
    result.failureClass = EtherDreamCommandResult::ProtocolFailure;
    result.error = std::make_error_code(std::errc::protocol_error);
}

}  // namespace orvane::etherdream

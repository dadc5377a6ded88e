#include "drivers/etherdream/etherdream_controller.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cmath>

#include "core/log.hpp"
#include "core/net/net_error.hpp"
#include "platform/clock.hpp"

namespace orvane::etherdream {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kLongSessionNs = 1'000'000'000;

std::int64_t now() { return platform::nowNs(); }

std::error_code cancelledError() { return std::make_error_code(std::errc::operation_canceled); }

bool preparedOrPlaying(const EtherDreamStatus& s) {
    return s.playbackState == static_cast<std::uint8_t>(PlaybackState::Prepared) || isPlaying(s);
}

bool isIdle(const EtherDreamStatus& s) { return s.playbackState == static_cast<std::uint8_t>(PlaybackState::Idle); }

}  // namespace

EtherDreamController::EtherDreamController(const EtherDreamControllerInfo& info) : info_(info) {
    socket_.ioTimeout = std::chrono::milliseconds(kIoTimeoutMs);
    socket_.connectTimeout = std::chrono::milliseconds(kConnectTimeoutMs);
    safeMaxRate_.store(safeMaxPointRate(info_.maxPointRate), std::memory_order_release);
    firmwareText_ = info_.firmwareVersion;
    health_.restart(0);
}

EtherDreamController::~EtherDreamController() {
    stopThread();
    if (verbose()) log::logInfo("[EtherDreamController] close()");
    sessionActive_ = false;
    setConnected(false);
    if (socket_.socket().is_open()) socket_.close();
}

std::string EtherDreamController::firmwareVersion() const {
    std::lock_guard lock(firmwareMutex_);
    return firmwareText_;
}

std::error_code EtherDreamController::connect(const EtherDreamControllerInfo& info) {
    info_ = info;
    safeMaxRate_.store(safeMaxPointRate(info_.maxPointRate), std::memory_order_release);
    {
        std::lock_guard lock(firmwareMutex_);
        firmwareText_ = info_.firmwareVersion;
    }
    return openConnection();
}

void EtherDreamController::setPointRate(std::uint32_t rate) {
    const std::uint32_t safeMax = safeMaxRate_.load(std::memory_order_acquire);
    if (rate > safeMax) {
        log::logErrorJoined("[EtherDream] requested point rate exceeds safe maximum", "requested", rate, "clamped",
                            safeMax);
        rate = safeMax;
    }
    LaserController::setPointRate(rate);
}

std::optional<core::BufferStatus> EtherDreamController::estimateBufferFill() {
    return core::makeBufferStatus(estimatedCapacity_.load(std::memory_order_acquire),
                                  estimatedFill_.load(std::memory_order_acquire));
}

void EtherDreamController::close() {
    if (verbose()) log::logInfo("[EtherDreamController] close()");
    sessionActive_ = false;
    setConnected(false);
    if (socket_.socket().is_open()) socket_.close();
}

int EtherDreamController::capacity() const { return usableCapacity(info_.bufferCapacity); }

int EtherDreamController::targetBuffer() const {
    return etherDreamTargetBuffer(pointRate(), capacity(), core::outputLatencyMs(), info_.hardwareRevision);
}

int EtherDreamController::estimateFill() {
    const int fullness = lastStatus_.bufferFullness;
    const std::uint32_t rate = isPlaying(lastStatus_) ? pointRate() : 0;
    bool valid = false;
    const int estimate = core::estimateBufferedPoints(fullness, lastStatusTime_, rate, fullness, &valid);
    if (valid) {
        const int result = core::clampToCapacity(estimate, capacity());
        estimatedFill_.store(result, std::memory_order_release);
        estimatedCapacity_.store(capacity(), std::memory_order_release);
        return result;
    }
    estimatedFill_.store(fullness, std::memory_order_release);
    return fullness;
}

void EtherDreamController::pause(int ms) {
    if (!isRunning()) return;
    platform::steadyClock().sleepForMs(ms, stopInterrupt());
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

std::error_code EtherDreamController::openConnection() {
    std::error_code parseError;
    asio::ip::address address = asio::ip::make_address_v6(info_.ipAddress, parseError);
    if (parseError) {
        std::error_code v4Error;
        address = asio::ip::make_address_v4(info_.ipAddress, v4Error);
        if (v4Error) {
            log::logErrorJoined("Invalid IP", parseError.message());
            reportError("network.connect_failed");
            return parseError;
        }
    }
    const asio::ip::tcp::endpoint endpoint(address, info_.port);
    const std::error_code ec = socket_.connect_one(endpoint, socket_.connectTimeout);
    if (ec) {
        log::logErrorJoined("[EtherDreamController] connect failed", ec.message(), "target", info_.ipAddress,
                            info_.port, "timeout_ms", kConnectTimeoutMs);
        reportError("network.connect_failed");
        return ec;
    }
    std::error_code ignored;
    socket_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.socket().set_option(asio::socket_base::keep_alive(true), ignored);
    connectionCount_.fetch_add(1, std::memory_order_acq_rel);
    resetConnectionState();
    log::logInfoJoined("[EtherDream] connected", "conn", connectionCount(), "target", info_.ipAddress, info_.port);
    setConnected(true);
    return {};
}

void EtherDreamController::resetConnectionState() {
    nextAction_ = EtherDreamAction::Prepare;
    sessionActive_ = false;
    lastStatus_ = {};
    lastStatusTime_ = 0;
    lastSentRate_ = 0;
    implausibleRateRecoveryTried_ = false;
    rebootRequiredReported_ = false;
    txSequence_ = 0;
    txHistory_.clear();
    cycle_ = {};
    health_.restart(now());
    lastDataAckTime_ = 0;
    lastStarvationLogTime_ = 0;
    estimatedFill_.store(0, std::memory_order_release);
    estimatedCapacity_.store(capacity(), std::memory_order_release);
    pointBuffer().clear();
}

void EtherDreamController::checkFreshConnection(const EtherDreamStatus& status) {
    const bool ready = lightEngineReady(status);
    const bool estop = status.lightEngineState == static_cast<std::uint8_t>(LightEngineState::EmergencyStop);
    if (reconnectAfterFailure_ && (ready || estop)) {
        reconnectAfterFailure_ = false;
        startRecovery("fresh_reconnect_after_network_failure", status, 0);
        return;
    }
    if (estop) {
        nextAction_ = EtherDreamAction::Clear;
    } else if (!ready) {
        nextAction_ = EtherDreamAction::Stream;
    } else if (!isIdle(status)) {
        if (verbose())
            log::logInfoJoined("[EtherDream] fresh connection reported non-idle playback; resetting", "sts",
                               etherDreamStatusText(status));
        nextAction_ = EtherDreamAction::Stop;
        pointBuffer().clear();
    } else {
        nextAction_ = EtherDreamAction::Prepare;
    }
}

void EtherDreamController::queryFirmwareVersionIfNeeded() {
    if (firmwareQueryDisabled_ || info_.hardwareRevision == 0 || info_.softwareRevision < 2) return;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!firmwareText_.empty()) return;
    }
    const std::uint8_t query = kCmdVersion;
    std::error_code ec = socket_.write_all(&query, 1, socket_.ioTimeout);
    if (ec) {
        log::logInfoJoined("[EtherDream] firmware version query write failed; continuing without firmware version",
                           "conn", connectionCount(), "error", ec.value(), ec.category().name(), ec.message());
        firmwareQueryDisabled_ = true;
        return;
    }
    std::uint8_t reply[kVersionReplySize] = {};
    std::size_t got = 0;
    ec = socket_.read_exact(reply, sizeof reply, socket_.ioTimeout, &got);
    if (ec) {
        log::logInfoJoined("[EtherDream] firmware version query read failed; continuing without firmware version",
                           "conn", connectionCount(), "bytes", got, "partial_hex",
                           hexBytes(reply, std::min(got, sizeof reply)), "error", ec.value(), ec.category().name(),
                           ec.message());
        firmwareQueryDisabled_ = true;
        return;
    }
    const std::string text = cleanVersionReply(reply, sizeof reply);
    if (text.empty()) return;
    {
        std::lock_guard lock(firmwareMutex_);
        firmwareText_ = text;
    }
    info_.firmwareVersion = text;
    log::logInfoJoined("[EtherDream] firmware version", "conn", connectionCount(), "version", text);
}

void EtherDreamController::handleFailure(const char* what, const std::error_code& error) {
    log::logErrorJoined("[EtherDreamController] failure", what, error.message());
    sessionActive_ = false;
    reconnectAfterFailure_ = true;
    reportError("network.connection_lost");
    socket_.close();
}

// ---------------------------------------------------------------------------
// Session loop
// ---------------------------------------------------------------------------

void EtherDreamController::run() {
    int delay = kFirstBackoffMs;
    while (isRunning()) {
        if (!socket_.is_connected()) {
            if (openConnection()) {
                setConnected(false);
                pause(delay);
                delay = std::min(2 * delay, kMaxBackoffMs);
                continue;
            }
        }
        setConnected(true);
        sessionActive_ = true;

        std::int64_t sessionStart = 0;
        bool greeted = false;
        EtherDreamCommandResult greeting = readReply(kCmdPing, false, 0);
        if (!greeting.ok && isRunning()) {
            packet_.setCommand(kCmdPing);
            greeting = sendCommand(false);
        }
        if (greeting.ok) {
            greeted = true;
            checkFreshConnection(greeting.status);
            queryFirmwareVersionIfNeeded();
            sessionStart = now();
            resetStreamState();
            runSession();
        } else if (greeting.failureClass == EtherDreamCommandResult::IoFailure ||
                   greeting.failureClass == EtherDreamCommandResult::ProtocolFailure) {
            handleFailure("initial ping", greeting.error);
        }

        // End of session: leave a playing device stopped.
        if (sessionActive_ && lightEngineReady(lastStatus_) && !isIdle(lastStatus_) && socket_.is_connected())
            sendStop(true);
        if (verbose()) log::logInfo("[EtherDreamController] close()");
        sessionActive_ = false;
        setConnected(false);
        socket_.close();

        if (!isRunning()) break;
        if (greeted && now() - sessionStart >= kLongSessionNs) {
            delay = kFirstBackoffMs;
            pause(delay);
            continue;
        }
        pause(delay);
        delay = std::min(2 * delay, kMaxBackoffMs);
    }
}

void EtherDreamController::runSession() {
    while (isRunning() && sessionActive_) {
        switch (nextAction_) {
            case EtherDreamAction::Stop:
                sendStop(false);
                break;
            case EtherDreamAction::Clear:
                doClear();
                break;
            case EtherDreamAction::Prepare:
                doPrepare();
                break;
            case EtherDreamAction::Begin:
                doBegin();
                break;
            case EtherDreamAction::Stream:
                streamStep();
                break;
        }
    }
}

void EtherDreamController::doClear() {
    if (verbose()) log::logInfo("[EtherDream] clear required -> send 'c'");
    packet_.setCommand(kCmdClear);
    const auto r = sendCommand(false);
    if (r.ok) return;
    if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
        handleFailure("clear command", r.error);
    } else if (r.failureClass == EtherDreamCommandResult::Refused) {
        // A held stop condition refuses every clear: retry at a human pace
        // rather than once per round trip.
        pause(kRetryPauseMs);
    }
}

void EtherDreamController::doPrepare() {
    if (verbose()) log::logInfo("[EtherDream] prepare required -> send 'p'");
    packet_.setCommand(kCmdPrepare);
    const auto r = sendCommand(false);
    if (r.ok) {
        if (lightEngineReady(r.status) && !isIdle(r.status) &&
            r.status.playbackState != static_cast<std::uint8_t>(PlaybackState::Prepared)) {
            log::logErrorJoined("[EtherDream] prepare ACK did not report idle/prepared playback", "sts",
                                etherDreamStatusText(r.status));
            nextAction_ = EtherDreamAction::Stop;
        }
    } else if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
        handleFailure("prepare command", r.error);
    }
}

void EtherDreamController::doBegin() {
    if (verbose()) log::logInfo("[EtherDream] begin required -> send 'b'");
    const std::uint32_t rate = pointRate();
    packet_.setBegin(rate);
    const auto r = sendCommand(false);
    if (r.ok) {
        if (isPlaying(r.status)) lastSentRate_ = rate;
        return;
    }
    if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
        if (net::is_timeout(r.error)) {
            log::logErrorJoined("[EtherDream] begin write timeout after", kIoTimeoutMs, "ms");
            reportWarning("network.timeout");
        }
        handleFailure("begin command", r.error);
    }
}

void EtherDreamController::sendStop(bool forced) {
    if (verbose()) log::logInfo("[EtherDream] stop required -> send 's'");
    packet_.setCommand(kCmdStop);
    const auto r = sendCommand(forced);
    if (r.ok) {
        lastSentRate_ = 0;
        pointBuffer().clear();
        if (lightEngineReady(r.status) && !isIdle(r.status)) {
            log::logErrorJoined("[EtherDream] stop ACK did not report idle playback", "sts",
                                etherDreamStatusText(r.status));
            nextAction_ = EtherDreamAction::Stop;
            // A unit that ignores stop is asked again after a pause, not once
            // per round trip.
            if (!forced) pause(kRetryPauseMs);
        }
    } else if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
        handleFailure("stop command", r.error);
    }
}

// ---------------------------------------------------------------------------
// Streaming step
// ---------------------------------------------------------------------------

void EtherDreamController::streamStep() {
    // Rate change while playing: stop, re-prepare, and begin at the new rate.
    const std::uint32_t rate = pointRate();
    if (rate != lastSentRate_ && lastSentRate_ != 0 && isPlaying(lastStatus_)) {
        log::logInfoJoined("[EtherDream] point rate changed while playing; restarting stream", "from", lastSentRate_,
                           "to", rate, "sts", etherDreamStatusText(lastStatus_));
        nextAction_ = EtherDreamAction::Stop;
        pointBuffer().clear();
        return;
    }

    const int floor = bufferFloor(info_.hardwareRevision);
    if (!(lightEngineReady(lastStatus_) && preparedOrPlaying(lastStatus_))) {
        packet_.setCommand(kCmdPing);
        const auto r = sendCommand(false);
        if (r.ok) {
            if (lightEngineReady(r.status) && isPlaying(r.status) && r.status.bufferFullness < floor) {
                reportWarning("network.buffer_underflow");
                resetStreamState();
            }
        } else if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
            handleFailure("status ping", r.error);
        }
        pause(1);
        return;
    }

    // Pace: sleep for as long as the fill above the target lasts.
    const int target = targetBuffer();
    const int sleepMs = paceSleepMs(estimateFill(), target, pointRate());
    if (verbose()) log::logInfoJoined("[EtherDreamController] Sleeping for", sleepMs, "ms");
    pause(sleepMs);
    if (!isRunning()) return;

    const int fill = estimateFill();
    const FillRequestSize size = sizeFillRequest(fill, targetBuffer(), capacity());
    core::PointFillRequest request;
    request.needMin = static_cast<std::uint64_t>(size.needMin);
    request.needMax = static_cast<std::uint64_t>(size.needMax);
    const auto fillMs = static_cast<std::int64_t>(pointsToMilliseconds(static_cast<std::uint64_t>(fill)));
    request.estimatedFirstPointTime = now() + fillMs * kNsPerMs;
    request.streamPosition = 0;
    request.allowShortRead = false;
    if (verbose())
        log::logInfo(log::joinLogWords("[EtherDreamController :: getFillRequest]", "buffer :", fill, " | min :",
                                       size.needMin, " | max :", size.needMax));

    cycle_ = {};
    cycle_.fill = fill;
    cycle_.target = targetBuffer();
    cycle_.freeSpace = size.freeSpace;
    cycle_.playing = isPlaying(lastStatus_);
    pointBuffer().clear();

    if (!shouldRequestPoints(lastStatus_, fill, cycle_.target, size, info_.hardwareRevision)) return;

    const std::int64_t t0 = now();
    const bool produced = requestPoints(request);
    cycle_.requested = true;
    cycle_.request = request;
    cycle_.stats = lastRequestStats();
    cycle_.requestDurationNs = now() - t0;
    if (!produced) {
        onRequestMiss();
        pointBuffer().clear();
        return;
    }
    if (nextAction_ != EtherDreamAction::Stream || !(lightEngineReady(lastStatus_) && preparedOrPlaying(lastStatus_)) ||
        pointBuffer().empty()) {
        pointBuffer().clear();
        return;
    }

    auto& points = pointBuffer();
    if (points.size() > kMaxPointsPerData) points.resize(kMaxPointsPerData);
    if (starvationRisk()) {
        cycle_.starvationWarned = true;
        cycle_.streamResetDone = true;
        reportWarning("etherdream.stream_starvation");
        resetStreamState();
        applyStartBlanking(points);
    }

    packet_.setDataHeader(static_cast<std::uint16_t>(points.size()));
    for (const auto& p : points) packet_.appendPoint(p);
    const std::int64_t sendStart = now();
    const auto r = sendCommand(false);
    if (r.ok) {
        onDataAck(r.status, now() - sendStart);
    } else if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
        handleFailure("data command", r.error);
    }
    pointBuffer().clear();
}

// ---------------------------------------------------------------------------
// Commands and replies
// ---------------------------------------------------------------------------

EtherDreamCommandResult EtherDreamController::sendCommand(bool forced) {
    EtherDreamCommandResult result;
    if (!isRunning() && !forced) {
        result.failureClass = EtherDreamCommandResult::Cancelled;
        result.error = cancelledError();
        return result;
    }
    const std::uint8_t command = packet_.command();
    const std::uint64_t sequence = ++txSequence_;
    const std::int64_t t0 = now();
    recordTx(sequence, command);
    const std::error_code ec = socket_.write_all(packet_.data(), packet_.size(), socket_.ioTimeout);
    if (ec) {
        log::logErrorJoined("[EtherDream] TX write failed", "conn", connectionCount(), "seq", sequence, "cmd",
                            static_cast<char>(command), "bytes", packet_.size(), "error", ec.value(),
                            ec.category().name(), ec.message(), "tx", txHistoryText(sequence));
        packet_.clear();
        reportError("network.send_failed");
        result.failureClass = EtherDreamCommandResult::IoFailure;
        result.error = ec;
        return result;
    }
    result = readReply(command, true, sequence);
    if (result.ok && command == kCmdData) recordLatencySample(now() - t0);
    packet_.clear();
    return result;
}

EtherDreamCommandResult EtherDreamController::readReply(std::uint8_t expected, bool forced, std::uint64_t sequence) {
    EtherDreamCommandResult result;
    if (!isRunning() && !forced) {
        result.failureClass = EtherDreamCommandResult::Cancelled;
        result.error = cancelledError();
        return result;
    }
    if (!socket_.is_connected()) {
        result.failureClass = EtherDreamCommandResult::IoFailure;
        result.error = std::make_error_code(std::errc::not_connected);
        return result;
    }
    std::uint8_t raw[kResponseSize] = {};
    std::size_t got = 0;
    const std::error_code ec = socket_.read_exact(raw, sizeof raw, socket_.ioTimeout, &got);
    if (ec) {
        const std::size_t shown = std::min(got, sizeof raw);
        if (net::is_timeout(ec)) {
            log::logErrorJoined("[EtherDream] RX timeout waiting for command", static_cast<char>(expected), "conn",
                                connectionCount(), "seq", sequence, "bytes", got, "partial_hex", hexBytes(raw, shown),
                                "tx", txHistoryText(sequence));
            reportWarning("network.timeout");
        } else {
            log::logErrorJoined("[EtherDream] RX error", ec.value(), ec.category().name(), ec.message(), "conn",
                                connectionCount(), "seq", sequence, "cmd", static_cast<char>(expected), "bytes", got,
                                "partial_hex", hexBytes(raw, shown), "tx", txHistoryText(sequence));
        }
        reportError("network.receive_failed");
        result.failureClass = EtherDreamCommandResult::IoFailure;
        result.error = ec;
        return result;
    }
    const EtherDreamResponse reply = *parseEtherDreamResponse(raw, sizeof raw);
    logRx(sequence, expected, reply, raw);

    result.status = reply.status;
    result.command = reply.command;
    if (reply.command == expected && reply.response == kRespStop) {
        handleRefusalStop(result, expected, sequence, reply, raw);
    } else if (reply.command == expected && reply.response == kRespInvalid) {
        handleRefusalInvalid(result, expected, sequence, reply, raw);
    } else if (reply.command == expected && reply.response == kRespFull) {
        handleRefusalFull(result, expected, sequence, reply, raw);
    } else {
        processStatus(reply.status, sequence);
        if (reply.response == kRespAck && reply.command == expected) {
            result.ok = true;
            result.failureClass = EtherDreamCommandResult::IoFailure;
            result.error = {};
        } else {
            handleUnexpectedReply(result, expected, sequence, reply, raw);
        }
    }
    return result;
}

}  // namespace orvane::etherdream

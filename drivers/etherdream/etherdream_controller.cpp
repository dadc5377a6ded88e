/*
 * Runs the worker side of one Ether Dream connection: run() connects, reads the greeting and lets
 * runSession() carry out one action per pass until the session ends. An action fills packet_ and
 * hands it to sendCommand(), which writes it and blocks in readReply() for the answer, whose
 * status picks the next action. A streaming pass estimates the fill, sleeps until it is due at the
 * target, pulls points and sends them. Failures close the socket and clear sessionActive_, which
 * returns control to run() for a growing delay and a new connection. The address, firmware text
 * and fill estimate have copies under their own mutexes for other threads.
 */
#include "drivers/etherdream/etherdream_controller.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cmath>

#include "core/log.hpp"
#include "core/net/net_error.hpp"
#include "platform/clock.hpp"

namespace orvane::etherdream {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// A session that lasted at least this long counts as a working one: the reconnect delay starts
// over instead of growing.
constexpr std::int64_t kLongSessionNs = 1'000'000'000;

std::int64_t now() { return platform::nowNs(); }

std::error_code cancelledError() { return std::make_error_code(std::errc::operation_canceled); }

// The two playback states in which streamStep() sends data; in the others it only pings.
bool preparedOrPlaying(const EtherDreamStatus& s) {
    return s.playbackState == static_cast<std::uint8_t>(PlaybackState::Prepared) || isPlaying(s);
}

bool isIdle(const EtherDreamStatus& s) { return s.playbackState == static_cast<std::uint8_t>(PlaybackState::Idle); }

}  // namespace

// Makes no connection. The rate cap is set here so that setPointRate() can clamp before the first
// connect, and the copies of address and firmware text are written without their locks because no
// other thread can know the object yet.
EtherDreamController::EtherDreamController(const EtherDreamControllerInfo& info,
                                           std::unique_ptr<EtherDreamTransport> transport)
    : socket_(transport ? std::move(transport) : makeTcpTransport(std::chrono::milliseconds(kIoTimeoutMs))),
      info_(info) {
    safeMaxRate_.store(safeMaxPointRate(info_.maxPointRate), std::memory_order_release);
    firmwareText_ = info_.firmwareVersion;
    addressText_ = info_.ipAddress;
    addressPort_ = info_.port;
    health_.restart(0);
}

// The worker has to stop here, not in the base class destructor: by then the socket and the other
// members run() works on would be gone. Only after stopThread() may this thread touch them without
// a lock.
EtherDreamController::~EtherDreamController() {
    stopThread();
    if (verbose()) log::logInfo("[EtherDreamController] close()");
    sessionActive_ = false;
    setConnected(false);
    if (socket_->isOpen()) socket_->close();
}

std::string EtherDreamController::firmwareVersion() const {
    std::lock_guard lock(firmwareMutex_);
    return firmwareText_;
}

// Writes info_ without a lock, so the worker must not be running. Clearing addressChanged_ drops
// an address handed over earlier, so the info given here wins.
std::error_code EtherDreamController::connect(const EtherDreamControllerInfo& info) {
    info_ = info;
    safeMaxRate_.store(safeMaxPointRate(info_.maxPointRate), std::memory_order_release);
    {
        std::lock_guard lock(firmwareMutex_);
        firmwareText_ = info_.firmwareVersion;
    }
    {
        std::lock_guard lock(addressMutex_);
        addressText_ = info_.ipAddress;
        addressPort_ = info_.port;
        addressChanged_.store(false, std::memory_order_release);
    }
    return openConnection();
}

void EtherDreamController::updateAddress(const std::string& ipAddress, std::uint16_t port) {
    std::lock_guard lock(addressMutex_);
    // Compares with the last address handed over, not with info_, so repeated broadcasts of one
    // new address raise the flag once even before the worker has taken it up.
    if (ipAddress == addressText_ && port == addressPort_) return;
    addressText_ = ipAddress;
    addressPort_ = port;
    addressChanged_.store(true, std::memory_order_release);
}

bool EtherDreamController::applyAddressChange() {
    if (!addressChanged_.load(std::memory_order_acquire)) return false;
    std::string address;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(addressMutex_);
        address = addressText_;
        port = addressPort_;
        // Cleared under the same lock that covers the copy: an update arriving after this raises
        // the flag again and is picked up on the next round instead of being lost.
        addressChanged_.store(false, std::memory_order_release);
    }
    // The address may have moved away and back before the worker looked; the flag was then raised
    // with nothing left to change.
    if (address == info_.ipAddress && port == info_.port) return false;
    log::logInfoJoined("[EtherDream] device address changed", "from", info_.ipAddress, info_.port, "to", address, port);
    info_.ipAddress = address;
    info_.port = port;
    info_.endpoint = core::NetworkEndpoint{address, port};
    return true;
}

bool EtherDreamController::lineDue(const std::string& key, std::uint64_t& held) {
    LineRecord& record = lineRecords_[key];
    const std::int64_t t = now();
    if (record.last != 0 && t - record.last < kLineRepeatNs) {
        ++record.held;
        return false;
    }
    held = record.held;
    record.held = 0;
    record.last = t;
    return true;
}

// An excessive rate is clamped and logged, not rejected. The cap is read from an atomic because
// info_ belongs to the worker and this may run on another thread.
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
    int fill = 0;
    std::int64_t at = 0;
    std::uint32_t rate = 0;
    {
        // Fill, time and rate are copied together: a fill played down from another estimate's time
        // or rate would give a wrong count.
        std::lock_guard lock(estimateMutex_);
        fill = estimatedFill_;
        at = estimatedAt_;
        rate = estimatedRate_;
    }
    // The worker sleeps until the buffer is due to fall to its target: what
    // it last estimated is as old as that sleep, so play it down to now.
    const auto left = core::estimateRemainingPoints(fill, at, rate, now());
    // When no remaining count can be worked out, the stored fill is reported as it stands.
    return core::makeBufferStatus(estimatedCapacity_.load(std::memory_order_acquire), left ? *left : fill);
}

// Sends no stop command; run() does that at the end of a session. It changes members the worker
// uses without a lock, hence the need for the worker to be stopped first.
void EtherDreamController::close() {
    if (verbose()) log::logInfo("[EtherDreamController] close()");
    sessionActive_ = false;
    setConnected(false);
    if (socket_->isOpen()) socket_->close();
}

int EtherDreamController::capacity() const { return usableCapacity(info_.bufferCapacity); }

int EtherDreamController::targetBuffer() const { return streamLevels().target; }

// Worked out anew on each call, since the point rate and the output latency setting can change
// while streaming.
EtherDreamStreamLevels EtherDreamController::streamLevels() const {
    return etherDreamStreamLevels(playbackRate(), capacity(), core::outputLatencyMs(), info_.hardwareRevision);
}

// A playing unit keeps draining at the rate its begin carried, whatever has been set since. Begun
// at 30000 and then set to 40000, it counts as 30000 until the stream is restarted. A
// lastSentRate_ of 0 means no begun rate is known.
std::uint32_t EtherDreamController::playbackRate() const {
    return lastSentRate_ != 0 && isPlaying(lastStatus_) ? lastSentRate_ : pointRate();
}

// Ages the fullness of the last status by the time since it arrived: 1500 points reported 10 ms
// ago at 30000 points per second have lost 300, leaving 1200. A unit that is not playing drains
// nothing, hence rate 0. Without a valid estimate the reported fullness is used unchanged.
int EtherDreamController::estimateFill() {
    const int fullness = lastStatus_.bufferFullness;
    const std::uint32_t rate = isPlaying(lastStatus_) ? playbackRate() : 0;
    bool valid = false;
    const int estimate = core::estimateBufferedPoints(fullness, lastStatusTime_, rate, fullness, &valid);
    const int result = valid ? core::clampToCapacity(estimate, capacity()) : fullness;
    // Stamped with the present time, not lastStatusTime_: the result is already played down to
    // now, and the older time would make estimateBufferFill() subtract the same span twice.
    publishEstimate(result, now(), rate);
    if (valid) estimatedCapacity_.store(capacity(), std::memory_order_release);
    return result;
}

void EtherDreamController::publishEstimate(int fill, std::int64_t at, std::uint32_t rate) {
    std::lock_guard lock(estimateMutex_);
    estimatedFill_ = fill;
    estimatedAt_ = at;
    estimatedRate_ = rate;
}

void EtherDreamController::pause(int ms) { pauseNs(static_cast<std::int64_t>(ms) * kNsPerMs); }

void EtherDreamController::pauseNs(std::int64_t ns) {
    // Once a stop is requested no new sleep begins; the interrupt passed below ends one already
    // under way.
    if (!isRunning() || ns <= 0) return;
    platform::steadyClock().sleepFor(ns, stopInterrupt());
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

std::error_code EtherDreamController::openConnection() {
    std::error_code parseError;
    // The address must be a literal, IPv6 or IPv4; host names are not resolved. If neither form
    // parses, the error of the IPv6 attempt is the one logged and returned.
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
    const std::error_code ec = socket_->connect(address, info_.port, std::chrono::milliseconds(kConnectTimeoutMs));
    if (ec) {
        log::logErrorJoined("[EtherDreamController] connect failed", ec.message(), "target", info_.ipAddress,
                            info_.port, "timeout_ms", kConnectTimeoutMs);
        reportError("network.connect_failed");
        return ec;
    }
    // Counted before the reset and the log line, so that everything written from here on carries
    // the new connection's number.
    connectionCount_.fetch_add(1, std::memory_order_acq_rel);
    resetConnectionState();
    log::logInfoJoined("[EtherDream] connected", "conn", connectionCount(), "target", info_.ipAddress, info_.port);
    setConnected(true);
    return {};
}

// Forgets what belonged to the previous connection, including points waiting to be resent.
// reconnectAfterFailure_ is deliberately left alone, because checkFreshConnection() needs it to
// know how the last connection ended; firmwareQueryDisabled_ and the log line records also outlive
// a reconnect.
void EtherDreamController::resetConnectionState() {
    nextAction_ = EtherDreamAction::Prepare;
    sessionActive_ = false;
    lastStatus_ = {};
    lastStatusTime_ = 0;
    lastSentRate_ = 0;
    implausibleRateRecoveryTried_ = false;
    rebootRequiredReported_ = false;
    retryPending_ = false;
    playedSinceRecovery_ = false;
    resend_.clear();
    refusedAfterRunDry_ = false;
    txSequence_ = 0;
    txHistory_.clear();
    cycle_ = {};
    health_.restart(now());
    lastDataAckTime_ = 0;
    lastStarvationLogTime_ = 0;
    publishEstimate(0, 0, 0);
    estimatedCapacity_.store(capacity(), std::memory_order_release);
    pointBuffer().clear();
}

// Runs once after the greeting and overrides the action its status had already chosen. After a
// failed connection a ready or emergency-stopped unit goes through startRecovery() first; in other
// engine states the flag stays set for a later connection.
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
        // Not ready and not stopped: the Stream action makes streamStep() ping until the status
        // changes.
        nextAction_ = EtherDreamAction::Stream;
    } else if (!isIdle(status)) {
        if (verbose())
            log::logInfoJoined("[EtherDream] fresh connection reported non-idle playback; resetting", "sts",
                               etherDreamStatusText(status));
        // The unit is still in a playback state this connection did not start, so it is stopped
        // before it is prepared.
        nextAction_ = EtherDreamAction::Stop;
        pointBuffer().clear();
    } else {
        nextAction_ = EtherDreamAction::Prepare;
    }
}

// Bypasses sendCommand() because the answer is a plain block of kVersionReplySize bytes, not a
// status response. It is asked for only while no version text is known. A failed write or read
// turns the query off for the life of this controller, across reconnects, and the session goes on
// without the version.
void EtherDreamController::queryFirmwareVersionIfNeeded() {
    if (firmwareQueryDisabled_ || info_.hardwareRevision == 0 || info_.softwareRevision < 2) return;
    {
        std::lock_guard lock(firmwareMutex_);
        if (!firmwareText_.empty()) return;
    }
    const std::uint8_t query = kCmdVersion;
    std::error_code ec = socket_->writeAll(&query, 1);
    if (ec) {
        log::logInfoJoined("[EtherDream] firmware version query write failed; continuing without firmware version",
                           "conn", connectionCount(), "error", ec.value(), ec.category().name(), ec.message());
        firmwareQueryDisabled_ = true;
        return;
    }
    std::uint8_t reply[kVersionReplySize] = {};
    std::size_t got = 0;
    ec = socket_->readExact(reply, sizeof reply, &got);
    if (ec) {
        log::logInfoJoined("[EtherDream] firmware version query read failed; continuing without firmware version",
                           "conn", connectionCount(), "bytes", got, "partial_hex",
                           hexBytes(reply, std::min(got, sizeof reply)), "error", ec.value(), ec.category().name(),
                           ec.message());
        firmwareQueryDisabled_ = true;
        return;
    }
    const std::string text = cleanVersionReply(reply, sizeof reply);
    // Nothing readable in the reply: the stored text stays empty, so the next connection asks
    // again.
    if (text.empty()) return;
    {
        std::lock_guard lock(firmwareMutex_);
        firmwareText_ = text;
    }
    info_.firmwareVersion = text;
    log::logInfoJoined("[EtherDream] firmware version", "conn", connectionCount(), "version", text);
}

// The common end for a command that failed beyond a refusal. Clearing sessionActive_ ends
// runSession() and also keeps run() from sending a final stop over the closed socket;
// reconnectAfterFailure_ makes the next greeting start a recovery.
void EtherDreamController::handleFailure(const char* what, const std::error_code& error) {
    log::logErrorJoined("[EtherDreamController] failure", what, error.message());
    sessionActive_ = false;
    reconnectAfterFailure_ = true;
    reportError("network.connection_lost");
    socket_->close();
}

// ---------------------------------------------------------------------------
// Session loop
// ---------------------------------------------------------------------------

void EtherDreamController::run() {
    // Failed connects and short sessions share this delay. It doubles after each wait up to the
    // maximum: 100, 200, 400, 800, then 1000 ms.
    int delay = kFirstBackoffMs;
    while (isRunning()) {
        applyAddressChange();
        // A connection already opened through connect() is used as it is.
        if (!socket_->isConnected()) {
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
        // The unit speaks first: its greeting has the form of a ping reply, so it is read without
        // sending anything, under sequence 0. If that fails, one explicit ping gets a second
        // chance before the connection is given up.
        EtherDreamCommandResult greeting = readReply(kCmdPing, false, 0);
        if (!greeting.ok && isRunning()) {
            if (retryPending_) {
                retryPending_ = false;
                pause(kRetryPauseMs);
            }
            packet_.setCommand(kCmdPing);
            greeting = sendCommand(false);
        }
        if (greeting.ok) {
            greeted = true;
            checkFreshConnection(greeting.status);
            // Asked before the session sends any command, so the version block cannot get mixed up
            // with a status response.
            queryFirmwareVersionIfNeeded();
            sessionStart = now();
            resetStreamState();
            // A cancelled greeting only means that a stop was requested, so it is not reported as
            // a failure.
            runSession();
        } else if (greeting.failureClass != EtherDreamCommandResult::Cancelled) {
            // A refused ping is as much a failed greeting as a silent one.
            handleFailure("initial ping", greeting.error);
        }
        // A wait still owed from this session must not delay the first command of the next one.
        retryPending_ = false;

        // End of session: leave a playing device stopped.
        if (sessionActive_ && lightEngineReady(lastStatus_) && !isIdle(lastStatus_) && socket_->isConnected())
            sendStop(true);
        if (verbose()) log::logInfo("[EtherDreamController] close()");
        sessionActive_ = false;
        setConnected(false);
        socket_->close();

        if (!isRunning()) break;
        if (addressChangePending()) {
            // The unit moved: reach it at its new address at once.
            delay = kFirstBackoffMs;
            continue;
        }
        // With the delay at 800 ms, a session of 5 s brings it back to 100 ms, while one of 0.3 s
        // waits the 800 ms and leaves 1000 ms for the next round.
        if (greeted && now() - sessionStart >= kLongSessionNs) {
            delay = kFirstBackoffMs;
            pause(delay);
            continue;
        }
        pause(delay);
        delay = std::min(2 * delay, kMaxBackoffMs);
    }
}

// Performs one action per pass and looks at nextAction_ afresh each time, since a reply may have
// moved it. A pending address change ends the session here; run() then takes up the new address.
void EtherDreamController::runSession() {
    while (isRunning() && sessionActive_) {
        if (addressChangePending()) return;
        if (retryPending_) {
            retryPending_ = false;
            pause(kRetryPauseMs);
            // Starts the pass over instead of going on to the switch: a stop request or a new
            // address may have come during the pause.
            continue;
        }
        switch (nextAction_) {
            case EtherDreamAction::Stop: sendStop(false); break;
            case EtherDreamAction::Clear: doClear(); break;
            case EtherDreamAction::Prepare: doPrepare(); break;
            case EtherDreamAction::Begin: doBegin(); break;
            case EtherDreamAction::Stream: streamStep(); break;
        }
    }
}

// Does not set the next action itself: reading the reply has already done so.
void EtherDreamController::doClear() {
    if (verbose()) log::logInfo("[EtherDream] clear required -> send 'c'");
    packet_.setCommand(kCmdClear);
    const auto r = sendCommand(false);
    if (r.ok) return;
    // The classes are ordered. Cancelled (0) and Refused (1) leave the connection open, while
    // IoFailure (2) and ProtocolFailure (3) end it. The other commands use the same test.
    if (r.failureClass >= EtherDreamCommandResult::IoFailure) handleFailure("clear command", r.error);
}

void EtherDreamController::doPrepare() {
    if (verbose()) log::logInfo("[EtherDream] prepare required -> send 'p'");
    packet_.setCommand(kCmdPrepare);
    const auto r = sendCommand(false);
    if (r.ok) {
        // Checks that the prepare took effect, not just that it was acknowledged. A ready unit
        // that reports, say, playing is sent a stop after the retry pause; one reporting prepared
        // passes both branches and goes on with the action already chosen.
        if (lightEngineReady(r.status) && !isIdle(r.status) &&
            r.status.playbackState != static_cast<std::uint8_t>(PlaybackState::Prepared)) {
            logRepeatable(true, "prepare ack", "[EtherDream] prepare ACK did not report idle/prepared playback", "sts",
                          etherDreamStatusText(r.status));
            nextAction_ = EtherDreamAction::Stop;
            retryPending_ = true;
        } else if (lightEngineReady(r.status) && isIdle(r.status)) {
            // Acknowledged yet still idle: the next prepare waits.
            retryPending_ = true;
        }
    } else if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
        handleFailure("prepare command", r.error);
    }
}

void EtherDreamController::doBegin() {
    if (verbose()) log::logInfo("[EtherDream] begin required -> send 'b'");
    // Read once, so the rate sent and the rate remembered below are the same even if another
    // thread sets a new one in between.
    const std::uint32_t rate = pointRate();
    packet_.setBegin(rate);
    const auto r = sendCommand(false);
    if (r.ok) {
        // Remembered only when the reply shows the unit playing, since playbackRate() and
        // restartOnRateChange() take it for the rate the unit really drains at.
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

// With forced set, the command goes out even after a stop was requested, which is how run() leaves
// the laser stopped on shutdown. On success the begun rate is forgotten and the points on hand,
// meant for the stopped stream, are dropped.
void EtherDreamController::sendStop(bool forced) {
    if (verbose()) log::logInfo("[EtherDream] stop required -> send 's'");
    packet_.setCommand(kCmdStop);
    const auto r = sendCommand(forced);
    if (r.ok) {
        lastSentRate_ = 0;
        pointBuffer().clear();
        if (lightEngineReady(r.status) && !isIdle(r.status)) {
            logRepeatable(true, "stop ack", "[EtherDream] stop ACK did not report idle playback", "sts",
                          etherDreamStatusText(r.status));
            nextAction_ = EtherDreamAction::Stop;
            // A unit that ignores stop is asked again after a pause, not once
            // per round trip.
            if (!forced) retryPending_ = true;
        }
    } else if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
        handleFailure("stop command", r.error);
    }
}

// ---------------------------------------------------------------------------
// Streaming step
// ---------------------------------------------------------------------------

void EtherDreamController::streamStep() {
    // Must come first: it may change the action to Stop, and returning lets runSession() act on
    // that before more data is sent.
    if (restartOnRateChange()) return;
    if (!(lightEngineReady(lastStatus_) && preparedOrPlaying(lastStatus_))) {
        pingWhileNotStreaming();
        return;
    }
    // Ahead of the sleep and the fetch, so that refused points play before newer ones.
    if (resendRefusedPoints()) return;
    const EtherDreamStreamLevels levels = streamLevels();
    const std::int64_t delay = sleepUntilTargetIsDue(levels);
    // The sleep may have been cut short by a stop request; do not ask the source for points then.
    if (delay > 0 && !isRunning()) return;
    if (!fetchPoints(levels)) {
        // Nothing to send and nothing waited for: do not spin.
        if (delay <= 0) pause(kMinPaceMs);
        return;
    }
    sendData();
}

bool EtherDreamController::restartOnRateChange() {
    // Rate change while playing: stop, re-prepare, and begin at the new rate.
    // A difference below 0.1 % (a sender's rounding) keeps the begun rate.
    const std::uint32_t rate = pointRate();
    // Going from 30000 to 30020 is a change of 0.07 % and keeps the stream, while 30100 (0.33 %)
    // restarts it.
    if (lastSentRate_ == 0 || !isPlaying(lastStatus_) || !rateChangeNeedsRestart(lastSentRate_, rate)) return false;
    log::logInfoJoined("[EtherDream] point rate changed while playing; restarting stream", "from", lastSentRate_, "to",
                       rate, "sts", etherDreamStatusText(lastStatus_));
    nextAction_ = EtherDreamAction::Stop;
    pointBuffer().clear();
    return true;
}

// Only a reply can move the state machine, so the unit is asked for its status again and again
// until it can take data. The short pause at the end limits the pace.
void EtherDreamController::pingWhileNotStreaming() {
    const int floor = bufferFloor(info_.hardwareRevision);
    packet_.setCommand(kCmdPing);
    const auto r = sendCommand(false);
    if (r.ok) {
        // The unit has started playing by now but holds less than the floor: warn and begin the
        // stream state afresh.
        if (lightEngineReady(r.status) && isPlaying(r.status) && r.status.bufferFullness < floor) {
            reportWarning("network.buffer_underflow");
            resetStreamState();
        }
    } else if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
        handleFailure("status ping", r.error);
    }
    pause(1);
}

// Returns the planned delay, not the time slept. With 1500 points buffered, a target of 900 and
// 30000 points per second, the surplus of 600 takes 20 ms to play.
std::int64_t EtherDreamController::sleepUntilTargetIsDue(const EtherDreamStreamLevels& levels) {
    // Wake when the buffer is due to fall to the target, not earlier: a
    // fixed step either wastes wake-ups or lets a fast stream run dry.
    const std::int64_t delay = wakeDelayNs(estimateFill(), levels.target, isPlaying(lastStatus_) ? playbackRate() : 0);
    if (delay > 0) {
        if (verbose())
            log::logInfoJoined("[EtherDreamController] Sleeping for", (delay + kNsPerMs - 1) / kNsPerMs, "ms");
        pauseNs(delay);
    }
    return delay;
}

bool EtherDreamController::fetchPoints(const EtherDreamStreamLevels& levels) {
    // A prepared unit is primed to the target (then begun); a playing one is
    // topped up to the refill level in one command.
    const bool playing = isPlaying(lastStatus_);
    const int target = levels.target;
    // Estimated again, because the sleep before this call has let the buffer drain.
    const int fill = estimateFill();
    const FillRequestSize size = sizeFillRequest(fill, playing ? levels.refill : target, capacity());
    core::PointFillRequest request;
    request.needMin = static_cast<std::uint64_t>(size.needMin);
    request.needMax = static_cast<std::uint64_t>(size.needMax);
    const auto fillMs = static_cast<std::int64_t>(pointsToMilliseconds(static_cast<std::uint64_t>(fill)));
    // New points play after those already buffered: behind 900 points at 30000 per second, the
    // first one is due 30 ms from now.
    request.estimatedFirstPointTime = now() + fillMs * kNsPerMs;
    request.streamPosition = 0;
    request.allowShortRead = false;
    if (verbose())
        log::logInfo(log::joinLogWords("[EtherDreamController :: getFillRequest]", "buffer :", fill,
                                       " | min :", size.needMin, " | max :", size.needMax));

    // Started afresh before any early return, so the starvation check and the diagnostics judge
    // this pass and not the one before.
    cycle_ = {};
    cycle_.fill = fill;
    cycle_.target = target;
    cycle_.freeSpace = size.freeSpace;
    cycle_.playing = playing;
    pointBuffer().clear();
    if (!shouldRequestPoints(lastStatus_, fill, target, size, info_.hardwareRevision)) return false;

    const std::int64_t t0 = now();
    const bool produced = requestPoints(request);
    cycle_.requested = true;
    cycle_.request = request;
    cycle_.stats = lastRequestStats();
    cycle_.requestDurationNs = now() - t0;
    if (!produced) {
        onRequestMiss();
        pointBuffer().clear();
        return false;
    }
    // A source may report success and still leave the buffer empty; without this check a data
    // command with no points would go out.
    if (nextAction_ != EtherDreamAction::Stream || !(lightEngineReady(lastStatus_) && preparedOrPlaying(lastStatus_)) ||
        pointBuffer().empty()) {
        pointBuffer().clear();
        return false;
    }
    return true;
}

void EtherDreamController::sendData() {
    auto& points = pointBuffer();
    // Cut before the header is built, so that its count matches the points appended.
    if (points.size() > kMaxPointsPerData) points.resize(kMaxPointsPerData);
    // The buffer may run empty before these points arrive, so they are treated like the start of a
    // stream, with start blanking applied.
    if (starvationRisk()) {
        cycle_.starvationWarned = true;
        cycle_.streamResetDone = true;
        reportWarning("etherdream.stream_starvation");
        resetStreamState();
        applyStartBlanking(points);
    }

    packet_.setDataHeader(static_cast<std::uint16_t>(points.size()));
    for (const auto& p : points) packet_.appendPoint(p);
    // The packet holds its own encoding by now; the points are kept until the reply is in, so that
    // a refusal can hand them to resend_.
    points.swap(inFlight_);
    // Cleared before sending, so that a true value afterwards can only come from this command's
    // reply.
    refusedAfterRunDry_ = false;
    const std::int64_t sendStart = now();
    const auto r = sendCommand(false);
    if (r.ok) {
        if (isPlaying(r.status)) playedSinceRecovery_ = true;
        onDataAck(r.status, now() - sendStart);
    } else if (r.failureClass >= EtherDreamCommandResult::IoFailure) {
        handleFailure("data command", r.error);
    } else if (r.failureClass == EtherDreamCommandResult::Refused && refusedAfterRunDry_) {
        // Only points refused because the unit ran dry are kept; after other refusals they are
        // dropped.
        resend_.swap(inFlight_);
    }
    refusedAfterRunDry_ = false;
    inFlight_.clear();
    pointBuffer().clear();
}

// While the last status still says playing, the points stay put and the pass goes on as usual.
bool EtherDreamController::resendRefusedPoints() {
    if (resend_.empty() || isPlaying(lastStatus_)) return false;
    cycle_ = {};  // no request of ours: nothing to judge for starvation
    auto& points = pointBuffer();
    points.swap(resend_);
    // Must be empty before sendData(), which puts the points back here if the unit refuses them in
    // the same way again.
    resend_.clear();
    // They play first after the restart: the start blanking is theirs.
    applyStartBlanking(points);
    sendData();
    return true;
}

// ---------------------------------------------------------------------------
// Commands and replies
// ---------------------------------------------------------------------------

EtherDreamCommandResult EtherDreamController::sendCommand(bool forced) {
    // One full round trip. Without forced, a stop request makes it return Cancelled before
    // anything is written.
    EtherDreamCommandResult result;
    if (!isRunning() && !forced) {
        result.failureClass = EtherDreamCommandResult::Cancelled;
        result.error = cancelledError();
        return result;
    }
    const std::uint8_t command = packet_.command();
    // Starts at 1 on each connection, which leaves 0 for a reply read without a command.
    const std::uint64_t sequence = ++txSequence_;
    const std::int64_t t0 = now();
    recordTx(sequence, command);
    const std::error_code ec = socket_->writeAll(packet_.data(), packet_.size());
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
    // The reply is always collected once the command is out, even if a stop was requested
    // meanwhile; otherwise the final stop would take this reply for its own.
    result = readReply(command, true, sequence);
    // Only data commands count, measured from before the write to the end of the reply.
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
    if (!socket_->isConnected()) {
        result.failureClass = EtherDreamCommandResult::IoFailure;
        result.error = std::make_error_code(std::errc::not_connected);
        return result;
    }
    std::uint8_t raw[kResponseSize] = {};
    std::size_t got = 0;
    // Responses have a fixed size, so a partial one is a failure; the bytes that did arrive go
    // into the log.
    const std::error_code ec = socket_->readExact(raw, sizeof raw, &got);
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
    // raw holds a whole response: its parse cannot fail.
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
    const EtherDreamResponse reply = *parseEtherDreamResponse(raw, sizeof raw);
    logRx(sequence, expected, reply, raw);

    result.status = reply.status;
    result.command = reply.command;
    // A refusal counts as one only if it echoes the expected command; with another echo it falls
    // through to the unexpected reply path. Its status goes to the refusal handler and not through
    // processStatus() here.
    if (reply.command == expected && reply.response == kRespStop) {
        handleRefusalStop(result, expected, sequence, reply, raw);
    } else if (reply.command == expected && reply.response == kRespInvalid) {
        handleRefusalInvalid(result, expected, sequence, reply, raw);
    } else if (reply.command == expected && reply.response == kRespFull) {
        handleRefusalFull(result, expected, sequence, reply, raw);
    } else {
        // Applied before the echo is checked, so even an unexpected reply updates the known device
        // state.
        processStatus(reply.status, sequence);
        if (reply.response == kRespAck && reply.command == expected) {
            result.ok = true;
            // Has no meaning while ok is true, so callers must test ok before looking at the
            // class.
            result.failureClass = EtherDreamCommandResult::IoFailure;
            result.error = {};
        } else {
            handleUnexpectedReply(result, expected, sequence, reply, raw);
        }
    }
    return result;
}

}  // namespace orvane::etherdream

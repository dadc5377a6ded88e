/*
 * Keeps one unit's buffer near a target fill. Each worker pass settles the point rate, estimates
 * how much is still buffered, sends at most one packet for the shortfall and then lets the
 * acknowledgements correct the estimate. An 8-bit message number ties each packet to its
 * acknowledgement through a table of send times. Other threads pass in records, limits and
 * reconnect requests through atomics and a mutex, but the send bookkeeping has no lock, so
 * connect() must run either before the worker starts or on the worker itself.
 */
#include "drivers/lasercubenet/lasercube_net_controller.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/net/net_error.hpp"
#include "core/net/net_service.hpp"
#include "core/net/udp_socket.hpp"
#include "platform/clock.hpp"

namespace orvane::lasercubenet {

namespace {

constexpr const char* kTag = "[LaserCubeNetController]";
constexpr const char* kVerboseTag = "[LaserCubeNet]";

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kAckGiveUpNs = 1'000'000'000;  // an awaited ack is forgotten after 1 s
constexpr std::int64_t kWaitLogNs = 1'000'000'000;    // "waiting for ack" at most once per second
constexpr std::int64_t kUnexpectedLogNs = 1'000'000'000;
constexpr std::int64_t kStallAgeNs = 500'000'000;
constexpr std::int64_t kSilenceNs = 1'000'000'000;
// Equals the number of slots in sendTimes_, so pendingAcks_ reaches it only when every message
// number is awaiting an answer.
constexpr int kStallPackets = 256;
constexpr int kMinimumBuffer = 140;
// The link runs its controllers at output latency 0, where 140 points last
// under 5 ms at 30,000/s: one late wake-up of this thread empties the unit.
constexpr double kMinimumBufferMs = 10.0;
constexpr int kHeadroom = 280;
// Bounds one pass, so that a flood of datagrams cannot keep the worker from sending points.
constexpr int kAcksPerPass = 64;
constexpr int kSendTimeoutMs = 50;
constexpr int kCommandTimeoutMs = 200;
constexpr int kAckTimeoutMs = 1;
constexpr int kDisconnectedSleepMs = 100;

std::int64_t now() { return platform::nowNs(); }

}  // namespace

// Takes only the address from info; the record and its limits arrive with connectWithInfo or
// updateInfo.
LaserCubeNetController::LaserCubeNetController(const LaserCubeNetControllerInfo& info, LaserCubeNetPorts ports)
    : io_(net::shared_io_context()), ports_(ports), ipAddress_(info.ipAddress) {
    // Room for the largest packet up front, so filling packet_ up to that size while streaming
    // needs no allocation.
    packet_.reserve(kMaxPointPacketSize);
}

LaserCubeNetController::~LaserCubeNetController() {
    // The worker runs this class's run() and uses the sockets without a lock, so it has to end
    // before any member is torn down.
    stopThread();
    disconnect();
    std::lock_guard lock(socketMutex_);
    dataSocket_.reset();
    commandSocket_.reset();
}

std::optional<LaserCubeNetDeviceInfo> LaserCubeNetController::storedInfo() const {
    std::lock_guard lock(infoMutex_);
    return storedInfo_;
}

std::string LaserCubeNetController::ipAddress() const {
    std::lock_guard lock(infoMutex_);
    return ipAddress_;
}

void LaserCubeNetController::storeRecord(const LaserCubeNetDeviceInfo& record) {
    {
        // Held for the copy only; applyLimits works on the atomics and the base class and needs no
        // info lock.
        std::lock_guard lock(infoMutex_);
        storedInfo_ = record;
    }
    applyLimits(record);
}

void LaserCubeNetController::applyLimits(const LaserCubeNetDeviceInfo& record) {
    maxPointRate_.store(record.maxPointRate, std::memory_order_release);
    bufferCapacity_.store(record.bufferCapacity, std::memory_order_release);
    // The rate the link asked for, limited to what the unit can play.
    std::uint32_t rate = pointRate();
    // A maximum of 0 means no limit. With a maximum of 40000, a rate of 50000 becomes 40000 and
    // one of 30000 stays.
    if (record.maxPointRate != 0 && rate > record.maxPointRate) rate = record.maxPointRate;
    LaserController::setPointRate(rate);
}

std::error_code LaserCubeNetController::connectWithInfo(const LaserCubeNetControllerInfo& info) {
    storeRecord(info.deviceInfo);
    // Set before the attempt: connect() clears it on success, and if it fails the flag is still
    // there for the worker's first disconnected pass.
    if (!connected_.load(std::memory_order_acquire)) reconnectRequested_.store(true, std::memory_order_release);
    return connect(info.deviceInfo);
}

void LaserCubeNetController::updateInfo(const LaserCubeNetDeviceInfo& record) {
    storeRecord(record);
    if (!connected_.load(std::memory_order_acquire)) {
        // Nothing more to do while disconnected, because connect() marks the rate for sending
        // anyway.
        reconnectRequested_.store(true, std::memory_order_release);
        return;
    }
    // A unit that restarted while we kept streaming forgot its rate and
    // would never drain its buffer: send the rate again.
    const std::uint32_t synced = syncedRate_.load(std::memory_order_acquire);
    // With 30000 synced and a reply reporting another rate, the next pass sends the current
    // pointRate(). A synced value of 0 means no rate has gone out yet, so there is nothing to
    // compare.
    if (synced != 0 && record.pointRateNow != synced) rateSyncPending_.store(true, std::memory_order_release);
}

// A slot of 0 means that no acknowledgement is awaited for that message number. pendingAcks_
// counts the slots that are not 0, so the table and the count must be cleared together.
void LaserCubeNetController::resetAckTable() {
    sendTimes_.fill(0);
    pendingAcks_ = 0;
    sendsSinceAck_ = 0;
}

void LaserCubeNetController::closeSockets() {
    std::lock_guard lock(socketMutex_);
    // Closed but not destroyed, so a pointer to the socket stays valid.
    if (dataSocket_) dataSocket_->close();
    if (commandSocket_) commandSocket_->close();
}

void LaserCubeNetController::disconnect() {
    // Both flags fall before the sockets close, so a worker still running neither takes its next
    // pass as connected nor acts on an old reconnect request.
    connected_.store(false, std::memory_order_release);
    reconnectRequested_.store(false, std::memory_order_release);
    setConnected(false);
    // The table belongs to the worker; a running worker resets it on its next connect.
    if (!isRunning()) resetAckTable();
    closeSockets();
}

std::error_code LaserCubeNetController::connect(const LaserCubeNetDeviceInfo& record) {
    {
        std::lock_guard lock(infoMutex_);
        ipAddress_ = record.ipAddress;
    }
    // Not stored again: a newer record from discovery may have arrived meanwhile.
    applyLimits(record);

    resetAckTable();
    // Silence is measured from the connect. Starting at 0 would make the very first unanswered
    // packet look like a long silence.
    lastAckTime_ = now();
    lastWaitLog_ = 0;
    lastUnexpectedLog_ = 0;
    lastSendTime_ = 0;
    // Both fills start at 0, so the unit is taken as empty and the first pass asks for points up
    // to the full target or one packet, whichever is less.
    sendFill_ = 0;
    ackFill_ = 0;
    estimatedFill_.store(0, std::memory_order_release);

    if (!io_) io_ = net::shared_io_context();
    {
        std::lock_guard lock(socketMutex_);
        if (dataSocket_) dataSocket_->close();
        if (commandSocket_) commandSocket_->close();
        dataSocket_ = std::make_unique<net::UdpSocket>(io_);
        commandSocket_ = std::make_unique<net::UdpSocket>(io_);
        for (auto* socket : {dataSocket_.get(), commandSocket_.get()}) {
            std::error_code ec = socket->open_v4(true);
            // Port 0 lets the system choose a free local port; the unit's fixed ports matter only
            // in the endpoints below.
            if (!ec) ec = socket->bind_any(0, true);
            if (ec) {
                reportError("network.connect_failed");
                return ec;
            }
        }
    }

    asio::error_code parseError;
    // Accepts a literal IP address only; a host name fails here and ends in invalid_argument.
    const asio::ip::address address = asio::ip::make_address(record.ipAddress, parseError);
    if (parseError) {
        reportError("network.connect_failed");
        return std::make_error_code(std::errc::invalid_argument);
    }
    dataEndpoint_ = asio::ip::udp::endpoint(address, ports_.dataPort);
    commandEndpoint_ = asio::ip::udp::endpoint(address, ports_.commandPort);

    // Set only after sockets and endpoints are in place. The release store pairs with the acquire
    // load in run(), so a worker that sees true also sees the new endpoints.
    connected_.store(true, std::memory_order_release);
    reconnectRequested_.store(false, std::memory_order_release);
    setConnected(true);
    // Makes run() send the rate even if deviceRate_ already equals it, since this connection has
    // not told the unit anything yet.
    rateSyncPending_.store(true, std::memory_order_release);
    resetStreamState();
    setVerbose(false);
    return {};
}

void LaserCubeNetController::reconnect() {
    // Uses the newest stored record, so a unit that came back under another address is reached
    // there.
    const auto record = storedInfo();
    if (!record) return;
    // run() has already consumed the request, so after a failure the next attempt waits for
    // another discovery record.
    if (const std::error_code ec = connect(*record)) log::logErrorJoined(kTag, "reconnect failed", ec.message());
}

// Only stores the rate. The worker sees that it differs from deviceRate_ on its next connected
// pass and sends the command.
void LaserCubeNetController::setPointRate(std::uint32_t rate) {
    const std::uint32_t maxRate = maxPointRate_.load(std::memory_order_acquire);
    if (maxRate != 0 && rate > maxRate) rate = maxRate;
    LaserController::setPointRate(rate);
}

std::optional<core::BufferStatus> LaserCubeNetController::estimateBufferFill() {
    return core::makeBufferStatus(bufferCapacity_.load(std::memory_order_acquire),
                                  estimatedFill_.load(std::memory_order_acquire));
}

int LaserCubeNetController::bufferTarget() const {
    // The larger of 140 points and 10 ms of playing time: 300 points at 30,000/s, but 140 at
    // 10,000/s, where 10 ms would be only 100.
    const int minimum = std::max(kMinimumBuffer, core::millisecondsToPoints(kMinimumBufferMs, deviceRate_));
    return core::targetBufferPoints(deviceRate_, bufferCapacity_.load(std::memory_order_acquire),
                                    static_cast<double>(core::outputLatencyMs()), minimum, kHeadroom);
}

void LaserCubeNetController::run() {
    resetStreamState();
    while (isRunning()) {
        if (!connected_.load(std::memory_order_acquire)) {
            setConnected(false);
            // The exchange takes the request exactly once, so one discovery reply leads to one
            // attempt and not to a retry every 100 ms.
            if (reconnectRequested_.exchange(false, std::memory_order_acq_rel)) reconnect();
            platform::steadyClock().sleepForMs(kDisconnectedSleepMs, stopInterrupt());
            continue;
        }
        setConnected(true);

        const std::uint32_t rate = pointRate();
        if (rateSyncPending_.load(std::memory_order_acquire) || rate != deviceRate_) {
            const auto command = encodeSetPointRate(rate);
            // The encoded command already starts with its code; it is split here because
            // sendCommand puts code and payload together again.
            if (sendCommand(command[0], std::span<const std::uint8_t>(command).subspan(1))) {
                // Changed only after a successful send, so fill and timing are reckoned at the
                // rate the unit was last told. A UDP send does not prove arrival; updateInfo
                // notices a unit that reports another rate.
                deviceRate_ = rate;
                syncedRate_.store(rate, std::memory_order_release);
                rateSyncPending_.store(false, std::memory_order_release);
            } else {
                rateSyncPending_.store(true, std::memory_order_release);
            }
        }

        sendPoints();
        receiveAcks();

        // Sleep about as long as the points above the target take to play.
        const int target = bufferTarget();
        const int fill = estimatedFill_.load(std::memory_order_acquire);
        const int excess = fill - target;
        std::int64_t sleep = 1;
        // At 30,000/s an excess of 150 points gives 5 ms and one of 600 gives 20 ms, cut to 10 so
        // that acknowledgements and rate changes are not left waiting. At or below the target the
        // pass sleeps 1 ms.
        if (excess > 0 && deviceRate_ != 0) {
            const auto ms = std::llround(core::pointsToMilliseconds(static_cast<std::uint64_t>(excess), deviceRate_));
            sleep = std::clamp<std::int64_t>(ms, 1, 10);
        }
        if (sleep > 2 && verbose()) {
            log::logInfoJoined(kVerboseTag, "sleep", sleep, "ms", "excess", excess, "buf", fill, "target", target);
        }
        platform::steadyClock().sleepForMs(sleep, stopInterrupt());
    }
}

bool LaserCubeNetController::sendCommand(std::uint8_t code, std::span<const std::uint8_t> payload) {
    if (!commandSocket_) {
        reportError("network.send_failed");
        connected_.store(false, std::memory_order_release);
        return false;
    }
    std::array<std::uint8_t, 16> bytes{};
    // Sixteen bytes hold the code and at most 15 payload bytes; anything longer is cut off.
    const std::size_t size = std::min(bytes.size(), payload.size() + 1);
    bytes[0] = code;
    std::copy_n(payload.begin(), size - 1, bytes.begin() + 1);
    const std::error_code ec = commandSocket_->send_to(bytes.data(), size, commandEndpoint_, kCommandTimeoutMs, true);
    if (ec) {
        log::logErrorJoined(kTag, "command send failed", ec.message());
        reportError("network.send_failed");
        connected_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

bool LaserCubeNetController::sendPoints() {
    // Advances on every pass, even one that sends nothing, unlike messageNumber_, which moves only
    // when a send is attempted.
    ++frameNumber_;

    const int fromAck = core::estimateBufferedPoints(ackFill_, lastAckTime_, deviceRate_);
    const int fromSend = core::estimateBufferedPoints(sendFill_, lastSendTime_, deviceRate_);
    // One estimate starts from the last acknowledged fill, the other from the last send. Taking
    // the larger errs towards sending too little, which the next pass can make up, and not towards
    // overrunning the unit.
    const int estimate = std::max(fromAck, fromSend);
    estimatedFill_.store(estimate, std::memory_order_release);

    const int target = bufferTarget();
    // With a target of 600 and an estimate of 450, 150 points are wanted. More than one packet
    // holds is left to later passes.
    int toAdd = target - estimate;
    if (toAdd <= 0) return true;
    toAdd = std::min(toAdd, static_cast<int>(kMaxPointsPerPacket));

    // New points play after everything already buffered: 300 points at 30,000/s put the first one
    // 10 ms from now.
    const double leadMs = core::pointsToMilliseconds(static_cast<std::uint64_t>(estimate), deviceRate_);
    core::PointFillRequest request;
    request.needMin = static_cast<std::uint64_t>(toAdd);
    request.needMax = static_cast<std::uint64_t>(toAdd);
    request.estimatedFirstPointTime = now() + static_cast<std::int64_t>(leadMs * kNsPerMs);
    request.streamPosition = 0;
    request.allowShortRead = false;
    if (verbose()) {
        log::logInfoJoined(kVerboseTag, "sendPoints", "estBuf", estimate, "target", target, "toAdd", toAdd,
                           "renderLeadMs", leadMs);
    }

    // Getting no points is not a link failure, so the connection stays up.
    if (!requestPoints(request)) return false;
    const auto& points = pointBuffer();
    if (points.empty()) return true;
    const std::size_t count = std::min(points.size(), static_cast<std::size_t>(toAdd));

    std::error_code ec;
    bool sent = false;
    // A missing socket or a packet that encodes to nothing leaves ec clear, yet counts as a failed
    // send below.
    if (dataSocket_ && encodePointPacket(packet_, messageNumber_, frameNumber_,
                                         std::span<const core::LaserPoint>(points.data(), count)) > 0) {
        ec = dataSocket_->send_to(packet_.data(), packet_.size(), dataEndpoint_, kSendTimeoutMs, true);
        sent = !ec;
    }
    if (sent) {
        const std::int64_t t = now();
        std::int64_t& slot = sendTimes_[messageNumber_];
        // The number may have wrapped onto a slot still awaiting its answer. Counting only empty
        // slots keeps pendingAcks_ equal to the slots in use, never above 256.
        if (slot == 0) ++pendingAcks_;
        slot = t;
        lastSendTime_ = t;
        sendFill_ = estimate + static_cast<int>(count);
        ++sendsSinceAck_;
        // Wraps from 255 to 0, which keeps it a valid index into the 256 slots.
        ++messageNumber_;
        return true;
    }
    if (ec) log::logErrorJoined(kTag, "Failed to send data", ec.message());
    reportError("network.send_failed");
    connected_.store(false, std::memory_order_release);
    ++messageNumber_;
    return false;
}

void LaserCubeNetController::receiveAcks() {
    if (!dataSocket_) return;
    // Taken once, so every acknowledgement read in this pass carries the same time.
    const std::int64_t t = now();

    for (int n = 0; n < kAcksPerPass; ++n) {
        std::array<std::uint8_t, kAckSize> buffer{};
        asio::ip::udp::endpoint from;
        std::size_t received = 0;
        const std::error_code ec = dataSocket_->recv_from(buffer.data(), buffer.size(), from, received, kAckTimeoutMs,
                                                          false);
        // A timeout means nothing more is waiting, and an abort comes from a closed socket;
        // neither is worth a warning.
        if (net::is_timeout(ec) || net::is_aborted(ec)) break;
        if (ec) {
            log::logInfoJoined(kTag, "ack receive failed", ec.message());
            reportWarning("network.receive_failed");
            break;
        }
        // Address and port must both match; other datagrams are dropped unparsed but still use up
        // one of the 64 turns.
        if (from != dataEndpoint_) {
            if (lastUnexpectedLog_ == 0 || t - lastUnexpectedLog_ > kUnexpectedLogNs) {
                log::logInfoJoined(kTag, "ignoring ack from unexpected sender", from.address().to_string(), from.port(),
                                   "expected", dataEndpoint_.address().to_string(), dataEndpoint_.port());
                reportWarning("network.packet_loss");
                lastUnexpectedLog_ = t;
            }
            continue;
        }

        const LaserCubeAck ack = parseAck(buffer.data(), received);
        switch (ack.result) {
            case AckParse::Empty: continue;
            case AckParse::WrongSize:
                log::logInfoJoined(kTag, "ack packet unexpected size", received);
                reportWarning("network.protocol_error");
                continue;
            case AckParse::WrongCode:
                log::logInfoJoined(kTag, "DIFFERENT RESPONSE", static_cast<int>(ack.firstByte));
                reportWarning("network.protocol_error");
                continue;
            case AckParse::Ok: break;
        }

        std::int64_t& slot = sendTimes_[ack.messageNumber];
        if (slot == 0) {
            // Late, duplicated or never sent.
            reportWarning("network.packet_loss");
            continue;
        }
        recordLatencySample(t - slot);
        lastAckTime_ = t;
        lastWaitLog_ = 0;
        const int free = ack.freeSpace;
        // With a capacity of 1000 and 700 free, the fill is 300.
        const int fill = bufferCapacity_.load(std::memory_order_acquire) - free;
        if (verbose()) {
            log::logInfoJoined(kVerboseTag, "ack", "buf", fill, "space", free, "rttMs",
                               static_cast<double>(t - slot) / 1e6);
        }
        // The unit's own figure replaces both estimates, and both now count from the same moment.
        ackFill_ = fill;
        sendFill_ = fill;
        estimatedFill_.store(fill, std::memory_order_release);
        lastSendTime_ = t;
        if (free == 0) {
            log::logInfoJoined(kTag, "BUFFER OVERRUN ------------------");
            reportWarning("network.buffer_overrun");
        }
        // Emptying the slot sends a second copy of the same acknowledgement into the packet loss
        // branch above.
        slot = 0;
        if (pendingAcks_ > 0) --pendingAcks_;
        sendsSinceAck_ = 0;
    }

    // Comes after the reads, so answers that arrived in this pass are counted before the link is
    // judged stalled.
    checkPendingAcks(t);
}

void LaserCubeNetController::checkPendingAcks(std::int64_t t) {
    if (pendingAcks_ > 0) {
        // Gives up on old packets first, so that the warning and the stall test see only those
        // still awaited. sendsSinceAck_ is left alone, so forgotten packets still count towards a
        // long silence.
        for (auto& slot : sendTimes_) {
            if (slot != 0 && t - slot > kAckGiveUpNs) {
                slot = 0;
                if (pendingAcks_ > 0) --pendingAcks_;
            }
        }
    }
    if (pendingAcks_ <= 0) return;

    std::int64_t oldest = 0;
    for (std::int64_t slot : sendTimes_) {
        if (slot != 0 && (oldest == 0 || slot < oldest)) oldest = slot;
    }
    if (oldest == 0) oldest = t;
    const std::int64_t oldestMs = (t - oldest) / kNsPerMs;

    const bool silent = t - lastAckTime_ > kSilenceNs;
    if (silent && (lastWaitLog_ == 0 || t - lastWaitLog_ > kWaitLogNs)) {
        log::logInfoJoined(kTag, "waiting for ack", "pending", pendingAcks_, "oldest_ms", oldestMs);
        reportWarning("network.packet_loss");
        lastWaitLog_ = t;
    }

    // A full window of unanswered packets means the ack stream has stalled.
    // Message numbers wrap after 256 packets and refresh the times of entries
    // still awaited, so at the usual packet rate the oldest entry never gets
    // old; a long run of packets without any ack and a second of silence
    // count as a stall as well.
    const bool windowFull = pendingAcks_ >= kStallPackets && t - oldest >= kStallAgeNs;
    const bool longSilence = sendsSinceAck_ >= kStallPackets && silent;
    if (windowFull || longSilence) {
        log::logErrorJoined(kTag, "ack stream stalled, marking connection lost", "pending", pendingAcks_, "oldest_ms",
                            oldestMs);
        reportError("network.connection_lost");
        // The worker takes the disconnected branch on its next pass and stays there until a
        // discovery record requests a reconnect.
        connected_.store(false, std::memory_order_release);
        setConnected(false);
    }
}

}  // namespace orvane::lasercubenet

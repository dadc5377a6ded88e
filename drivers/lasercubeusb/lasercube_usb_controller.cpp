/*
 * Keeps a LaserCube's buffer filled over USB by estimating how many points it still holds, since
 * nothing here reads a fill back from it. The worker loop in run confirms the point rate, works
 * out a floor and a top level, sleeps until the estimate drains to the floor, and sends one
 * transfer. Each transfer corrects the estimate, which then drains at the confirmed rate. Repeated
 * failures release the device, and the same loop reopens it by the stored serial. The estimate,
 * the serial and the handle are plain members, so connect and close must not overlap the worker.
 */
#include "drivers/lasercubeusb/lasercube_usb_controller.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "drivers/lasercubeusb/lasercube_usb_protocol.hpp"
#include "platform/clock.hpp"

namespace orvane::lasercubeusb {

namespace {

// True for counts 1, 25, 50 and so on, so the first failure of a streak shows at once and a long
// one does not flood the log.
bool logDue(std::uint64_t count) { return count == 1 || count % 25 == 0; }
std::int64_t now() { return platform::steadyClock().nowNs(); }

}  // namespace

LaserCubeUsbController::LaserCubeUsbController(std::shared_ptr<usb::Context> context) : context_(std::move(context)) {}

LaserCubeUsbController::~LaserCubeUsbController() {
    // The worker uses the handle, the serial and the packet, so it must have ended before close
    // clears them and the members are destroyed.
    stopThread();
    close();
}

LaserCubeUsbController::FailureCounts LaserCubeUsbController::failureCounts() const {
    return {controlErrors_.load(), sendTimeouts_.load(), sendFailures_.load(), reconnectAttempts_.load()};
}

void LaserCubeUsbController::setPointRate(std::uint32_t rate) {
    // A maximum of 0 means the device gave none, and the rate passes unclamped. The worker notices
    // the stored rate in syncPointRate, where it differs from the synced one.
    const std::uint32_t maxRate = deviceMaxRate();
    LaserController::setPointRate(maxRate != 0 ? std::min(rate, maxRate) : rate);
}

std::error_code LaserCubeUsbController::connect(const LaserCubeUsbControllerInfo& info) {
    releaseDevice();
    // Kept even when the open below fails, so that the worker can go on trying to reach the same
    // unit.
    serial_ = info.serial;
    const std::error_code ec = openAndConfigure();
    if (ec) reportError("usb.connect_failed");
    return ec;
}

void LaserCubeUsbController::close() {
    // With an empty serial, reconnectStep makes no attempt to open a device.
    serial_.clear();
    reconnectAttempts_.store(0);
    controlErrors_.store(0);
    sendTimeouts_.store(0);
    sendFailures_.store(0);
    nextReconnectAt_ = 0;
    releaseDevice();
}

// Drops the device but keeps the serial and the failure counters, so a reconnect can follow. It
// may be called with no handle held.
void LaserCubeUsbController::releaseDevice() {
    connected_.store(false, std::memory_order_release);
    setConnected(false);
    clearBufferReport();
    lastReportTime_ = 0;
    lastFill_.store(0);
    exactFill_ = 0;
    // A synced rate of 0 holds back all sending until the reopened device has accepted a rate
    // again.
    syncedRate_.store(0);
    rateSyncPending_ = true;
    handle_.release();
}

// Opens into a local handle first, so a failed open leaves the members as they were. Once the open
// succeeds the function reports success, and a failed enable command is only logged and reported
// as a warning.
std::error_code LaserCubeUsbController::openAndConfigure() {
    if (!context_) return std::make_error_code(std::errc::not_connected);
    LaserCubeUsbHandle opened;
    if (const std::error_code ec = openUsbHandle(context_.get(), serial_, opened)) return ec;
    handle_ = std::move(opened);

    const std::uint8_t enable[2] = {kCommandEnableOutput, 0x01};
    if (!handle_.sendCommand(enable, sizeof enable)) {
        log::logError("[LaserCubeUsbController] Failed to enable output");
        reportWarning("usb.status_error");
    }
    // An unanswered query becomes 0, which the rate clamps here and in setPointRate take as no
    // known limit.
    deviceMaxRate_.store(handle_.queryValue(kQueryMaxRate).value_or(0));
    const std::uint32_t perTransfer = handle_.queryValue(kQueryPointsPerTransfer).value_or(0);
    // The cap of 1 << 20 is applied while the value is still unsigned, so a huge reply cannot turn
    // negative in the cast to int.
    maxPointsPerTransfer_.store(perTransfer == 0 ? kDefaultPointsPerTransfer
                                                 : static_cast<int>(std::min<std::uint32_t>(perTransfer, 1 << 20)));
    for (const auto& command : configurationCommands()) handle_.sendCommand(command.data(), command.size());

    connected_.store(true, std::memory_order_release);
    setConnected(true);
    controlErrors_.store(0);
    sendTimeouts_.store(0);
    sendFailures_.store(0);
    const std::uint32_t maxRate = deviceMaxRate();
    const std::uint32_t rate = maxRate != 0 ? std::min(maxRate, pointRate()) : pointRate();
    // Calls the base version because the rate has already been clamped to the device's maximum
    // just above.
    LaserController::setPointRate(rate);
    // Forces a rate command even if the wanted rate has not changed, because the newly opened
    // device has not confirmed any.
    rateSyncPending_ = true;
    lastReportTime_ = 0;
    lastFill_.store(0);
    exactFill_ = 0;
    setBufferCapacity(kCapacity);
    reportBufferFill(0, rate);
    return {};
}

void LaserCubeUsbController::syncPointRate() {
    const std::uint32_t rate = pointRate();
    // Usually returns here, since run calls this on every pass and a command is needed only after
    // a change, a failure or a reopen.
    if (!rateSyncPending_ && rate == syncedRate()) return;
    if (!handle_) {
        reportError("usb.connection_lost");
        rateSyncPending_ = true;
        releaseDevice();
        return;
    }
    const auto command = setRateCommand(rate);
    if (handle_.sendCommand(command.data(), command.size())) {
        // Only an acknowledged rate is stored. If a change from 30,000 to 20,000 fails, pacing
        // stays at 30,000 and the next pass tries again.
        syncedRate_.store(rate);
        rateSyncPending_ = false;
        controlErrors_.store(0);
        return;
    }
    reportWarning("usb.status_error");
    const std::uint64_t count = controlErrors_.fetch_add(1) + 1;
    if (logDue(count)) {
        log::logErrorJoined("[LaserCubeUsbController] point-rate sync failed", "serial", serial_, "consecutive", count);
    }
    // The counter restarts at any success and at each reopen, so this takes ten failures in a row.
    // The release clears connected_, which sends run into reconnectStep.
    if (count == 10) {
        log::logErrorJoined("[LaserCubeUsbController] requesting USB reconnect after control errors", "serial", serial_,
                            "consecutive", count);
        releaseDevice();
    }
    rateSyncPending_ = true;
}

LaserCubeUsbController::PaceLevels LaserCubeUsbController::paceLevels(std::uint32_t rate) const {
    // The batch is 4 ms of points, but never more than the device takes per transfer or half the
    // buffer. At 30,000/s that is 120 points.
    const int perTransfer = maxPointsPerTransfer() > 0 ? maxPointsPerTransfer() : kDefaultPointsPerTransfer;
    const int batch = std::clamp(core::millisecondsToPoints(kTransferMinimumMs, rate), 1,
                                 std::min(perTransfer, kCapacity / 2));
    const int minimum = std::max(kMinimumBuffer, core::millisecondsToPoints(kMinimumBufferMs, rate));
    const int target = core::targetBufferPoints(rate, kCapacity, static_cast<double>(outputLatencyMs()), minimum,
                                                kHeadroom);
    // The top keeps the target's headroom below the capacity; a target too
    // close to it gives way to one whole transfer.
    const int top = kCapacity - kHeadroom;
    PaceLevels levels;
    // Lowers the floor where needed so that a whole batch fits under the top of 896. A target of
    // 300 with a batch of 120 gives 300 and 420, while a target of 896 gives 776 and 896.
    levels.floor = std::max(0, std::min(target, top - batch));
    levels.top = levels.floor + batch;
    return levels;
}

// Drains the last known fill at the given rate without changing any state. For example, 420 points
// at 30,000/s are down to 300 after 4 ms. With no report time yet there is nothing to drain from,
// and the result never falls below 0.
double LaserCubeUsbController::projectedFill(std::uint32_t rate, std::int64_t time) const {
    if (lastReportTime_ == 0 || rate == 0) return exactFill_;
    const double elapsed = static_cast<double>(std::max<std::int64_t>(0, time - lastReportTime_));
    return std::max(0.0, exactFill_ - elapsed * rate / 1e9);
}

void LaserCubeUsbController::addArrived(int points, std::uint32_t rate, std::int64_t time) {
    // The points land when the transfer ends, on what the device still holds
    // then: a buffer that ran dry while the request or the bus took long
    // holds just these. Counting them from the fill before the transfer
    // would leave the estimate short by the dry time for good (the device
    // reports no fill), and the device overflowing later.
    rebaseFill(projectedFill(rate, time) + static_cast<double>(points), time);
    reportBufferFillAt(lastFill(), time, rate);
}

void LaserCubeUsbController::rebaseFill(double fill, std::int64_t time) {
    exactFill_ = std::clamp(fill, 0.0, static_cast<double>(kCapacity));
    // The rounded copy is for reporting and for lastFill(); pacing goes on from the exact
    // fraction.
    lastFill_.store(core::clampToCapacity(static_cast<int>(std::lround(exactFill_)), kCapacity));
    lastReportTime_ = time;
}

// Returns the last transfer's result, with the bytes sent over all attempts in written. The caller
// needs both, because a timeout can still have moved part or all of the packet.
int LaserCubeUsbController::writePacket(int& written) {
    written = 0;
    const int total = static_cast<int>(packet_.size());
    int result = usb::kSuccess;
    for (int attempt = 0; attempt < kMaxWrites; ++attempt) {
        int transferred = 0;
        result = handle_.get()->bulkTransfer(kDataEndpoint, packet_.bytes.data() + written, total - written,
                                             transferred, kDataTimeoutMs);
        // The clamp keeps written within the packet, so the next attempt's start and remaining
        // length stay valid.
        written += std::clamp(transferred, 0, total - written);
        // A timeout may come after part of the packet went out: only the rest is repeated.
        if (result != usb::kErrorTimeout || written >= total) break;
    }
    return result;
}

// False means a failure or no points from requestPoints, and run then pauses briefly. True also
// covers the cases where nothing had to be sent.
bool LaserCubeUsbController::sendPoints(const PaceLevels& levels) {
    if (!handle_) {
        reportError("usb.connection_lost");
        releaseDevice();
        return false;
    }
    const std::uint32_t rate = syncedRate();
    if (rate == 0) return true;
    const double exactFill = projectedFill(rate, now());
    // Rounding the fill up makes the request smaller, so the fraction can't push the buffer above
    // the top level.
    const int fill = static_cast<int>(std::ceil(exactFill));
    int need = levels.top - fill;
    if (need <= 0) return true;
    if (maxPointsPerTransfer() > 0) need = std::min(need, maxPointsPerTransfer());

    core::PointFillRequest request;
    // Near the top fewer than 128 points may be needed, and the minimum must not exceed the
    // maximum.
    request.needMin = static_cast<std::uint64_t>(std::min(need, kMinimumBuffer));
    request.needMax = static_cast<std::uint64_t>(need);
    request.allowShortRead = false;
    if (!requestPoints(request)) return false;
    auto& points = pointBuffer();
    if (points.empty()) return true;
    // A callback may hand out more than was asked; the surplus is dropped so that the transfer
    // keeps to the top level.
    if (points.size() > static_cast<std::size_t>(need)) points.resize(static_cast<std::size_t>(need));
    packet_.clear();
    encodePoints(points, packet_);
    // The points now live only in the packet. What writePacket cannot deliver is dropped, and the
    // next step asks for new points.
    points.clear();

    const std::int64_t t0 = now();
    int written = 0;
    const int result = writePacket(written);
    const int expected = static_cast<int>(packet_.size());
    // All bytes out counts as sent, even when the last write reported a timeout.
    if ((result == usb::kSuccess || result == usb::kErrorTimeout) && written == expected) {
        sendTimeouts_.store(0);
        sendFailures_.store(0);
        // Taken after the transfer, because addArrived must first drain the old fill up to the
        // moment the points landed.
        const std::int64_t t1 = now();
        addArrived(expected / kPointBytes, rate, t1);
        recordLatencySample(t1 - t0);
        return true;
    }
    // What did arrive is in the device buffer; a torn last point is not.
    if (written >= kPointBytes) addArrived(written / kPointBytes, rate, now());
    // Timeouts are tolerated up to the tenth in a row, since the device may just be slow. Any
    // other failure releases it at once.
    if (result == usb::kErrorTimeout) {
        reportWarning("usb.timeout");
        sendFailures_.store(0);
        const std::uint64_t count = sendTimeouts_.fetch_add(1) + 1;
        if (logDue(count)) {
            log::logErrorJoined("[LaserCubeUsbController] send timeout", "serial", serial_, "consecutive", count,
                                "transferred", written, "expected", expected);
        }
        if (count == 10) {
            log::logErrorJoined("[LaserCubeUsbController] requesting USB reconnect after send timeouts", "serial",
                                serial_, "consecutive", count);
            releaseDevice();
        }
        return false;
    }
    sendTimeouts_.store(0);
    const std::uint64_t count = sendFailures_.fetch_add(1) + 1;
    // A transfer can report success and still be incomplete, so that case gets its own reason in
    // place of a USB error name.
    log::logErrorJoined("[LaserCubeUsbController] send failed", "serial", serial_, "reason",
                        result == usb::kSuccess ? "short_transfer" : usb::errorName(result), "consecutive", count,
                        "transferred", written, "expected", expected);
    reportError("usb.transfer_failed");
    releaseDevice();
    return false;
}

// Makes one reconnect attempt if it is due, then sleeps. wasConnected limits the loss report to
// the first pass after a working connection.
void LaserCubeUsbController::reconnectStep(bool& wasConnected) {
    auto& clock = platform::steadyClock();
    if (wasConnected) reportError("usb.connection_lost");
    setConnected(false);
    clearBufferReport();
    wasConnected = false;
    const std::int64_t t = clock.nowNs();
    // The due time starts at 0, so the first attempt after a loss is immediate. Later ones come at
    // least 2 s after the start of the failed one.
    if (t >= nextReconnectAt_) {
        const std::uint64_t attempts = reconnectAttempts_.fetch_add(1) + 1;
        bool reconnected = false;
        if (context_ && !serial_.empty()) {
            // Gives back the old handle and its interfaces before the same unit is opened again.
            releaseDevice();
            reconnected = !openAndConfigure();
        }
        if (reconnected) {
            log::logInfoJoined("[LaserCubeUsbController] USB reconnected", "serial", serial_, "attempts", attempts);
            reconnectAttempts_.store(0);
            controlErrors_.store(0);
            sendTimeouts_.store(0);
            sendFailures_.store(0);
            nextReconnectAt_ = 0;
            resetStreamState();
            clock.sleepForMs(5, stopInterrupt());
            wasConnected = true;
            return;
        }
        reportWarning("usb.connect_failed");
        if (logDue(attempts)) {
            log::logInfoJoined("[LaserCubeUsbController] waiting for USB reconnect", "serial", serial_, "attempt",
                               attempts);
        }
        nextReconnectAt_ = t + kReconnectIntervalNs;
    }
    // Short sleeps between attempts, interrupted by a stop, keep the worker responsive without
    // polling the bus.
    clock.sleepForMs(100, stopInterrupt());
}

void LaserCubeUsbController::run() {
    auto& clock = platform::steadyClock();
    resetStreamState();
    bool wasConnected = false;
    while (isRunning()) {
        // Both conditions are checked because either alone means that nothing can be sent.
        if (!deviceConnected() || !handle_) {
            reconnectStep(wasConnected);
            continue;
        }
        setConnected(true);
        wasConnected = true;
        syncPointRate();
        // A failed sync may have released the device: the next pass reports
        // the loss once and reconnects.
        if (!deviceConnected() || !handle_) continue;
        const std::uint32_t rate = syncedRate();
        if (rate == 0) {
            // Nothing plays (no confirmed rate): do not spin.
            clock.sleepForMs(2, stopInterrupt());
            continue;
        }
        const PaceLevels levels = paceLevels(rate);
        const std::int64_t t = clock.nowNs();
        // Positive while the device still holds more than the floor. At 30,000/s an excess of 30
        // points gives a sleep of 1 ms.
        const double above = projectedFill(rate, t) - levels.floor;
        if (above > 0) {
            // Sleep until the floor is due, at most kMaxSleepNs so that a
            // rate change or a stop is seen in time; then look again.
            const auto waitNs = static_cast<std::int64_t>(std::ceil(above * 1e9 / rate));
            clock.sleepUntil(t + std::clamp<std::int64_t>(waitNs, 1, kMaxSleepNs), stopInterrupt());
            continue;
        }
        if (!sendPoints(levels)) clock.sleepForMs(2, stopInterrupt());
    }
}

}  // namespace orvane::lasercubeusb

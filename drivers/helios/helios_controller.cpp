/*
 * Streams frames to one USB device from a worker loop, and reopens the device when it is lost.
 * Each pass of run looks at whether the device is closed and takes runOpen or runClosed, so state
 * changes by marking the device closed rather than by direct calls between the two. In the open
 * state a ready status leads to a frame request and then to writeFrame; failures feed consecutive
 * counters that end in requestReconnect. The frame size crosses from other threads through an
 * atomic.
 */
#include "drivers/helios/helios_controller.hpp"

#include <algorithm>
#include <span>

#include "core/log.hpp"
#include "drivers/helios_common/helios_points.hpp"
#include "platform/clock.hpp"

namespace orvane::helios {

namespace {

// True for counts 1, 25, 50, 75 and so on, so a long run of failures shows up in the log without
// flooding it.
bool logDue(std::uint64_t count) { return count == 1 || count % 25 == 0; }
std::int64_t now() { return platform::steadyClock().nowNs(); }

}  // namespace

std::shared_ptr<HeliosController> HeliosController::create(std::shared_ptr<usb::Context> usbContext,
                                                           std::shared_ptr<std::mutex> usbMutex,
                                                           const std::string& usbPath) {
    if (!usbContext || !usbMutex || usbPath.empty()) return {};
    // Held until return, so finding and opening the device cannot overlap other users of the
    // shared mutex. The device receives the same mutex for its later work.
    std::lock_guard lock(*usbMutex);
    HeliosOpenResult opened = openUsbConnection(usbContext.get(), usbPath);
    if (!opened.handle) return {};
    auto device = std::make_unique<HeliosUsbDevice>(std::move(opened.handle), opened.firmwareVersion, usbMutex);
    return std::make_shared<HeliosController>(std::move(usbContext), usbPath, std::move(device));
}

HeliosController::HeliosController(std::shared_ptr<usb::Context> usbContext, std::string usbPath,
                                   std::unique_ptr<HeliosUsbDevice> device)
    : usbContext_(std::move(usbContext)), usbPath_(std::move(usbPath)), device_(std::move(device)) {
    const std::uint64_t points = framePointsForRate(pointRate());
    framePoints_.store(points, std::memory_order_release);
    heliosPoints_.reserve(points);
    setBufferCapacity(static_cast<int>(points));
    reportBufferFill(0, pointRate());
    graceDeadline_ = now() + kGraceNs;
}

HeliosController::~HeliosController() {
    // The worker has to end first: it uses the device and the buffers, and its virtual run belongs
    // to this class, which is about to be destroyed.
    stopThread();
    close();
    device_.reset();
}

void HeliosController::setPointRate(std::uint32_t rate) {
    LaserController::setPointRate(rate);
    // Only the size: the worker's buffers are resized by the worker itself.
    const std::uint64_t points = framePointsForRate(rate);
    // Pairs with the acquire load in framePoints(). A frame already requested keeps its old size;
    // the new one applies from the next request.
    framePoints_.store(points, std::memory_order_release);
    setBufferCapacity(static_cast<int>(points));
}

void HeliosController::close() {
    setConnected(false);
    resetFrameAccounting();
    // This field is not atomic and belongs to the worker, so it is cleared here only when no
    // worker runs. A running worker clears it itself in runClosed.
    if (!isRunning()) lastFramePoints_ = 0;
    avgSendUs_.store(0, std::memory_order_release);
    if (device_) device_->close();
}

void HeliosController::markDeviceLost() {
    if (device_) device_->markLost();
}

bool HeliosController::isConnected() const { return device_ && !device_->isClosed(); }

HeliosController::FailureCounts HeliosController::failureCounts() const {
    return {statusErrors_.load(), statusTimeouts_.load(), writeErrors_.load(), writeTimeouts_.load(),
            reconnectAttempts_.load()};
}

// Weights the new sample by a quarter: average 1000 and sample 2000 give (2000 + 3000) / 4 = 1250.
// An average of 0 means no history, so the first sample is taken whole. Negative inputs count as
// 0.
std::int64_t HeliosController::smoothSendUs(std::int64_t averageUs, std::int64_t sampleUs) {
    const std::int64_t us = std::max<std::int64_t>(0, sampleUs);
    const std::int64_t avg = std::max<std::int64_t>(0, averageUs);
    return avg == 0 ? us : (us + 3 * avg) / 4;
}

void HeliosController::run() {
    resetStreamState();
    // Remembers across passes whether the last one was open, which lets both branches act once on
    // a change of state.
    bool active = false;
    while (isRunning()) {
        if (device_ && !device_->isClosed()) {
            runOpen(active);
        } else {
            runClosed(active);
        }
    }
}

void HeliosController::runOpen(bool& active) {
    auto& clock = platform::steadyClock();
    const platform::Interrupt* stop = stopInterrupt();
    setConnected(true);
    // First open pass after the start or a loss. A reopen in runClosed does this reset itself and
    // sets active, so it is not repeated here.
    if (!active) {
        resetStreamState();
        graceDeadline_ = clock.nowNs() + kGraceNs;
    }
    active = true;

    const int status = device_->getStatus();
    if (status < 0) {
        // Failures in the grace period clear the counters instead of raising them, so a device
        // that is slow to answer cannot reach the reconnect threshold.
        if (clock.nowNs() < graceDeadline_) {
            statusErrors_.store(0);
            statusTimeouts_.store(0);
            clock.sleepForMs(2, stop);
            return;
        }
        countStatusFailure(status);
        clock.sleepForMs(status == kHeliosTimeout ? 2 : 5, stop);
        return;
    }
    // The first good status ends the grace period early; from here on each failure counts. Only
    // the status counters are cleared, because a good poll precedes every write and would
    // otherwise wipe out a run of write failures.
    graceDeadline_ = 0;
    statusErrors_.store(0);
    statusTimeouts_.store(0);
    if (status == 0) {
        clock.sleepForMs(1, stop);
        return;
    }

    // Read once, so that the preferred and minimum sizes agree even if the rate changes meanwhile.
    const std::uint64_t points = framePoints();
    core::FrameRequest request;
    request.maxPoints = kMaxFramePoints;
    request.preferredPoints = points;
    request.minPoints = points;
    // The smoothed send time, converted from microseconds to nanoseconds, enters the start time as
    // the expected transfer delay.
    request.startTime = nextFrameStartTime(clock.nowNs(), std::max<std::int64_t>(0, avgSendUs()) * 1000);
    request.streamPosition = pointsSent();
    request.ignoreDueTimes = true;
    request.repeatLastFrame = true;
    frame_.points.clear();
    if (!requestFrame(request, frame_)) {
        clock.sleepForMs(5, stop);
        return;
    }
    if (frame_.points.empty()) return;
    writeFrame(frame_.points, request.startTime);
}

void HeliosController::writeFrame(const std::vector<core::LaserPoint>& points, std::int64_t startTime) {
    if (heliosPoints_.capacity() < points.size()) heliosPoints_.reserve(points.size());
    const std::size_t count = convertToHeliosPoints(std::span(points), heliosPoints_);
    const std::uint32_t rate = pointRate();
    const std::int64_t t0 = now();
    const int code = device_->WriteFrameExtended(rate, kWriteFlags, heliosPoints_.data(),
                                                 static_cast<std::uint32_t>(count));
    const std::int64_t t1 = now();
    // A failed write leaves the sent-point count, the latency samples and the send average
    // untouched.
    if (code < 0) {
        countWriteFailure(code, count, rate);
        return;
    }
    writeErrors_.store(0);
    writeTimeouts_.store(0);
    recordLatencySample(t1 - t0);
    avgSendUs_.store(smoothSendUs(avgSendUs(), (t1 - t0) / 1000), std::memory_order_release);
    // Needs the size of the previous frame, so lastFramePoints_ is updated only afterwards.
    recordFrameSent(count, startTime, rate, lastFramePoints_);
    lastFramePoints_ = count;
    pointsSent_.fetch_add(count, std::memory_order_acq_rel);
}

void HeliosController::requestReconnect(const char* words, std::uint64_t count) {
    // The failing transfer may have closed the device already; then there is nothing left to
    // request or log.
    if (device_->isClosed()) return;
    log::logErrorJoined(words, "path", usbPath_, "consecutive", count);
    // Only marks the device. The worker sees this at its next pass and does the reopening in
    // runClosed.
    device_->markClosed();
}

// Timeouts and other errors are counted apart, and each kind resets the other, so only an unbroken
// run of one kind reaches the threshold. Nine timeouts followed by an error start again at one.
void HeliosController::countStatusFailure(int code) {
    const bool timeout = code == kHeliosTimeout;
    auto& counter = timeout ? statusTimeouts_ : statusErrors_;
    (timeout ? statusErrors_ : statusTimeouts_).store(0);
    reportWarning(timeout ? "usb.timeout" : "usb.status_error");
    const std::uint64_t n = counter.fetch_add(1) + 1;
    if (logDue(n)) {
        log::logErrorJoined(timeout ? "[HeliosController] status timeout" : "[HeliosController] status error", "path",
                            usbPath_, "code", code, "reason", heliosErrorName(code), "consecutive", n);
    }
    if (n == kReconnectAfter) {
        requestReconnect(timeout ? "[HeliosController] requesting USB reconnect after status timeouts"
                                 : "[HeliosController] requesting USB reconnect after status errors",
                         n);
    }
}

// Same scheme as for status failures, with its own pair of counters. These are cleared by a
// successful write or a reopen, not by the good status polls in between.
void HeliosController::countWriteFailure(int code, std::size_t points, std::uint32_t rate) {
    const bool timeout = code == kHeliosTimeout;
    auto& counter = timeout ? writeTimeouts_ : writeErrors_;
    (timeout ? writeErrors_ : writeTimeouts_).store(0);
    reportWarning(timeout ? "usb.timeout" : "usb.transfer_failed");
    const std::uint64_t n = counter.fetch_add(1) + 1;
    if (logDue(n)) {
        log::logErrorJoined("[HeliosController] WriteFrameExtended failed", "path", usbPath_, "code", code, "reason",
                            heliosErrorName(code), "consecutive", n, "point_count", points, "pps", rate);
    }
    if (n == kReconnectAfter) {
        requestReconnect(timeout ? "[HeliosController] requesting USB reconnect after write timeouts"
                                 : "[HeliosController] requesting USB reconnect after write errors",
                         n);
    }
}

void HeliosController::runClosed(bool& active) {
    auto& clock = platform::steadyClock();
    const platform::Interrupt* stop = stopInterrupt();
    // active is still true only on the first pass after an open one, so the loss is reported once.
    if (active) reportError("usb.connection_lost");
    setConnected(false);
    resetFrameAccounting();
    lastFramePoints_ = 0;
    avgSendUs_.store(0, std::memory_order_release);
    reportBufferFill(0, pointRate());
    active = false;

    const std::int64_t attemptTime = clock.nowNs();
    // The deadline starts at 0 and returns to 0 after a success, so the first attempt after a loss
    // is immediate.
    if (!device_ || attemptTime < nextReconnectTime_) {
        clock.sleepForMs(100, stop);
        return;
    }
    const std::uint64_t attempts = reconnectAttempts_.fetch_add(1) + 1;
    // The checks run left to right, so reopen is reached only with a context, a mutex and a path.
    // The attempt is counted either way.
    const bool reopened = usbContext_ && device_->usbMutex() && !usbPath_.empty() &&
                          device_->reopen(usbContext_.get(), usbPath_);
    if (reopened) {
        log::logInfoJoined("[HeliosController] USB reconnected", "path", usbPath_, "attempts", attempts);
        reconnectAttempts_.store(0);
        statusErrors_.store(0);
        statusTimeouts_.store(0);
        writeErrors_.store(0);
        writeTimeouts_.store(0);
        nextReconnectTime_ = 0;
        setConnected(true);
        resetStreamState();
        graceDeadline_ = clock.nowNs() + kGraceNs;
        // Tells the next runOpen that the stream state and the grace period are already set.
        active = true;
        clock.sleepForMs(5, stop);
        return;
    }
    reportWarning("usb.connect_failed");
    if (logDue(attempts)) {
        log::logInfoJoined("[HeliosController] waiting for USB reconnect", "path", usbPath_, "attempt", attempts);
    }
    // Counted from the start of the attempt, not its end: one begun at 10 s that takes 0.5 s
    // allows the next at 12 s.
    nextReconnectTime_ = attemptTime + kReconnectIntervalNs;
    clock.sleepForMs(100, stop);
}

}  // namespace orvane::helios

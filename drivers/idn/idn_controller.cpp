/*
 * Drives one network laser device through the shared device layer with two threads. The streaming
 * worker polls the device and, whenever it is ready, pulls one frame of points from the host,
 * converts it and writes it. The health worker pings the target on its own schedule and only
 * raises warnings; it does not change the connection state. Settings made from other threads reach
 * the workers through atomics and a mutex-guarded target, and take effect on the next pass. After
 * a start, a reconnect or a change of index, a grace period keeps status errors quiet until the
 * device first answers.
 */
#include "drivers/idn/idn_controller.hpp"

#include <algorithm>
#include <exception>
#include <span>

#include "core/log.hpp"
#include "drivers/helios_common/helios_points.hpp"
#include "platform/thread_name.hpp"

namespace orvane::idn {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// Longest single sleep within a health wait, after which the running flag is checked again.
constexpr std::int64_t kHealthStepMs = 50;
constexpr std::int64_t kNoTargetWaitMs = 1000;
constexpr std::int64_t kPingIntervalMs = 2000;

// True for counts 1, 25, 50 and so on, so a lasting fault does not flood the log.
bool logDue(std::uint64_t count) { return count == 1 || count % 25 == 0; }

}  // namespace

IdnController::IdnController(std::shared_ptr<HeliosDac> dac, int deviceIndex, IdnTarget target, PingFunction ping)
    : dac_(std::move(dac)), deviceIndex_(deviceIndex), ping_(std::move(ping)) {
    if (!ping_) {
        ping_ = [](const IdnTarget& t, std::uint16_t sequence) { return pingIdnTarget(t, sequence); };
    }
    const std::int64_t now = platform::steadyClock().nowNs();
    setTarget(std::move(target));
    // The parameter has been moved from by now, so the stored target is asked. Without a usable
    // target no time of last contact is recorded.
    if (this->target()) lastSeen_.store(now, std::memory_order_release);
    framePoints_.store(helios::framePointsForRate(pointRate()), std::memory_order_release);
    // Makes room for a whole frame up front, so the worker allocates again only if the frame size
    // grows.
    heliosPoints_.reserve(framePoints_.load());
    setBufferCapacity(static_cast<int>(framePoints_.load()));
    reportBufferFill(0, pointRate());
    graceUntil_.store(now + kGraceNs, std::memory_order_release);
}

// Both workers use this object's members, so they are stopped before the device and before the
// members go away.
IdnController::~IdnController() {
    stopHealthWorker();
    stopThread();
    stopHealthWorker();
    setConnected(false);
    resetFrameAccounting();
    sendDurationUs_.store(0, std::memory_order_release);
    stopDevice();
}

// An empty host or port 0 clears the target, which makes the health worker idle instead of ping.
void IdnController::setTarget(IdnTarget target) {
    std::lock_guard lock(targetMutex_);
    if (target.host.empty() || target.port == 0) {
        target_.reset();
    } else {
        target_ = std::move(target);
    }
}

// Returns a copy, so the caller can run a slow ping without holding the lock.
std::optional<IdnTarget> IdnController::target() const {
    std::lock_guard lock(targetMutex_);
    return target_;
}

void IdnController::setDeviceIndex(int index) {
    // The exchange stores the new index and yields the old one in one step; setting the same index
    // again leaves counters and grace period alone. Without a device layer the index is not
    // stored.
    if (!dac_ || deviceIndex_.exchange(index, std::memory_order_acq_rel) == index) return;
    statusErrorCount_.store(0, std::memory_order_release);
    writeErrorCount_.store(0, std::memory_order_release);
    sendDurationUs_.store(0, std::memory_order_release);
    resetFrameAccounting();
    graceUntil_.store(platform::steadyClock().nowNs() + kGraceNs, std::memory_order_release);
    resetStreamState();
}

void IdnController::markSeen() { lastSeen_.store(platform::steadyClock().nowNs(), std::memory_order_release); }

// Asks the device layer directly. Only 0 means open: a closed device gives a positive value and an
// unknown index a negative one.
bool IdnController::isConnected() const { return dac_ && dac_->IsClosed(static_cast<unsigned>(deviceIndex())) == 0; }

void IdnController::setPointRate(std::uint32_t rate) {
    LaserController::setPointRate(rate);
    // Only the frame size changes here: the worker's point buffer is resized
    // by the worker itself, never from this (host) thread.
    const std::uint64_t points = helios::framePointsForRate(rate);
    framePoints_.store(points, std::memory_order_release);
    setBufferCapacity(static_cast<int>(points));
}

void IdnController::stopDevice() {
    if (dac_) dac_->Stop(static_cast<unsigned>(deviceIndex()));
}

// Leaves the streaming worker alone, unlike the destructor. If that worker is still running and
// the device still reads as open, its next pass marks the controller connected again.
void IdnController::close() {
    stopHealthWorker();
    setConnected(false);
    resetFrameAccounting();
    sendDurationUs_.store(0, std::memory_order_release);
    stopDevice();
}

// ---------------------------------------------------------------------------
// Streaming worker
// ---------------------------------------------------------------------------

void IdnController::run() {
    auto& clock = platform::steadyClock();
    const platform::Interrupt* stop = stopInterrupt();
    resetStreamState();
    bool wasOpen = false;

    while (isRunning()) {
        // Read once per pass, so the status poll and the write that follows address the same
        // device even if the index changes in between.
        const int index = deviceIndex();
        const auto device = static_cast<unsigned>(index);
        if (!dac_ || dac_->IsClosed(device) != 0) {
            // Reported only on the change from open to closed; a device that was never open stays
            // quiet while the loop retries every 100 ms.
            if (wasOpen) reportError("usb.connection_lost");
            setConnected(false);
            resetFrameAccounting();
            wasOpen = false;
            clock.sleepForMs(100, stop);
            continue;
        }
        setConnected(true);
        // First pass after an open: stream state left from before the gap is dropped and a new
        // grace period starts.
        if (!wasOpen) {
            resetStreamState();
            graceUntil_.store(clock.nowNs() + kGraceNs, std::memory_order_release);
        }
        wasOpen = true;

        const int status = dac_->GetStatus(device);
        if (status < 0) {
            onStatusError(index, status);
            continue;
        }
        // The first good status, busy included, ends the grace period, so later errors are
        // reported at once.
        graceUntil_.store(0, std::memory_order_release);
        statusErrorCount_.store(0, std::memory_order_release);
        if (status == 0) {
            clock.sleepForMs(1, stop);
            continue;
        }
        sendFrame(index);
    }
}

// Each path sleeps, which keeps the worker from spinning on a failing device. Errors in the grace
// period are swallowed and the count is held at zero; timeouts warn without being counted; other
// errors warn, count and are logged at intervals.
void IdnController::onStatusError(int index, int status) {
    auto& clock = platform::steadyClock();
    const platform::Interrupt* stop = stopInterrupt();
    if (clock.nowNs() < graceUntil_.load(std::memory_order_acquire)) {
        statusErrorCount_.store(0, std::memory_order_release);
        clock.sleepForMs(2, stop);
    } else if (status == kHeliosErrorTimeout) {
        reportWarning("usb.timeout");
        clock.sleepForMs(2, stop);
    } else {
        reportWarning("usb.status_error");
        // fetch_add returns the value before the addition, hence the + 1.
        const std::uint64_t count = statusErrorCount_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (logDue(count)) {
            log::logErrorJoined("[IdnController] status error", "index", index, "code", status, "reason",
                                helios::heliosErrorName(status), "consecutive", count);
        }
        clock.sleepForMs(5, stop);
    }
}

void IdnController::sendFrame(int index) {
    auto& clock = platform::steadyClock();
    const auto device = static_cast<unsigned>(index);
    const std::uint64_t n = framePoints();
    const std::uint32_t rate = pointRate();
    setBufferCapacity(static_cast<int>(n));
    reportBufferFill(0, rate);
    core::PointFillRequest request;
    // Minimum and maximum are equal and short reads are off, so the host is asked for exactly one
    // full frame.
    request.needMin = n;
    request.needMax = n;
    // The points reach the device about one write later, so the smoothed write time is added to
    // now. It is kept in microseconds and the clock in nanoseconds: 1500 becomes 1,500,000.
    request.estimatedFirstPointTime = clock.nowNs() +
                                      std::max<std::int64_t>(0, sendDurationUs_.load(std::memory_order_acquire)) * 1000;
    request.streamPosition = pointsSent();
    request.allowShortRead = false;
    if (!requestPoints(request)) {
        clock.sleepForMs(5, stopInterrupt());
        return;
    }
    const auto& points = pointBuffer();
    if (points.empty()) return;

    if (heliosPoints_.capacity() < points.size()) heliosPoints_.reserve(points.size());
    const std::size_t count = helios::convertToHeliosPoints(std::span(points), heliosPoints_);
    // Taken after the conversion, so the measured time covers the write alone.
    const std::int64_t t0 = clock.nowNs();
    const int result = dac_->WriteFrameExtended(device, rate, kWriteFlags, heliosPoints_.data(),
                                                static_cast<unsigned>(count));
    const std::int64_t t1 = clock.nowNs();

    // Zero also counts as success. A failed frame is dropped, and pointsSent_ does not move
    // because recordWrite is skipped.
    if (result < 0) {
        reportWarning(result == kHeliosErrorTimeout ? "usb.timeout" : "usb.transfer_failed");
        const std::uint64_t failures = writeErrorCount_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (logDue(failures)) {
            log::logErrorJoined("[IdnController] WriteFrameExtended failed", "index", index, "code", result, "reason",
                                helios::heliosErrorName(result), "consecutive", failures, "point_count", count, "pps",
                                rate);
        }
        return;
    }
    recordWrite(count, t0, t1, rate);
}

void IdnController::recordWrite(std::size_t count, std::int64_t t0, std::int64_t t1, std::uint32_t rate) {
    writeErrorCount_.store(0, std::memory_order_release);
    recordLatencySample(t1 - t0);
    const std::int64_t d = std::max<std::int64_t>(0, (t1 - t0) / 1000);
    const std::int64_t smoothed = sendDurationUs_.load(std::memory_order_acquire);
    // Moving average with a quarter weight on the new write: 1000 smoothed and 2000 new give (2000
    // + 3000) / 4 = 1250. A stored 0 means no sample yet, so the new value is taken whole.
    sendDurationUs_.store(smoothed == 0 ? d : (d + 3 * smoothed) / 4, std::memory_order_release);
    setBufferCapacity(static_cast<int>(count));
    reportBufferFillAt(static_cast<int>(count), t1, rate);
    pointsSent_.fetch_add(count, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Health worker
// ---------------------------------------------------------------------------

void IdnController::startHealthWorker() {
    std::lock_guard lock(healthControlMutex_);
    // A second start while the worker is marked as running does nothing.
    if (healthRunning_.exchange(true, std::memory_order_acq_rel)) return;
    // Stop and exit state from an earlier run must be reset before the thread exists, or the new
    // worker would find its stop interrupt already raised.
    healthExited_.store(false, std::memory_order_release);
    healthStop_.clear();
    healthExitSignal_.clear();
    try {
        healthThread_ = std::thread([this] {
            orvane::platform::setCurrentThreadName("idn-health");
            healthMain();
        });
    } catch (...) {
        // If the thread cannot be created, the state goes back to stopped and exited. Otherwise
        // later starts would be refused and a stop would wait for an exit that never comes.
        healthRunning_.store(false, std::memory_order_release);
        healthExited_.store(true, std::memory_order_release);
        healthExitSignal_.raise();
        throw;
    }
}

void IdnController::stopHealthWorker() {
    std::lock_guard lock(healthControlMutex_);
    // The flag drops before the interrupt is raised, so a wait woken by it sees the flag down and
    // ends.
    healthRunning_.store(false, std::memory_order_release);
    healthStop_.raise();
    core::joinThreadWithTimeout(healthThread_, healthExited_, kHealthJoinWarningMs, "IdnController::healthWorker",
                                &healthExitSignal_);
}

// True when the full time has passed, false when the worker was told to stop. The deadline is
// fixed at the start, so slices do not add up to a longer wait: 120 ms sleeps until 50, 100 and
// 120.
bool IdnController::healthWait(std::int64_t ms) {
    auto& clock = platform::steadyClock();
    const std::int64_t deadline = clock.nowNs() + ms * kNsPerMs;
    while (healthRunning_.load(std::memory_order_acquire)) {
        const std::int64_t now = clock.nowNs();
        if (now >= deadline) return true;
        clock.sleepUntil(std::min(deadline, now + kHealthStepMs * kNsPerMs), &healthStop_);
    }
    return false;
}

void IdnController::healthStep() {
    const auto target = this->target();
    if (!target) {
        consecutivePingFailures_.store(0, std::memory_order_release);
        healthWait(kNoTargetWaitMs);
        return;
    }
    // The cast keeps the low 16 bits, so the sequence wraps from 65535 to 0.
    const auto sequence = static_cast<std::uint16_t>(pingSequence_.fetch_add(1, std::memory_order_acq_rel));
    const PingResult result = ping_(*target, sequence);
    if (result.outcome == PingOutcome::Answered) {
        consecutivePingFailures_.store(0, std::memory_order_release);
        everAnswered_.store(true, std::memory_order_release);
    } else {
        const int failures = consecutivePingFailures_.fetch_add(1, std::memory_order_acq_rel) + 1;
        // The decision to warn weighs the kind of failure, the run of failures, whether the target
        // ever answered and when it was last seen; an empty result means no warning.
        const auto event = pingFailureEvent(result.outcome, failures, everAnswered_.load(std::memory_order_acquire),
                                            lastSeen_.load(std::memory_order_acquire), platform::steadyClock().nowNs());
        if (event) reportWarning(*event);
    }
    // The pause follows the ping, so rounds are two seconds plus the ping's own duration apart.
    // The result can be ignored because healthMain checks the running flag next.
    healthWait(kPingIntervalMs);
}

void IdnController::healthMain() {
    // An exception leaving a thread function would end the whole process. Here it ends only the
    // health loop, with a log line and a warning.
    try {
        while (healthRunning_.load(std::memory_order_acquire)) healthStep();
    } catch (const std::exception& e) {
        log::logErrorJoined("[IdnController] uncaught exception in health worker", e.what());
        reportWarning("idn.ping_failed");
    } catch (...) {
        log::logError("[IdnController] uncaught unknown exception in health worker");
        reportWarning("idn.ping_failed");
    }
    // Reached on normal and failed exits alike, so a joining thread is told in both cases. The
    // flag is set before the signal so that whoever the signal wakes finds it set.
    healthExited_.store(true, std::memory_order_release);
    healthExitSignal_.raise();
}

}  // namespace orvane::idn

/*
 * Answers a device's requests for points or frames from one of two sources, a point callback or a
 * queue of frames, and books what was sent. mode_ picks the source; installing a callback clears
 * the queue, and entering frame mode removes the callback. requestPoints and requestFrame first
 * drop what went stale while the unit was away, then ask the scheduler, the streaming base class
 * or the segmenter. recordFrameSent keeps the backlog from which nextFrameStartTime places the
 * next frame. modeMutex_ is taken before segmenterMutex_ where both are needed, and changes must
 * keep that order.
 */
#include "core/laser_controller.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/log.hpp"
#include "platform/clock.hpp"

namespace orvane::core {

namespace {

// Buffer reports take int, so 64-bit counts are capped here before the cast.
constexpr std::uint64_t kIntMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
constexpr std::uint64_t kDefaultSegmentLength = 300;
constexpr std::uint64_t kDefaultMaxSegmentLength = 4095;

// One value for the whole process, shared by all controllers. A static inside a function is set up
// at its first use, so other static initialisers can call this too.
std::atomic<std::int64_t>& latencyValue() {
    static std::atomic<std::int64_t> value{100};
    return value;
}

std::atomic<std::int64_t>& holdValue() {
    static std::atomic<std::int64_t> value{100};
    return value;
}

}  // namespace

const char* outputModeName(OutputMode mode) {
    switch (mode) {
        case OutputMode::Idle: return "idle";
        case OutputMode::PointCallback: return "pointCallback";
        case OutputMode::FrameQueue: return "frameQueue";
    }
    // Reached only by a value outside the enumerators.
    return "idle";
}

void setOutputLatencyMs(std::int64_t ms) { latencyValue().store(std::max<std::int64_t>(0, ms)); }
std::int64_t outputLatencyMs() { return latencyValue().load(); }
// A negative time is stored as 0, which the scheduler takes as repeat forever, not as an instant
// expiry.
void setFrameHoldTimeoutMs(std::int64_t ms) { holdValue().store(std::max<std::int64_t>(0, ms)); }
std::int64_t frameHoldTimeoutMs() { return holdValue().load(); }

ScopedControllerTiming::ScopedControllerTiming() : savedLatency_(outputLatencyMs()), savedHold_(frameHoldTimeoutMs()) {}

// Delegating first saves the old values before they are overwritten. Nested scopes must end in
// reverse order, or a stale value is restored last.
ScopedControllerTiming::ScopedControllerTiming(std::int64_t latencyMs, std::int64_t holdMs) : ScopedControllerTiming() {
    setOutputLatencyMs(latencyMs);
    setFrameHoldTimeoutMs(holdMs);
}

ScopedControllerTiming::~ScopedControllerTiming() {
    setOutputLatencyMs(savedLatency_);
    setFrameHoldTimeoutMs(savedHold_);
}

LaserController::LaserController() : scheduler_(std::make_unique<FrameScheduler>()) {}

LaserController::~LaserController() {
    // A driver stops its worker before its own members go; stop it here too so
    // that no request can reach the scheduler or segmenter while they go.
    if (!onWorkerThread()) stopThread();
}

// ---------------------------------------------------------------------------
// Source and mode
// ---------------------------------------------------------------------------

void LaserController::removeCallbackLocked() { replacePointCallback(PointCallback{}); }

// The caller holds modeMutex_. When frame mode is already on, nothing is reset, so a submit
// doesn't disturb the frames queued before it.
void LaserController::enterFrameModeLocked() {
    if (mode_ == OutputMode::FrameQueue) return;
    resetSegmenter();
    removeCallbackLocked();
    mode_ = OutputMode::FrameQueue;
}

void LaserController::setPointCallback(PointCallback callback, const void* owner) {
    std::lock_guard lock(modeMutex_);
    if (callback) {
        scheduler_->clear();
        resetSegmenter();
        replacePointCallback(std::move(callback), owner);
        mode_ = OutputMode::PointCallback;
        return;
    }
    // An empty callback leaves the frame queue alone: only callback mode falls back to idle.
    removeCallbackLocked();
    if (mode_ == OutputMode::PointCallback) {
        resetSegmenter();
        mode_ = OutputMode::Idle;
    }
}

bool LaserController::isPointCallbackOwner(const void* owner) const {
    std::lock_guard lock(modeMutex_);
    return hasPointCallback() && pointCallbackOwner() == owner;
}

// Check and removal share one lock, so a callback that another owner installs in between can't be
// removed by mistake.
bool LaserController::clearPointCallbackIfOwner(const void* owner) {
    std::lock_guard lock(modeMutex_);
    if (!hasPointCallback() || pointCallbackOwner() != owner) return false;
    removeCallbackLocked();
    if (mode_ == OutputMode::PointCallback) {
        resetSegmenter();
        mode_ = OutputMode::Idle;
    }
    return true;
}

bool LaserController::installPointCallbackIfNotOwner(PointCallback callback, const void* owner) {
    std::lock_guard lock(modeMutex_);
    // A null owner never counts as already installed, so such a call replaces the callback each
    // time.
    if (owner != nullptr && hasPointCallback() && pointCallbackOwner() == owner) return false;
    if (!callback) return false;
    scheduler_->clear();
    resetSegmenter();
    replacePointCallback(std::move(callback), owner);
    mode_ = OutputMode::PointCallback;
    return true;
}

void LaserController::enterFrameMode() {
    std::lock_guard lock(modeMutex_);
    enterFrameModeLocked();
}

std::uint64_t LaserController::frameCapacityLocked() const {
    const std::uint64_t c = std::max<std::uint64_t>(scheduler_->lastFrameSize(), 1);
    const int latencyPoints = std::max(0, millisecondsToPoints(static_cast<double>(outputLatencyMs())));
    const auto l = static_cast<std::uint64_t>(latencyPoints);
    if (l == 0) return c;
    // Room for the last frame plus the latency, but at least three frames. With 3000 latency
    // points, a frame of 500 gives max(3500, 1500) = 3500 and one of 2000 gives max(5000, 6000) =
    // 6000. At latency 0 the capacity is a single frame.
    return std::max(c + l, 3 * c);
}

bool LaserController::submitFrame(LaserFrame&& frame) {
    if (frame.points.empty()) return false;
    sanitizePoints(frame.points);
    // Due time 0 means one output latency from now, in nanoseconds. The stamp stays on a refused
    // frame, so a retry with the same object keeps the due time of its first attempt.
    if (frame.dueTime == 0) frame.dueTime = platform::nowNs() + outputLatencyMs() * 1'000'000;
    std::lock_guard lock(modeMutex_);
    // The mode switches before the room check, so even a refused frame ends callback output.
    enterFrameModeLocked();
    if (!scheduler_->hasRoom(frameCapacityLocked(), kMinFramePoints)) {
        scheduler_->noteRefusedFrame();
        return false;
    }
    return scheduler_->enqueueFrame(std::move(frame));
}

void LaserController::clearFrameQueue() {
    std::lock_guard lock(modeMutex_);
    scheduler_->clear();
    // In callback mode the callback keeps running.
    if (mode_ == OutputMode::FrameQueue) mode_ = OutputMode::Idle;
}

void LaserController::resetPointSegmentation() {
    std::lock_guard lock(modeMutex_);
    if (mode_ == OutputMode::PointCallback) resetSegmenter();
}

void LaserController::resetSegmenter() {
    // requestFrame holds this mutex while the callback runs, so a reset waits for a pull in
    // progress. The segmenter doesn't exist before the first frame request in callback mode.
    std::lock_guard lock(segmenterMutex_);
    if (segmenter_) segmenter_->reset();
    segmenterTarget_.store(0);
}

std::uint64_t LaserController::queuedFrameCount() const {
    std::lock_guard lock(modeMutex_);
    return scheduler_->queuedFrameCount();
}

OutputMode LaserController::outputMode() const {
    std::lock_guard lock(modeMutex_);
    return mode_;
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

bool LaserController::dropWhatWentStale(OutputMode mode) {
    // The link runs the core at latency 0 and feeds each unit at its own.
    const std::int64_t latencyMs = std::max(outputLatencyMs(), sourceLatencyMs());
    if (!unitWasAway(outputGapNs(), latencyMs * 1'000'000)) return false;
    if (mode == OutputMode::FrameQueue) {
        const std::uint64_t dropped = scheduler_->dropFramesReplacedWhileAway(platform::nowNs(), frameHoldTimeoutMs());
        if (dropped > 0)
            log::logInfoJoined("[LaserController] the unit took no points for a while: stale frames dropped", dropped);
    } else if (mode == OutputMode::PointCallback) {
        // Frames cut ahead before the unit went away.
        resetSegmenter();
    }
    // True even when nothing was dropped, as the source still has to learn of the return.
    return true;
}

bool LaserController::requestPoints(const PointFillRequest& request) {
    // A snapshot: modeMutex_ is free again while the request is served, so a mode change made
    // meanwhile counts from the next request.
    const OutputMode mode = outputMode();
    if (mode == OutputMode::Idle) {
        setLastRequest(RequestStats{false, request.needMin, request.needMax, 0, 0, 0, 0});
        return false;
    }
    const bool returned = dropWhatWentStale(mode);
    if (mode == OutputMode::PointCallback) {
        PointFillRequest source = request;
        source.unitReturned = returned;
        return LaserControllerStreaming::requestPoints(source);
    }
    PointBatch& buffer = pointBuffer();
    buffer.clear();
    scheduler_->fillPoints(request, pointRate(), frameHoldTimeoutMs(), buffer, verbose());
    // Counted before clamping and padding, so the statistics show what the scheduler really gave.
    // With needMin 500 and 420 produced, 80 padding points are added and the record holds 420
    // produced, 500 delivered and 80 short.
    const std::uint64_t produced = buffer.size();
    if (produced > request.needMax) {
        log::logInfoJoined("[LaserController::requestPoints] clamped oversized point request", "maximum",
                           request.needMax, "actual", produced);
        buffer.resize(request.needMax);
    } else if (produced < request.needMin) {
        buffer.appendFill(request.needMin - produced, kPaddingPoint);
    }
    // Runs after the padding, so the added points are shaped as well.
    shapeOutput(buffer);
    setLastRequest(RequestStats{true, request.needMin, request.needMax, produced, buffer.size(),
                                produced < request.needMin ? request.needMin - produced : 0,
                                produced > request.needMax ? produced - request.needMax : 0});
    return true;
}

bool LaserController::requestFrame(const FrameRequest& request, LaserFrame& out) {
    const auto fail = [&out] {
        out = LaserFrame{};
        return false;
    };
    const OutputMode mode = outputMode();
    if (mode == OutputMode::Idle) return fail();
    const bool returned = dropWhatWentStale(mode);
    // Frame mode reports success whatever the scheduler put into the frame.
    if (mode == OutputMode::FrameQueue) {
        scheduler_->fillFrame(request, frameHoldTimeoutMs(), out, verbose());
        shapeOutput(out.points, out.fill);
        return true;
    }

    // The first size that isn't 0 counts, in the order preferred, minimum, maximum, and the
    // maximum then caps it: preferred 1000 with maximum 800 gives 800. With all three 0 there is
    // no length to cut to and the request fails.
    std::uint64_t n = request.preferredPoints != 0 ? request.preferredPoints
                      : request.minPoints != 0     ? request.minPoints
                                                   : request.maxPoints;
    if (request.maxPoints != 0 && request.maxPoints < n) n = request.maxPoints;
    if (n == 0) return fail();

    CallbackLease lease = leasePointCallback();
    // The callback may have been removed since the mode was read.
    if (!lease) return fail();

    // The base class version on purpose: this class's own estimate includes the segmenter's
    // backlog, which the segmenter adds itself, so those points would count twice.
    const auto base = LaserControllerStreaming::estimateBufferFill();
    const auto fill = static_cast<std::uint64_t>(base ? std::max(0, base->fill) : 0);
    const int latencyPoints = std::max(0, millisecondsToPoints(static_cast<double>(outputLatencyMs())));
    // One frame plus the latency, for example 300 + 3000 = 3300 points. It is stored as an atomic
    // so that recordFrameSent can read it without the segmenter's mutex.
    const std::uint64_t target = std::max<std::uint64_t>(n, 1) + static_cast<std::uint64_t>(latencyPoints);
    segmenterTarget_.store(target);

    bool produced = false;
    {
        std::lock_guard lock(segmenterMutex_);
        if (!segmenter_) {
            segmenter_ = std::make_unique<FrameSegmenter>();
            segmenter_->setTargetFrameLength(kDefaultSegmentLength);
            segmenter_->setMaxFrameLength(kDefaultMaxSegmentLength);
        }
        // Set again on each request, since the sizes asked for can change. Without a maximum, n is
        // also the upper limit.
        segmenter_->setTargetFrameLength(n);
        segmenter_->setMaxFrameLength(request.maxPoints != 0 ? request.maxPoints : n);
        segmenter_->setBufferTarget(target);
        segmenter_->setDeviceFill(fill);
        PointFillRequest pull;
        pull.estimatedFirstPointTime = request.startTime;
        pull.streamPosition = request.streamPosition;
        pull.unitReturned = returned;
        produced = segmenter_->nextFrame(lease.callback(), pull, out);
    }
    if (!produced) return fail();
    shapeOutput(out.points, out.fill);
    return true;
}

// ---------------------------------------------------------------------------
// Accounting for frame-based devices
// ---------------------------------------------------------------------------

void LaserController::recordFrameSent(std::uint64_t points, std::int64_t startTime, std::uint32_t rate,
                                      std::uint64_t maxCarried) {
    if (points == 0) return;
    framesSent_.fetch_add(1);
    pointsSent_.fetch_add(points);
    if (rate == 0) rate = pointRate();
    const std::int64_t t = platform::nowNs();
    std::int64_t start = startTime != 0 ? startTime : t;
    // A start in the past is moved up to now.
    start = std::max(start, t);

    std::uint64_t backlog = points;
    {
        std::lock_guard lock(frameStatsMutex_);
        if (sentBacklogValid_) {
            const int recorded = static_cast<int>(std::min(sentBacklogPoints_, kIntMax));
            const auto est = estimateRemainingPoints(recorded, sentBacklogTime_, sentBacklogRate_, start);
            // Without an estimate the whole recorded backlog is taken as still waiting, which errs
            // towards a later next start.
            const std::uint64_t left = est ? static_cast<std::uint64_t>(std::max(0, *est)) : sentBacklogPoints_;
            if (left > 0) {
                // If 400 points are left when a frame of 1000 starts, the backlog becomes 1400, or
                // 1300 with maxCarried 300. The sum stops at the 64-bit maximum instead of
                // wrapping.
                const std::uint64_t carried = std::min(left, maxCarried);
                backlog = carried > std::numeric_limits<std::uint64_t>::max() - points
                              ? std::numeric_limits<std::uint64_t>::max()
                              : points + carried;
            }
        }
        sentBacklogPoints_ = backlog;
        sentBacklogTime_ = start;
        sentBacklogRate_ = rate;
        sentBacklogValid_ = true;
    }

    const int latencyPoints = std::max(0, millisecondsToPoints(static_cast<double>(outputLatencyMs())));
    const std::uint64_t framePart = std::max<std::uint64_t>(points, 1);
    const std::uint64_t withLatency = framePart > kIntMax ? kIntMax
                                                          : framePart + static_cast<std::uint64_t>(latencyPoints);
    // The largest of three needs, so the reported fill can't exceed the capacity. A frame of 1000
    // with 3000 latency points, segmenter target 3300 and backlog 1400 gives 4000.
    const std::uint64_t capacity = std::min(std::max({segmenterTarget_.load(), withLatency, backlog}), kIntMax);
    setBufferCapacity(static_cast<int>(capacity));
    reportBufferFillAt(static_cast<int>(std::min(backlog, kIntMax)), start, rate);
}

std::int64_t LaserController::nextFrameStartTime(std::int64_t now, std::int64_t leadNs) const {
    std::lock_guard lock(frameStatsMutex_);
    const std::int64_t t = now + leadNs;
    // With nothing booked, or at rate 0, which would divide by zero below, only the lead counts.
    if (!sentBacklogValid_ || sentBacklogRate_ == 0) return t;
    // Whole microseconds, as the device books its backlog.
    const std::uint64_t drainUs = sentBacklogPoints_ > std::numeric_limits<std::uint64_t>::max() / 1000000
                                      ? std::numeric_limits<std::uint64_t>::max() / 1000
                                      : sentBacklogPoints_ * 1000000 / sentBacklogRate_;
    // The cap keeps the drain time to about half the 64-bit range, which leaves room for adding
    // the start time.
    const auto drainNs = static_cast<std::int64_t>(
        std::min<std::uint64_t>(drainUs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2000)) *
        1000);
    // The later of now plus lead and the moment the backlog runs out: 1400 points at 30000 per
    // second drain in 46666 microseconds, so the next frame starts no sooner than that after the
    // recorded start.
    return std::max(t, sentBacklogTime_ + drainNs);
}

// The totals of frames and points sent are kept.
void LaserController::resetFrameAccounting() {
    {
        std::lock_guard lock(frameStatsMutex_);
        sentBacklogPoints_ = 0;
        sentBacklogTime_ = 0;
        sentBacklogRate_ = 0;
        sentBacklogValid_ = false;
    }
    clearBufferReport();
}

// Two separate reads, so a frame being recorded at that moment may show in one total and not yet
// in the other.
FrameSendCounters LaserController::frameSendCounters() const { return {framesSent_.load(), pointsSent_.load()}; }

std::optional<BufferStatus> LaserController::estimateBufferFill() {
    const auto base = LaserControllerStreaming::estimateBufferFill();
    std::lock_guard lock(modeMutex_);
    if (mode_ != OutputMode::PointCallback) return base;
    std::uint64_t seg = 0;
    {
        std::lock_guard segLock(segmenterMutex_);
        if (segmenter_) seg = segmenter_->backlogPoints();
    }
    if (seg == 0) return base;
    const std::uint64_t fill = seg + static_cast<std::uint64_t>(base ? std::max(0, base->fill) : 0);
    // At least the fill, which may run past the target. With 200 points in the device and 900 in
    // the segmenter, the fill is 1100 against a target of 3300.
    const std::uint64_t capacity = std::max(segmenterTarget_.load(), fill);
    return makeBufferStatus(static_cast<int>(std::min(capacity, kIntMax)), static_cast<int>(std::min(fill, kIntMax)));
}

DownstreamStatus LaserController::downstreamStatus() {
    const auto base = LaserControllerStreaming::estimateBufferFill();
    const auto device = static_cast<std::uint64_t>(base ? std::max(0, base->fill) : 0);
    std::uint64_t seg = 0;
    {
        std::lock_guard lock(modeMutex_);
        if (mode_ == OutputMode::PointCallback) {
            std::lock_guard segLock(segmenterMutex_);
            if (segmenter_) seg = segmenter_->backlogPoints();
        }
    }
    // Unknown only when there is neither a device estimate nor a segmenter backlog. Frames waiting
    // in the scheduler are not part of these figures.
    if (!base && seg == 0) return DownstreamStatus{};
    return DownstreamStatus{device, seg, device + seg, true};
}

}  // namespace orvane::core

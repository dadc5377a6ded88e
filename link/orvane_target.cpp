#include "link/orvane_target.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/log.hpp"
#include "link/io_trace.hpp"
#include "platform/clock.hpp"

namespace orvane_link {

using orvane::core::LaserPoint;
using orvane::core::PointFillRequest;
using virtual_controller::FrameSubmission;
using virtual_controller::PointChunk;
using virtual_controller::SubmitResult;
using virtual_controller::TargetInfo;
using virtual_controller::TargetStats;

namespace {

std::int64_t now() { return orvane::platform::nowNs(); }

// Builds "key=value" texts for log and trace lines.
class Words {
public:
    explicit Words(std::size_t reserve = 256) { text_.reserve(reserve); }
    Words& raw(std::string_view s) {
        text_.append(s);
        return *this;
    }
    Words& num(std::string_view key, std::uint64_t value) {
        text_.append(key);
        char buffer[24];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
        text_.append(buffer, r.ptr);
        return *this;
    }
    Words& flag(std::string_view key, bool value) { return num(key, value ? 1 : 0); }
    Words& fixed1(std::string_view key, double value) {
        text_.append(key);
        char buffer[48];
        // Locale-free: a plugin's setlocale must not turn "25.0" into "25,0".
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
        if (r.ec == std::errc()) text_.append(buffer, r.ptr);
        return *this;
    }
    std::string& str() { return text_; }

private:
    std::string text_;
};

// The head of every fill's trace line: the request and what the fill saw.
Words fillTraceWords(const PointFillRequest& request, std::uint64_t available, std::uint64_t downstream,
                     std::uint64_t target) {
    Words words;
    words.num("need_min=", request.needMin)
        .num(" need_max=", request.needMax)
        .num(" available=", available)
        .num(" downstream=", downstream)
        .num(" target=", target);
    return words;
}

std::uint64_t saturatingDiff(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

// A frame's slices as one run of points, with the counts the target keeps.
struct FlatFrame {
    std::vector<LaserPoint> points;
    std::uint64_t slices = 0;  // slices that held points
    std::uint64_t durationUs = 0;
    std::uint64_t lit = 0;
};

// Empty points when no slice holds any.
FlatFrame flattenFrame(const FrameSubmission& frame) {
    FlatFrame flat;
    std::uint64_t total = 0;
    for (const auto& slice : frame.slices) {
        if (slice.points.empty()) continue;
        ++flat.slices;
        total += slice.points.size();
        flat.durationUs += slice.durationUs;
    }
    if (total == 0) return flat;
    flat.points.reserve(total);
    for (const auto& slice : frame.slices) {
        flat.lit += countLitPoints(slice.points);
        flat.points.insert(flat.points.end(), slice.points.begin(), slice.points.end());
    }
    return flat;
}

}  // namespace

std::shared_ptr<OrvaneTarget> makeOrvaneTarget(std::shared_ptr<orvane::core::LaserController> controller,
                                               const orvane::core::ControllerInfo& info, const LinkOptions& options,
                                               std::shared_ptr<RuntimeLogger> logger) {
    if (!controller) return nullptr;
    TargetInfo target;
    target.id = info.id;
    target.name = info.displayName;
    target.controllerType = info.controllerType;
    target.maxPointRate = info.maxPointRate > 0 ? static_cast<std::uint32_t>(info.maxPointRate) : 0;
    return std::make_shared<OrvaneTarget>(std::move(controller), std::move(target), options.maxQueuePoints,
                                          options.latencyMs, options.maxLatencyMs, options.autoLatency,
                                          std::move(logger));
}

OrvaneTarget::OrvaneTarget(std::shared_ptr<orvane::core::LaserController> controller, TargetInfo info,
                           std::uint64_t requestedCapacity, std::uint32_t latencyMs, std::uint32_t maxLatencyMs,
                           bool autoLatency, std::shared_ptr<RuntimeLogger> logger)
    : controller_(std::move(controller)),
      info_(std::move(info)),
      maxPointRate_(info_.maxPointRate != 0 ? info_.maxPointRate : kDefaultMaxPointRate),
      queueCapacity_(std::max(requestedCapacity, kMinQueueCapacity)),
      latencyMs_(latencyMs),
      maxLatencyMs_(std::max(maxLatencyMs, latencyMs)),
      autoLatency_(autoLatency),
      logger_(std::move(logger)) {
    // An AVB bank's rate is fixed by its audio interface: take it as it is.
    std::uint32_t rate = info_.controllerType == "AVB" ? controller_->pointRate()
                                                       : std::min(maxPointRate_, kInitialPointRate);
    rate = std::max(rate, kMinPointRate);
    pointRate_.store(rate);
    inputPointRate_.store(rate);
    inputAt_.store(now());
    buffering_.store(true);
    controller_->setPointRate(rate);
    controller_->setOutputEnabled(true);
    // The unit's absence is judged at the latency it is fed at.
    controller_->setSourceLatencyMs(latencyMs);
    installPointCallback();
}

OrvaneTarget::~OrvaneTarget() {
    // Leaves a newer target's callback alone; returns once no call of ours runs.
    controller_->clearPointCallbackIfOwner(this);
}

void OrvaneTarget::installPointCallback() {
    // Reinstalling our own callback would reset the controller's segmentation
    // and drop points it already took from the queue.
    controller_->installPointCallbackIfNotOwner(
        [this](const PointFillRequest& request, orvane::core::PointBatch& out) { fillPoints(request, out); }, this);
}

void OrvaneTarget::setRate(std::uint32_t requested) {
    inputAt_.store(now());
    if (requested == 0) return;
    std::uint32_t c = requested > maxPointRate_ ? maxPointRate_ : std::max(requested, kMinPointRate);
    inputPointRate_.store(c);
    if (c == pointRate_.load()) return;
    controller_->setPointRate(c);
    if (info_.controllerType == "AVB") c = controller_->pointRate();
    pointRate_.store(c);
}

std::uint64_t OrvaneTarget::targetLatencyPoints() const {
    return orvane_link::targetLatencyPoints(latencyMs_.load(), pointRate_.load(), queueCapacity_);
}

std::uint64_t OrvaneTarget::liveLimitFor(std::uint64_t m, double s) const {
    return liveLimit(targetLatencyPoints(), queueCapacity_, pointRate_.load(), m, s);
}

std::uint64_t OrvaneTarget::refreshDownstream() const {
    auto status = controller_->downstreamStatus();
    // Network drivers keep their own estimate of what the unit holds rather
    // than reporting fills to the base: count it, or buffering and the
    // automatic latency would see the queue alone. Without a driver estimate
    // the controller's own answer is just the segmenter backlog.
    if (!controller_->LaserControllerStreaming::estimateBufferFill()) {
        const auto own = controller_->estimateBufferFill();
        if (own && own->fill > 0 && static_cast<std::uint64_t>(own->fill) != status.segmenterPoints) {
            status.devicePoints = static_cast<std::uint64_t>(own->fill);
            status.totalPoints = status.devicePoints + status.segmenterPoints;
            status.valid = true;
        }
    }
    if (status.valid) {
        controllerPoints_.store(status.totalPoints);
        handedOutAtDownstream_.store(pointsHandedOut());
        // After the figure: a reader that sees this time sees the figure too.
        downstreamAt_.store(now());
        prefetchPoints_.store(status.segmenterPoints);
        transportPoints_.store(status.devicePoints);
        downstreamValid_.store(true);
        return status.totalPoints;
    }
    controllerPoints_.store(0);
    prefetchPoints_.store(0);
    transportPoints_.store(0);
    downstreamValid_.store(false);
    return 0;
}

SubmitResult OrvaneTarget::refused() const {
    SubmitResult result;
    result.stats = stats();
    return result;
}

void OrvaneTarget::log(const std::string& line) const {
    if (logger_) logger_->log(false, line);
}

// ---------------------------------------------------------------------------
// Submissions
// ---------------------------------------------------------------------------

SubmitResult OrvaneTarget::submitContinuous(PointChunk chunk) {
    const std::uint64_t n = chunk.points.size();
    if (n == 0) return refused();

    installPointCallback();
    frameReplacement_.store(false);
    slicesReceived_.fetch_add(1);
    pointsReceived_.fetch_add(n);
    setRate(chunk.pointRate ? *chunk.pointRate : pointsPerSecond(n, chunk.durationUs));
    const std::uint64_t downstream = refreshDownstream();
    const std::uint64_t live = liveLimitFor(2, 0.1);
    litPointsReceived_.fetch_add(countLitPoints(chunk.points));

    std::uint64_t dropped = 0;
    std::uint64_t queuedAfter = 0;
    {
        std::lock_guard lock(mutex_);
        hasData_ = true;
        lastSubmitAt_ = now();
        // Points in the stream end the frames' repeats.
        repeat_.clear();
        dropRepeatsLocked(false);
        appendLocked(chunk.points, lastSubmitAt_);
        dropped = dropPolicyCount(queue_, live);
        queue_.dropFront(dropped);
        queuedAfter = queue_.size();
    }
    if (dropped > 0) pointsDropped_.fetch_add(dropped);

    if (ioTraceEnabled()) {
        Words extra;
        extra.num("duration_us=", chunk.durationUs)
            .num(" effective_pps=", chunk.pointRate.value_or(0))
            .num(" downstream=", downstream)
            .num(" drop_downstream=", 0)
            .num(" live_limit=", live)
            .num(" queued_after=", queuedAfter)
            .num(" dropped=", dropped);
        writeIoTraceLine("submit_continuous", info_.name, chunk.points, extra.str());
    }
    return {true, n, n - std::min(dropped, n), dropped, stats()};
}

SubmitResult OrvaneTarget::replaceFrame(FrameSubmission frame) {
    if (frame.slices.empty()) return refused();
    auto [fresh, slices, duration, lit] = flattenFrame(frame);
    const std::uint64_t total = fresh.size();
    if (total == 0) return refused();

    installPointCallback();

    // A frame is one drawing: it is queued whole. The live limit bounds what
    // older points may still play ahead of it; those beyond it are dropped.
    const std::uint64_t t = liveLimitFor(1, 0.05);
    const bool tracing = ioTraceEnabled();
    std::vector<LaserPoint> traceCopy;
    if (tracing) traceCopy = fresh;

    countFrame(true, slices, total, lit);
    const std::uint64_t downstream = refreshDownstream();

    std::uint64_t dropped = 0;
    std::uint64_t gaveWay = 0;
    std::uint64_t queuedAfter = 0;
    {
        std::lock_guard lock(mutex_);
        hasData_ = true;
        lastSubmitAt_ = now();
        // A repeat stands in while the next frame is late: it gives way to
        // the new frame, begun or not (the frame was drawn whole before). A
        // sender's frame that has begun plays on whole; one still waiting
        // gives way whole when the older points would hold the new frame
        // back beyond the live limit.
        if (frame.clearPrefetch) gaveWay = dropRepeatsLocked(true);
        const std::uint64_t head = headLocked();
        while (queue_.size() > t && !frames_.empty() && frames_.back().first >= head &&
               frames_.back().first + frames_.back().count == queuedTotal_) {
            const std::uint64_t waiting = queuedTotal_ - frames_.back().first;
            gaveWay += waiting;
            dropBackLocked(waiting);
        }
        // Points ahead of the frames (a stream before them) are cut by the limit.
        const std::uint64_t older = queue_.size();
        const std::uint64_t loose = frames_.empty() ? older
                                                    : (frames_.front().first > head ? frames_.front().first - head : 0);
        if (older > t) dropped = std::min(older - t, loose);
        queue_.dropFront(dropped);
        const std::uint64_t first = queuedTotal_;
        appendLocked(fresh, lastSubmitAt_);
        frames_.push_back({first, total, !frame.clearPrefetch, false});
        if (frame.repeat) {
            repeat_.assign(fresh.begin(), fresh.end());
        } else {
            repeat_.clear();
        }
        // The capacity bounds memory: older points go first.
        const std::uint64_t size = queue_.size();
        if (queueCapacity_ < downstream + size) {
            const std::uint64_t over = std::min<std::uint64_t>(downstream + size - queueCapacity_, size);
            queue_.dropFront(over);
            dropped += over;
        }
        pruneFramesLocked();
        queuedAfter = queue_.size();
    }
    if (dropped + gaveWay > 0) pointsDropped_.fetch_add(dropped + gaveWay);

    if (tracing) {
        Words extra;
        extra.num("slices=", slices)
            .num(" duration_us=", duration)
            .num(" downstream=", downstream)
            .num(" live_limit=", t)
            .num(" queued_after=", queuedAfter)
            .num(" dropped=", dropped + gaveWay)
            .flag(" clear_prefetch=", frame.clearPrefetch);
        writeIoTraceLine("replace_frame", info_.name, traceCopy, extra.str());
    }

    setRate(frame.pointRate ? *frame.pointRate : pointsPerSecond(total, duration));
    // What the controller prefetched is older still: it goes only when the
    // limit dropped older points, or it would cut a frame that plays whole.
    if (frame.clearPrefetch && dropped > 0) controller_->resetPointSegmentation();
    // The frame sits at the back: what is left of it is the end of the queue.
    return {true, total, std::min(total, queuedAfter), dropped + gaveWay, stats()};
}

// A frame in: the mode the target now plays (replaced frames or a frame
// queue) and the counters.
void OrvaneTarget::countFrame(bool replacing, std::uint64_t slices, std::uint64_t points, std::uint64_t lit) {
    frameReplacement_.store(replacing);
    buffering_.store(false);
    slicesReceived_.fetch_add(slices);
    framesReceived_.fetch_add(1);
    pointsReceived_.fetch_add(points);
    litPointsReceived_.fetch_add(lit);
}

SubmitResult OrvaneTarget::submitFrame(FrameSubmission frame) {
    if (frame.slices.empty()) return refused();
    auto [points, slices, duration, lit] = flattenFrame(frame);
    const std::uint64_t total = points.size();
    if (total == 0) return refused();
    orvane::core::LaserFrame laserFrame;
    laserFrame.points = std::move(points);
    const bool tracing = ioTraceEnabled();
    std::vector<LaserPoint> traceCopy;
    if (tracing) traceCopy = laserFrame.points;

    countFrame(false, slices, total, lit);
    const std::uint32_t rate = frame.pointRate ? *frame.pointRate : pointsPerSecond(total, duration);
    setRate(rate);
    if (frame.targetTime) laserFrame.dueTime = static_cast<std::int64_t>(*frame.targetTime);
    {
        std::lock_guard lock(mutex_);
        clearQueueLocked();
        hasData_ = true;
        lastSubmitAt_ = now();
    }

    const bool taken = controller_->submitFrame(std::move(laserFrame));
    const std::uint64_t dropped = taken ? 0 : total;
    if (dropped > 0) pointsDropped_.fetch_add(dropped);

    if (tracing) {
        Words extra;
        extra.num("slices=", slices)
            .num(" duration_us=", duration)
            .num(" effective_pps=", rate)
            .flag(" accepted=", taken)
            .num(" queued_frames=", controller_->queuedFrameCount())
            .flag(" target_time=", frame.targetTime.has_value());
        writeIoTraceLine("submit_frame", info_.name, traceCopy, extra.str());
    }
    return {taken, total, taken ? total : 0, dropped, stats()};
}

void OrvaneTarget::applyScannerSync(std::int64_t colourDelayNs, bool enabled) {
    // A peer's delay sizes the controller's delay line: one second is far
    // beyond any scanner's lag and keeps that line small.
    constexpr std::int64_t kMaxColourDelayNs = 1'000'000'000;
    static std::atomic<bool> clampLogged{false};
    if (colourDelayNs > kMaxColourDelayNs) {
        if (!clampLogged.exchange(true)) {
            orvane::log::logInfoJoined("[OrvaneTarget] colour delay clamped", info_.name, "delay_ns", colourDelayNs,
                                       "max_ns", kMaxColourDelayNs);
        }
        colourDelayNs = kMaxColourDelayNs;
    }
    controller_->setScannerSyncDelay(static_cast<double>(std::max<std::int64_t>(0, colourDelayNs)) / 100000.0);
    controller_->setScannerSyncEnabled(enabled);
}

void OrvaneTarget::reset() {
    {
        std::lock_guard lock(mutex_);
        clearQueueLocked();
        lastPointValid_ = false;
        hasData_ = false;
        lastSubmitAt_ = 0;
        trimWindowStart_ = 0;
    }
    buffering_.store(true);
    frameReplacement_.store(false);
    inputPointRate_.store(pointRate_.load());
    inputAt_.store(now());
    controllerPoints_.store(0);
    prefetchPoints_.store(0);
    transportPoints_.store(0);
    downstreamValid_.store(false);
    inputFpsMilli_.store(0);
    controllerFpsMilli_.store(0);
    controller_->clearFrameQueue();
    controller_->resetPointSegmentation();
    installPointCallback();
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

RawTargetStats OrvaneTarget::rawStats() const {
    RawTargetStats s;
    {
        std::lock_guard lock(mutex_);
        s.queuedPoints = queue_.size();
    }
    refreshDownstream();
    s.prefetchPoints = prefetchPoints_.load();
    s.transportPoints = transportPoints_.load();
    s.controllerPoints = controllerPoints_.load();
    s.totalQueuedPoints = s.controllerPoints + s.queuedPoints;
    s.slicesReceived = slicesReceived_.load();
    s.framesReceived = framesReceived_.load();
    s.framesSent = controller_->frameSendCounters().framesSent;
    s.pointsReceived = pointsReceived_.load();
    s.litPointsReceived = litPointsReceived_.load();
    s.fillCalls = fillCalls_.load();
    s.underruns = underruns_.load();
    s.underrunPoints = underrunPoints_.load();
    s.pointsDelivered = pointsDelivered_.load();
    s.blankPointsInserted = blankPointsInserted_.load();
    s.pointsDropped = pointsDropped_.load();
    s.pointRate = pointRate_.load();
    // A sender that stopped has no rate: readers see 0 a second after its last points.
    s.inputPointRate = now() - inputAt_.load() > kInputIdleNs ? 0 : inputPointRate_.load();
    s.inputFramesPerSecond = inputFpsMilli_.load() / 1000.0;
    s.controllerFramesPerSecond = controllerFpsMilli_.load() / 1000.0;
    s.latencyMs = latencyMs_.load();
    s.targetLatencyPoints = targetLatencyPoints();
    s.buffering = buffering_.load();
    return s;
}

TargetStats OrvaneTarget::stats() const {
    const RawTargetStats raw = rawStats();
    TargetStats s;
    s.queuedPoints = raw.queuedPoints;
    s.queueCapacity = queueCapacity_;
    s.prefetchPoints = raw.prefetchPoints;
    s.transportPoints = raw.transportPoints;
    s.controllerPoints = raw.controllerPoints;
    s.totalQueuedPoints = raw.totalQueuedPoints;
    s.targetLatencyPoints = raw.targetLatencyPoints;
    s.pointRate = raw.pointRate;
    s.inputPointRate = raw.inputPointRate;
    s.inputFramesPerSecond = raw.inputFramesPerSecond;
    s.controllerFramesPerSecond = raw.controllerFramesPerSecond;
    s.latencyMs = raw.latencyMs;
    s.framesReceived = raw.framesReceived;
    s.framesSent = raw.framesSent;
    s.pointsReceived = raw.pointsReceived;
    s.pointsDropped = raw.pointsDropped;
    s.underruns = raw.underruns;
    s.underrunPoints = raw.underrunPoints;
    s.buffering = raw.buffering;
    return s;
}

void OrvaneTarget::noteLatencyFloor() {
    if (latencyFloorNoted_) return;
    const std::uint32_t rate = pointRate_.load();
    const std::uint32_t latency = latencyMs_.load();
    if (rate == 0 || static_cast<double>(latency) * rate / 1000.0 >= static_cast<double>(kMinQueueCapacity)) return;
    latencyFloorNoted_ = true;
    // The target never holds fewer than 1000 points: say what that means.
    const auto inForce = static_cast<std::uint64_t>(std::llround(targetLatencyPoints() * 1000.0 / rate));
    Words line;
    line.raw("[link:")
        .raw(info_.name)
        .raw("] latency ")
        .num("", latency)
        .raw(" ms is below the 1000-point floor at ")
        .num("", rate)
        .raw(" points/s; ")
        .num("", inForce)
        .raw(" ms in force");
    log(line.str());
}

void OrvaneTarget::reportStats() {
    if (!logger_) return;
    std::lock_guard reportLock(reportMutex_);
    const std::int64_t t = now();
    if (lastReportAt_ != 0 && t - lastReportAt_ < kReportIntervalNs) return;
    const double elapsed = lastReportAt_ == 0 ? 1.0 : std::max(static_cast<double>(t - lastReportAt_) / 1e9, 0.001);
    lastReportAt_ = t;

    noteLatencyFloor();
    const RawTargetStats s = rawStats();
    bool stale = false;
    {
        std::lock_guard lock(mutex_);
        stale = staleLocked(t);
    }
    const RawTargetStats& p = lastReport_;
    const std::uint64_t slices = s.slicesReceived - p.slicesReceived;
    const std::uint64_t frames = s.framesReceived - p.framesReceived;
    const std::uint64_t ctrlFrames = saturatingDiff(s.framesSent, p.framesSent);
    const std::uint64_t points = s.pointsReceived - p.pointsReceived;
    const std::uint64_t litPoints = s.litPointsReceived - p.litPointsReceived;
    const std::uint64_t fills = s.fillCalls - p.fillCalls;
    const std::uint64_t underruns = s.underruns - p.underruns;
    const std::uint64_t underrunPoints = s.underrunPoints - p.underrunPoints;
    const std::uint64_t delivered = s.pointsDelivered - p.pointsDelivered;
    const std::uint64_t blanks = s.blankPointsInserted - p.blankPointsInserted;
    const std::uint64_t drops = s.pointsDropped - p.pointsDropped;

    auto perSecondMilli = [elapsed](std::uint64_t count) {
        const double v = std::round(static_cast<double>(count) * 1000.0 / elapsed);
        return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
    };
    inputFpsMilli_.store(perSecondMilli(frames));
    controllerFpsMilli_.store(perSecondMilli(ctrlFrames));

    if (!(stale && slices == 0 && points == 0 && litPoints == 0)) {
        Words line;
        line.raw("[link:")
            .raw(info_.name)
            .raw("]")
            .num(" rx_slices/s=", slices)
            .num(" rx_frames/s=", frames)
            .num(" ctrl_frames/s=", ctrlFrames)
            .num(" rx_pts/s=", points)
            .num(" rx_lit_pts/s=", litPoints)
            .num(" cb/s=", fills)
            .num(" und_cb/s=", underruns)
            .num(" und_pts/s=", underrunPoints)
            .num(" out_pts/s=", delivered)
            .num(" pps=", s.pointRate)
            .num(" in_pps=", s.inputPointRate)
            .fixed1(" in_fps=", inputFpsMilli_.load() / 1000.0)
            .fixed1(" ctrl_fps=", controllerFpsMilli_.load() / 1000.0)
            .num(" lat_ms=", s.latencyMs)
            .num(" lat_pts=", s.targetLatencyPoints)
            .flag(" buffering=", s.buffering)
            .num(" queue_local=", s.queuedPoints)
            .num(" queue_prefetch=", s.prefetchPoints)
            .num(" queue_transport=", s.transportPoints)
            .num(" queue_controller=", s.controllerPoints)
            .num(" queue_total=", s.totalQueuedPoints)
            .num(" blank/s=", blanks)
            .num(" drop/s=", drops);
        log(line.str());
    }
    lastReport_ = s;
}

// ---------------------------------------------------------------------------
// Point fill and latency control (worker thread)
// ---------------------------------------------------------------------------

bool OrvaneTarget::staleLocked(std::int64_t t) const {
    if (!hasData_) return true;
    if (!repeat_.empty()) return false;
    return queue_.empty() && t - lastSubmitAt_ >= kStaleNs;
}

LaserPoint OrvaneTarget::blankPointLocked() const {
    if (!lastPointValid_) return orvane::core::kPaddingPoint;
    LaserPoint p = lastPoint_;
    p.r = p.g = p.b = p.i = 0.0f;
    return p;
}

void OrvaneTarget::appendBlanksLocked(std::uint64_t count, orvane::core::PointBatch& out) const {
    const auto n = static_cast<std::size_t>(count);
    if (lastPointValid_) {
        out.insert(out.end(), n, blankPointLocked());
    } else {
        out.appendFill(n, blankPointLocked());
    }
}

void OrvaneTarget::logUnderrunLocked(std::int64_t t, bool stale, const PointFillRequest& request,
                                     std::uint64_t available, std::uint64_t downstream, std::uint64_t missing,
                                     std::uint64_t target, bool bufferingFlag) {
    if (stale) return;
    if (t - lastUnderrunLogAt_ < kUnderrunLogIntervalNs) return;
    lastUnderrunLogAt_ = t;
    if (!logger_) return;
    Words line;
    line.raw("[link:")
        .raw(info_.name)
        .raw("] underrun")
        .num(" need_min=", request.needMin)
        .num(" need_max=", request.needMax)
        .num(" queue_local=", available)
        .num(" queue_controller=", downstream)
        .num(" queue_total=", available + downstream)
        .num(" missing=", missing)
        .num(" target=", target)
        .num(" queue_now=", queue_.size())
        .flag(" buffering=", bufferingFlag);
    logger_->log(false, line.str());
}

void OrvaneTarget::adjustLatencyLocked(std::uint64_t missing, std::uint64_t needMin, std::uint64_t target) {
    if (!autoLatency_ || needMin == 0) return;
    const std::int64_t t = now();
    if (t - lastUnderrunAt_ > kUnderrunGapNs) missingAccumulator_ = 0;
    lastUnderrunAt_ = t;
    missingAccumulator_ += missing;
    if (lastIncreaseAt_ != 0 && t - lastIncreaseAt_ < kLatencyStepSpacingNs) return;
    const std::uint64_t threshold = std::max(needMin / 2, std::max<std::uint64_t>(target / 3, 100));
    if (missingAccumulator_ < threshold) return;
    const std::uint32_t old = latencyMs_.load();
    if (old >= maxLatencyMs_) {
        missingAccumulator_ = 0;
        return;
    }
    const std::uint32_t raised = std::min<std::uint32_t>(old + std::max<std::uint32_t>(old / 10, 10), maxLatencyMs_);
    latencyMs_.store(raised);
    controller_->setSourceLatencyMs(raised);
    lastIncreaseAt_ = t;
    missingAccumulator_ = 0;
    if (raised != old && logger_) {
        Words line;
        line.raw("[link:").raw(info_.name).raw("] auto-latency ").num("", old).raw("ms -> ").num("", raised).raw("ms");
        logger_->log(false, line.str());
    }
}

void OrvaneTarget::LowWaits::restart(std::int64_t first) {
    count_ = 0;
    seen_ = 0;
    add(first);
}

void OrvaneTarget::LowWaits::add(std::int64_t wait) {
    if (wait == kUnknownAge) return;
    ++seen_;
    if (count_ == lowest_.size() && wait >= lowest_.back()) return;
    std::size_t k = count_ < lowest_.size() ? count_++ : lowest_.size() - 1;
    for (; k > 0 && lowest_[k - 1] > wait; --k) lowest_[k] = lowest_[k - 1];
    lowest_[k] = wait;
}

std::int64_t OrvaneTarget::LowWaits::low() const {
    if (count_ == 0) return kUnknownAge;
    const std::size_t skip = std::min<std::size_t>(static_cast<std::size_t>(seen_ / 20), count_ - 1);
    return lowest_[skip];
}

void OrvaneTarget::appendLocked(std::span<const LaserPoint> points, std::int64_t at) {
    if (points.empty()) return;
    if (arrivals_.size() >= kMaxArrivalMarks) arrivals_.pop_front();
    arrivals_.push_back({queuedTotal_, at});
    queue_.append(points);
    queuedTotal_ += points.size();
}

void OrvaneTarget::dropBackLocked(std::uint64_t count) {
    count = std::min<std::uint64_t>(count, queue_.size());
    queue_.dropBack(static_cast<std::size_t>(count));
    queuedTotal_ -= count;
    while (!arrivals_.empty() && arrivals_.back().first >= queuedTotal_) arrivals_.pop_back();
    while (!frames_.empty() && frames_.back().first >= queuedTotal_) frames_.pop_back();
    if (!frames_.empty() && frames_.back().first + frames_.back().count > queuedTotal_)
        frames_.back().count = queuedTotal_ - frames_.back().first;
}

void OrvaneTarget::pruneFramesLocked() {
    const std::uint64_t head = headLocked();
    while (!frames_.empty() && frames_.front().first + frames_.front().count <= head) frames_.pop_front();
}

std::uint64_t OrvaneTarget::dropRepeatsLocked(bool forNewFrame) {
    pruneFramesLocked();
    const std::uint64_t head = headLocked();
    std::uint64_t dropped = 0;
    // Only a repeat that ends the queue: stream points may follow one.
    const auto givesWay = [&](const FrameMark& mark) {
        if (mark.first + mark.count != queuedTotal_) return false;
        return forNewFrame ? mark.repeat : mark.copy && mark.first >= head;
    };
    while (!frames_.empty() && givesWay(frames_.back())) {
        const std::uint64_t from = std::max(frames_.back().first, head);
        // The target's own copies were never received: not counted.
        if (!frames_.back().copy) dropped += queuedTotal_ - from;
        dropBackLocked(queuedTotal_ - from);
        // What is left of a begun one has played.
        if (!frames_.empty() && frames_.back().repeat && frames_.back().first < head) frames_.pop_back();
    }
    return dropped;
}

void OrvaneTarget::queueRepeatsLocked(std::uint64_t needed, std::int64_t at) {
    if (repeat_.empty()) return;
    while (queue_.size() < needed) {
        frames_.push_back({queuedTotal_, repeat_.size(), true, true});
        appendLocked(repeat_, at);
    }
}

std::uint64_t OrvaneTarget::pointsBeforeRepeatsLocked() const {
    const std::uint64_t head = headLocked();
    for (const auto& mark : frames_) {
        if (mark.copy) return mark.first > head ? mark.first - head : 0;
    }
    return queue_.size();
}

void OrvaneTarget::endFrameRepeats() {
    std::lock_guard lock(mutex_);
    repeat_.clear();
    dropRepeatsLocked(false);
}

void OrvaneTarget::clearQueueLocked() {
    queue_.clear();
    arrivals_.clear();
    frames_.clear();
    repeat_.clear();
}

std::int64_t OrvaneTarget::headAgeAtPlayLocked(std::int64_t t, std::uint64_t downstream) {
    const std::uint32_t rate = pointRate_.load();
    if (queue_.empty() || arrivals_.empty() || rate == 0) return kUnknownAge;
    const std::uint64_t head = queuedTotal_ - queue_.size();
    while (arrivals_.size() > 1 && arrivals_[1].first <= head) arrivals_.pop_front();
    // A submission's points are due one after the other from its arrival.
    const ArrivalMark& mark = arrivals_.front();
    const double pointNs = 1e9 / rate;
    const double due = static_cast<double>(mark.at) +
                       (static_cast<double>(head) - static_cast<double>(mark.first)) * pointNs;
    const double plays = static_cast<double>(t) + static_cast<double>(downstream) * pointNs;
    return std::llround(plays - due);
}

void OrvaneTarget::trimBacklogLocked(std::int64_t t, std::uint64_t level, std::uint64_t target, std::int64_t ageNs) {
    if (trimWindowStart_ == 0 || buffering_.load()) {
        // Only a stretch of steady play counts: start over after buffering.
        trimWindowStart_ = t;
        trimLowest_ = level;
        trimWaits_.restart(ageNs);
        return;
    }
    trimLowest_ = std::min(trimLowest_, level);
    trimWaits_.add(ageNs);
    if (t - trimWindowStart_ < kTrimWindowNs) return;
    const std::uint64_t lowest = trimLowest_;
    const std::int64_t lowestAge = trimWaits_.low();
    trimWindowStart_ = t;
    trimLowest_ = level;
    trimWaits_.restart(ageNs);
    // The lowest level is what jitter never needed: headroom above the
    // target that a stall left behind for good.
    const std::uint32_t rate = pointRate_.load();
    const std::uint64_t tenMs = static_cast<std::uint64_t>(std::llround(rate / 100.0));
    const std::uint64_t allowance = std::max(target / 4, tenMs);
    const std::uint64_t levelExcess = lowest > target + allowance ? lowest - target : 0;
    // A level swings by a submission between fills, so its allowance must
    // be wide; the time each point waited does not swing with it. Whatever
    // every point of the window waited beyond the latency is excess too.
    const std::uint64_t waitExcess = waitExcessPoints(lowestAge, lowest, target);
    const double pointsPerNs = static_cast<double>(rate) / 1e9;
    const std::uint64_t cut = std::min<std::uint64_t>(std::max(levelExcess, waitExcess), queue_.size());
    if (cut == 0) return;
    std::uint64_t n = dropPolicyCount(queue_, queue_.size() - cut);
    // A blank move far ahead would cut into what jitter needs.
    const std::uint64_t slack = levelExcess >= waitExcess
                                    ? allowance
                                    : static_cast<std::uint64_t>(static_cast<double>(kAgeToleranceNs) * pointsPerNs);
    if (n > cut + slack) n = cut;
    queue_.dropFront(static_cast<std::size_t>(n));
    pointsDropped_.fetch_add(n);
    logTrimLocked(t, n, lowest, target, lowestAge);
}

std::uint64_t OrvaneTarget::waitExcessPoints(std::int64_t ageNs, std::uint64_t level, std::uint64_t target) const {
    const std::uint32_t rate = pointRate_.load();
    if (ageNs == kUnknownAge || rate == 0 || level <= target / 2) return 0;
    const double pointsPerNs = static_cast<double>(rate) / 1e9;
    const auto targetNs = static_cast<std::int64_t>(static_cast<double>(target) / pointsPerNs);
    if (ageNs <= targetNs + kAgeToleranceNs) return 0;
    const auto late = static_cast<std::uint64_t>(static_cast<double>(ageNs - targetNs) * pointsPerNs);
    return std::min(late, level - target / 2);
}

std::uint64_t OrvaneTarget::dropStaleLocked(std::int64_t t) {
    const std::int64_t cutoff = t - static_cast<std::int64_t>(latencyMs_.load()) * 1'000'000;
    const std::uint64_t head = headLocked();
    // Submissions are queued whole and in order of arrival: the first one
    // that arrived within the latency is where the queue now starts.
    std::uint64_t keepFrom = queuedTotal_;
    for (const auto& mark : arrivals_) {
        if (mark.at >= cutoff) {
            keepFrom = std::max(mark.first, head);
            break;
        }
    }
    const std::uint64_t n = keepFrom - head;
    trimWindowStart_ = 0;
    if (!frameReplacement_.load()) buffering_.store(true);
    if (n == 0) return 0;
    queue_.dropFront(static_cast<std::size_t>(n));
    while (!arrivals_.empty() && arrivals_.front().first < keepFrom) arrivals_.pop_front();
    pruneFramesLocked();
    pointsDropped_.fetch_add(n);
    if (logger_) {
        Words line;
        line.raw("[link:")
            .raw(info_.name)
            .raw("] the unit took no points for a while: stale points")
            .num(" dropped=", n);
        logger_->log(false, line.str());
    }
    return n;
}

void OrvaneTarget::cutStartToTheLatencyLocked(std::int64_t now, std::uint64_t level, std::uint64_t target,
                                              std::int64_t ageNs) {
    // Buffering ends once queue plus controller reach the target, which
    // leaves the stream up to one submission over it. Cut now, nothing of
    // it has played: later the cut would be a jump in a running show.
    const std::uint64_t cut = std::min<std::uint64_t>(waitExcessPoints(ageNs, level, target), queue_.size());
    if (cut == 0) return;
    queue_.dropFront(static_cast<std::size_t>(cut));
    pointsDropped_.fetch_add(cut);
    logTrimLocked(now, cut, level, target, ageNs);
}

void OrvaneTarget::logTrimLocked(std::int64_t now, std::uint64_t dropped, std::uint64_t lowest, std::uint64_t target,
                                 std::int64_t ageNs) {
    if (now - lastTrimLogAt_ < kUnderrunLogIntervalNs && lastTrimLogAt_ != 0) return;
    lastTrimLogAt_ = now;
    if (!logger_) return;
    Words line;
    line.raw("[link:")
        .raw(info_.name)
        .raw("] backlog trimmed")
        .num(" dropped=", dropped)
        .num(" lowest=", lowest)
        .num(" target=", target);
    if (ageNs != kUnknownAge) line.num(" waited_ms=", ageNs / 1'000'000);
    logger_->log(false, line.str());
}

void OrvaneTarget::fillPoints(const PointFillRequest& request, orvane::core::PointBatch& out) {
    if (request.needMax == 0) return;
    fillCalls_.fetch_add(1);
    const std::int64_t downstreamAt = downstreamAt_.load();
    const std::uint64_t downstreamAsRead = controllerPoints_.load();
    // Points handed over since that figure was read (only fills add to the
    // count, and they run on this thread).
    const std::uint64_t handedOut = pointsHandedOut();
    const std::uint64_t handedAtRead = handedOutAtDownstream_.load();
    const std::uint64_t handedSince = downstreamValid_.load() && handedOut > handedAtRead ? handedOut - handedAtRead
                                                                                          : 0;

    std::lock_guard lock(mutex_);
    FillView view;
    view.now = now();
    // The controller judged the unit's absence at our latency.
    if (request.unitReturned) dropStaleLocked(view.now);
    view.available = queue_.size();
    view.target = targetLatencyPoints();
    view.replacing = frameReplacement_.load();
    // The controller's figure was read at the last submission and has played
    // down since. Taken as read, buffering would end while the queue is still
    // short of the target by what played meanwhile, and a unit just topped up
    // with the whole queue would look like a backlog while the queue refills.
    const std::int64_t since = std::max<std::int64_t>(0, view.now - downstreamAt);
    const auto played = static_cast<std::uint64_t>(static_cast<double>(since) * pointRate_.load() / 1e9);
    const auto heldNow = [played](std::uint64_t held) { return held > played ? held - played : 0; };
    view.downstream = heldNow(downstreamAsRead);
    view.stale = staleLocked(view.now);
    // Between frames the unit must not run dry: it would restart its stream.
    // Replaced frames are padded like an underrun instead of read short.
    view.shortRead = request.allowShortRead && !view.stale && !view.replacing;

    if (!view.replacing && !view.shortRead && buffering_.load() && view.available + view.downstream < view.target) {
        blankWhileBufferingLocked(request, view, out);
        return;
    }

    if (view.replacing) {
        trimWindowStart_ = 0;
        // The newest frame again, whole, rather than a dark gap: the unit
        // never waits for a sender that has nothing new to draw.
        queueRepeatsLocked(request.needMin, view.now);
    } else {
        // A point's wait counts everything ahead of it in the controller,
        // including what fills handed over since its figure was read.
        const std::uint64_t held = heldNow(downstreamAsRead + handedSince);
        if (buffering_.load() && !view.shortRead) {
            cutStartToTheLatencyLocked(view.now, view.available + view.downstream, view.target,
                                       headAgeAtPlayLocked(view.now, held));
            view.available = queue_.size();
        }
        trimBacklogLocked(view.now, view.available + view.downstream, view.target, headAgeAtPlayLocked(view.now, held));
    }
    buffering_.store(false);
    std::uint64_t take = request.needMax;
    // Repeats go out only as far as the unit needs them, so that a newer
    // frame finds them still queued and takes their place.
    if (view.replacing) take = std::min(take, std::max<std::uint64_t>(request.needMin, pointsBeforeRepeatsLocked()));
    const std::size_t wrote = queue_.popFrontInto(
        out, static_cast<std::size_t>(std::min<std::uint64_t>(take, static_cast<std::uint64_t>(SIZE_MAX))));
    if (view.replacing) pruneFramesLocked();
    pointsDelivered_.fetch_add(wrote);
    if (wrote > 0) {
        lastPoint_ = out.back();
        lastPointValid_ = true;
    }
    if (out.size() < request.needMin) padShortFillLocked(request, view, out);
    if (ioTraceEnabled()) traceFillLocked(request, view, wrote, out.points());
}

void OrvaneTarget::blankWhileBufferingLocked(const PointFillRequest& request, const FillView& view,
                                             orvane::core::PointBatch& out) {
    underruns_.fetch_add(1);
    underrunPoints_.fetch_add(request.needMin);
    logUnderrunLocked(view.now, view.stale, request, view.available, view.downstream, request.needMin, view.target,
                      true);
    appendBlanksLocked(request.needMin, out);
    blankPointsInserted_.fetch_add(request.needMin);
    if (ioTraceEnabled()) {
        Words extra = fillTraceWords(request, view.available, view.downstream, view.target);
        extra.num(" queue_after=", queue_.size()).num(" missing=", request.needMin);
        writeIoTraceLine("fill_buffering_blank", info_.name, out, extra.str());
    }
}

// A fill the queue could not satisfy: read short where the controller allows
// it (and buffer again), else padded with blanks as an underrun.
void OrvaneTarget::padShortFillLocked(const PointFillRequest& request, const FillView& view,
                                      orvane::core::PointBatch& out) {
    const std::uint64_t missing = request.needMin - out.size();
    if (view.shortRead) {
        if (!view.replacing) buffering_.store(true);
        return;
    }
    underruns_.fetch_add(1);
    underrunPoints_.fetch_add(missing);
    if (!view.replacing) adjustLatencyLocked(missing, request.needMin, view.target);
    logUnderrunLocked(view.now, view.stale, request, view.available, view.downstream, missing, view.target, false);
    appendBlanksLocked(missing, out);
    blankPointsInserted_.fetch_add(missing);
    buffering_.store(!view.replacing);
}

void OrvaneTarget::traceFillLocked(const PointFillRequest& request, const FillView& view, std::size_t wrote,
                                   const std::vector<LaserPoint>& out) const {
    const char* phase = (view.shortRead && out.size() < request.needMin) ? "fill_short"
                        : out.size() == wrote                            ? "fill"
                                                                         : "fill_underrun";
    Words extra = fillTraceWords(request, view.available, view.downstream, view.target);
    extra.num(" wrote=", wrote)
        .num(" queue_after=", queue_.size())
        .flag(" frame_replacement=", view.replacing)
        .flag(" short_read=", view.shortRead)
        .flag(" buffering=", buffering_.load());
    writeIoTraceLine(phase, info_.name, out, extra.str());
}

}  // namespace orvane_link

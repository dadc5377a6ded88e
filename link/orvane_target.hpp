#pragma once
// OrvaneTarget: the link target of one linked controller. Host threads push
// point streams and frames into its queue; the controller's worker takes them
// through the target's point callback (fillPoints), which blank-fills
// underruns, buffers up to the target latency and raises the latency when the
// stream keeps running dry.
//
// Locks: the target mutex guards the queue and its companions and the
// automatic latency state. fillPoints holds it for its whole run and writes
// log and trace lines inside it (target mutex, then logger, then trace).
// Nothing here calls into the controller while holding the target mutex (the
// controller holds its own locks while it runs the callback), except the
// lock-free store of a raised latency (setSourceLatencyMs), at which the
// controller judges whether the unit was away.
//
// Lifetime: the controller's callback refers to the target without owning it.
// The destructor removes the callback (only while it is still this target's);
// the controller returns from that only when no call of it is running.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/laser_controller.hpp"
#include "core/laser_point.hpp"
#include "link/link_options.hpp"
#include "link/runtime_logger.hpp"
#include "link/target_queue.hpp"
#include "virtual_controller/target_sink.hpp"

namespace orvane_link {

// The whole statistics record of a target: the counters since it was made and
// the queue sizes, as the statistics line and the link snapshot take it.
struct RawTargetStats {
    std::uint64_t slicesReceived = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t framesSent = 0;
    std::uint64_t pointsReceived = 0;
    std::uint64_t litPointsReceived = 0;
    std::uint64_t fillCalls = 0;
    std::uint64_t underruns = 0;
    std::uint64_t underrunPoints = 0;
    std::uint64_t pointsDelivered = 0;
    std::uint64_t blankPointsInserted = 0;
    std::uint64_t pointsDropped = 0;
    std::uint64_t queuedPoints = 0;
    std::uint64_t prefetchPoints = 0;
    std::uint64_t transportPoints = 0;
    std::uint64_t controllerPoints = 0;
    std::uint64_t totalQueuedPoints = 0;
    std::uint32_t pointRate = 0;
    std::uint32_t inputPointRate = 0;
    double inputFramesPerSecond = 0.0;
    double controllerFramesPerSecond = 0.0;
    std::uint32_t latencyMs = 0;
    std::uint64_t targetLatencyPoints = 0;
    bool buffering = false;
};

class OrvaneTarget final : public virtual_controller::TargetSink {
public:
    static constexpr std::uint32_t kDefaultMaxPointRate = 100000;
    static constexpr std::uint32_t kInitialPointRate = 30000;
    static constexpr std::uint32_t kMinPointRate = 1000;
    static constexpr std::uint64_t kMinQueueCapacity = 1000;
    static constexpr std::int64_t kStaleNs = 2'000'000'000;
    static constexpr std::int64_t kUnderrunLogIntervalNs = 1'000'000'000;
    static constexpr std::int64_t kUnderrunGapNs = 2'000'000'000;
    static constexpr std::int64_t kLatencyStepSpacingNs = 3'000'000'000;
    static constexpr std::int64_t kReportIntervalNs = 1'000'000'000;
    // The input rate reads 0 once no points arrived for this long.
    static constexpr std::int64_t kInputIdleNs = 1'000'000'000;
    // A standing backlog is judged over this window of fills.
    static constexpr std::int64_t kTrimWindowNs = 1'000'000'000;
    // A stream whose points all waited longer than the latency by more than
    // this over a window is cut back to the latency.
    static constexpr std::int64_t kAgeToleranceNs = 1'000'000;
    // Submissions whose arrival is remembered; older ones are forgotten
    // (their points count from the oldest remembered one).
    static constexpr std::size_t kMaxArrivalMarks = 4096;
    static constexpr std::int64_t kUnknownAge = std::numeric_limits<std::int64_t>::max();

    OrvaneTarget(std::shared_ptr<orvane::core::LaserController> controller, virtual_controller::TargetInfo info,
                 std::uint64_t requestedCapacity, std::uint32_t latencyMs, std::uint32_t maxLatencyMs, bool autoLatency,
                 std::shared_ptr<RuntimeLogger> logger);
    ~OrvaneTarget() override;
    OrvaneTarget(const OrvaneTarget&) = delete;
    OrvaneTarget& operator=(const OrvaneTarget&) = delete;

    // TargetSink
    const virtual_controller::TargetInfo& info() const override { return info_; }
    virtual_controller::SubmitResult submitContinuous(virtual_controller::PointChunk chunk) override;
    virtual_controller::SubmitResult replaceFrame(virtual_controller::FrameSubmission frame) override;
    virtual_controller::SubmitResult submitFrame(virtual_controller::FrameSubmission frame) override;
    void applyScannerSync(std::int64_t colourDelayNs, bool enabled) override;
    virtual_controller::TargetStats stats() const override;
    void reset() override;
    void endFrameRepeats() override;

    // The controller's point source; runs on its worker thread.
    void fillPoints(const orvane::core::PointFillRequest& request, orvane::core::PointBatch& out);
    // Called by the link monitor on every pass; writes at most one line a second.
    void reportStats();
    RawTargetStats rawStats() const;

    std::uint64_t targetLatencyPoints() const;
    std::uint64_t queueCapacity() const { return queueCapacity_; }
    std::uint32_t maxPointRate() const { return maxPointRate_; }
    std::uint32_t pointRate() const { return pointRate_.load(std::memory_order_relaxed); }
    std::uint32_t latencyMs() const { return latencyMs_.load(std::memory_order_relaxed); }
    std::uint32_t maxLatencyMs() const { return maxLatencyMs_; }
    const std::shared_ptr<orvane::core::LaserController>& controller() const { return controller_; }

private:
    void installPointCallback();
    void setRate(std::uint32_t requested);
    std::uint64_t liveLimitFor(std::uint64_t m, double s) const;
    // Reads the controller's downstream figures into the cache; returns
    // controllerPoints.
    std::uint64_t refreshDownstream() const;
    bool staleLocked(std::int64_t now) const;
    orvane::core::LaserPoint blankPointLocked() const;
    // Appends `count` blank points: the beam held dark where the sender left
    // it, where the colours still due land on what the sender drew; without
    // such a point, padding at the centre, marked as fill.
    void appendBlanksLocked(std::uint64_t count, orvane::core::PointBatch& out) const;
    void adjustLatencyLocked(std::uint64_t missing, std::uint64_t needMin, std::uint64_t target);
    // Cuts a backlog whose lowest level over a window stayed well above the
    // target, or whose points all waited longer than the latency, back down
    // to the target. `ageNs`: how long the next point will have waited when
    // it plays (kUnknownAge with nothing queued: such fills do not count).
    void trimBacklogLocked(std::int64_t now, std::uint64_t level, std::uint64_t target, std::int64_t ageNs);
    // Queue changes that keep the arrival marks in step.
    void appendLocked(std::span<const orvane::core::LaserPoint> points, std::int64_t at);
    void dropBackLocked(std::uint64_t count);
    void clearQueueLocked();  // the frame to repeat goes with it
    // Where the queue's first point stands among all points ever queued.
    std::uint64_t headLocked() const { return queuedTotal_ - queue_.size(); }
    // Forgets the frames that have played out.
    void pruneFramesLocked();
    // Repeats at the back of the queue give way: all of them, begun or not,
    // to a new frame (`forNewFrame`); else only the target's own copies not
    // yet begun. Returns the received points dropped (not the copies).
    std::uint64_t dropRepeatsLocked(bool forNewFrame);
    // Queues whole copies of the frame to repeat until `needed` points are
    // queued (none without such a frame).
    void queueRepeatsLocked(std::uint64_t needed, std::int64_t at);
    // Queued points ahead of the first repeat.
    std::uint64_t pointsBeforeRepeatsLocked() const;
    // Every point fills handed to the controller: queued ones and blanks.
    std::uint64_t pointsHandedOut() const { return pointsDelivered_.load() + blankPointsInserted_.load(); }
    // How long the queue's first point will have waited since it arrived
    // when it plays, after what the controller holds; kUnknownAge when
    // nothing is queued.
    std::int64_t headAgeAtPlayLocked(std::int64_t now, std::uint64_t downstream);
    // Points to cut from the front so that a head waiting `ageNs` waits the
    // latency, when it waits more than the tolerance over it; never more
    // than leaves half the target of `level`.
    std::uint64_t waitExcessPoints(std::int64_t ageNs, std::uint64_t level, std::uint64_t target) const;
    // For a unit that returns after it was away: drops every point that
    // arrived more than the latency before `now`; the stream buffers again
    // (replaced frames repeat the newest). Returns the points dropped.
    std::uint64_t dropStaleLocked(std::int64_t now);
    // When buffering ends: the stream's start, cut to the latency before any
    // of it plays.
    void cutStartToTheLatencyLocked(std::int64_t now, std::uint64_t level, std::uint64_t target, std::int64_t ageNs);
    void logTrimLocked(std::int64_t now, std::uint64_t dropped, std::uint64_t lowest, std::uint64_t target,
                       std::int64_t ageNs);
    void noteLatencyFloor();
    void logUnderrunLocked(std::int64_t now, bool stale, const orvane::core::PointFillRequest& request,
                           std::uint64_t available, std::uint64_t downstream, std::uint64_t missing,
                           std::uint64_t target, bool bufferingFlag);
    void log(const std::string& line) const;
    virtual_controller::SubmitResult refused() const;
    void countFrame(bool replacing, std::uint64_t slices, std::uint64_t points, std::uint64_t lit);

    // What one fill saw when it began, under the mutex.
    struct FillView {
        std::int64_t now = 0;
        std::uint64_t available = 0;   // queued here
        std::uint64_t downstream = 0;  // still held by the controller
        std::uint64_t target = 0;
        bool replacing = false;
        bool stale = false;
        bool shortRead = false;
    };
    // The steps of one fill.
    void blankWhileBufferingLocked(const orvane::core::PointFillRequest& request, const FillView& view,
                                   orvane::core::PointBatch& out);
    void padShortFillLocked(const orvane::core::PointFillRequest& request, const FillView& view,
                            orvane::core::PointBatch& out);
    void traceFillLocked(const orvane::core::PointFillRequest& request, const FillView& view, std::size_t wrote,
                         const std::vector<orvane::core::LaserPoint>& out) const;

    const std::shared_ptr<orvane::core::LaserController> controller_;
    const virtual_controller::TargetInfo info_;
    const std::uint32_t maxPointRate_;
    const std::uint64_t queueCapacity_;
    std::atomic<std::uint32_t> pointRate_{0};
    std::atomic<std::uint32_t> latencyMs_{0};
    const std::uint32_t maxLatencyMs_;
    const bool autoLatency_;
    const std::shared_ptr<RuntimeLogger> logger_;
    std::atomic<std::uint32_t> inputPointRate_{0};
    // When points last arrived (or the target was made or reset).
    std::atomic<std::int64_t> inputAt_{0};

    // Guarded by mutex_.
    std::int64_t lastIncreaseAt_ = 0;
    std::int64_t lastUnderrunAt_ = 0;
    std::uint64_t missingAccumulator_ = 0;
    mutable std::mutex mutex_;
    PointQueue queue_;
    // The replaced frames in queue_, oldest first: where each begins among
    // all points ever queued, its length, whether it is a repeat (a copy the
    // target made, or one handed in without clearing the prefetch) and
    // whether the target made it. A frame whose first point left the queue
    // has begun.
    struct FrameMark {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        bool repeat = false;
        bool copy = false;
    };
    std::deque<FrameMark> frames_;
    // The newest frame, played again whole while no newer one comes; empty
    // for a frame marked once, after a close and for continuous points.
    std::vector<orvane::core::LaserPoint> repeat_;
    orvane::core::LaserPoint lastPoint_ = orvane::core::kPaddingPoint;
    bool lastPointValid_ = false;
    bool hasData_ = false;
    std::int64_t lastSubmitAt_ = 0;
    std::int64_t lastUnderrunLogAt_ = 0;
    std::int64_t trimWindowStart_ = 0;  // 0: no window open
    std::uint64_t trimLowest_ = 0;
    // The lowest waits of the window: a wait read while the controller's
    // figure lagged a fill just handed over is too low, so the lowest
    // twentieth of the fills (at most 15) is passed over.
    class LowWaits {
    public:
        void restart(std::int64_t first);
        void add(std::int64_t wait);
        // The top of the lowest twentieth; kUnknownAge with none.
        std::int64_t low() const;

    private:
        std::array<std::int64_t, 16> lowest_{};
        std::size_t count_ = 0;
        std::uint64_t seen_ = 0;
    };
    LowWaits trimWaits_;
    // When each submission still queued arrived: its first point's place
    // among all points ever queued (less those taken back from the end).
    struct ArrivalMark {
        std::uint64_t first = 0;
        std::int64_t at = 0;
    };
    std::deque<ArrivalMark> arrivals_;
    std::uint64_t queuedTotal_ = 0;
    std::int64_t lastTrimLogAt_ = 0;
    bool latencyFloorNoted_ = false;  // guarded by reportMutex_

    std::atomic<bool> frameReplacement_{false};
    std::atomic<bool> buffering_{true};

    std::atomic<std::uint64_t> slicesReceived_{0};
    std::atomic<std::uint64_t> framesReceived_{0};
    std::atomic<std::uint64_t> pointsReceived_{0};
    std::atomic<std::uint64_t> litPointsReceived_{0};
    std::atomic<std::uint64_t> fillCalls_{0};
    std::atomic<std::uint64_t> underruns_{0};
    std::atomic<std::uint64_t> underrunPoints_{0};
    std::atomic<std::uint64_t> pointsDelivered_{0};
    std::atomic<std::uint64_t> blankPointsInserted_{0};
    std::atomic<std::uint64_t> pointsDropped_{0};

    std::atomic<std::uint32_t> inputFpsMilli_{0};
    std::atomic<std::uint32_t> controllerFpsMilli_{0};

    mutable std::atomic<std::uint64_t> controllerPoints_{0};
    mutable std::atomic<std::uint64_t> prefetchPoints_{0};
    mutable std::atomic<std::uint64_t> transportPoints_{0};
    mutable std::atomic<bool> downstreamValid_{false};
    mutable std::atomic<std::int64_t> downstreamAt_{0};  // when controllerPoints_ was read
    // pointsHandedOut() when controllerPoints_ was read.
    mutable std::atomic<std::uint64_t> handedOutAtDownstream_{0};

    // Statistics report state; its own lock keeps two reporters apart.
    std::mutex reportMutex_;
    std::int64_t lastReportAt_ = 0;
    RawTargetStats lastReport_;
};

// Makes the target of one linked controller from its description and the
// link options. Null when no controller is given.
std::shared_ptr<OrvaneTarget> makeOrvaneTarget(std::shared_ptr<orvane::core::LaserController> controller,
                                               const orvane::core::ControllerInfo& info, const LinkOptions& options,
                                               std::shared_ptr<RuntimeLogger> logger);

}  // namespace orvane_link

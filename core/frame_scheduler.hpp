#pragma once
// FrameScheduler: the frame queue of one controller in frame-queue mode.
// Frames move pending -> playing (at the next fill) -> current (front) ->
// dropped (stale skip, hold expiry, or when the next frame takes over).
// Fills wait for due times, skip frames that went stale before starting,
// repeat the current frame while nothing new is due (up to the hold time) and
// insert a blanked, eased travel path between distant frames.
// Every operation takes the scheduler's mutex; no other lock is taken under it.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/laser_point.hpp"

namespace orvane::core {

class FrameScheduler {
public:
    FrameScheduler();
    ~FrameScheduler();
    FrameScheduler(const FrameScheduler&) = delete;
    FrameScheduler& operator=(const FrameScheduler&) = delete;

    // False (nothing changes) for a frame without points.
    bool enqueueFrame(LaserFrame&& frame);
    bool hasRoom(std::uint64_t capacityPoints, std::uint64_t minFramePoints) const;
    // Points left in queued frames, each counted as at least minFramePoints
    // (or 1). The transition path is not counted.
    std::uint64_t backlogPoints(std::uint64_t minFramePoints) const;
    std::uint64_t queuedFrameCount() const;
    std::uint64_t lastFrameSize() const;
    void clear();
    // A frame was turned away for lack of room: the sender has moved on past
    // every frame queued before it.
    void noteRefusedFrame();
    // For a unit that returns at `t` after it was away: drops, with any
    // travel path, each frame due before `t` that was replaced while it was
    // gone, by a later frame due by `t` or by a frame turned away since the
    // last one queued (the queue fills while the unit takes nothing). A frame
    // nothing replaced is still the picture wanted: it stays until its hold
    // (holdMs, 0 = none) runs out, counted from its first play, or from its
    // due time when it never played. Returns how many were dropped.
    std::uint64_t dropFramesReplacedWhileAway(std::int64_t t, std::int64_t holdMs);

    // Next frame (or chunk of an oversized frame) for a frame-based device.
    // Uses maxPoints, minPoints, startTime, ignoreDueTimes and repeatLastFrame
    // of the request; holdMs is the frame hold time (0 = repeat forever).
    void fillFrame(const FrameRequest& request, std::int64_t holdMs, LaserFrame& out, bool verbose);
    // Continuous points for a streaming device; `out` must be empty.
    void fillPoints(const PointFillRequest& request, std::uint32_t rate, std::int64_t holdMs, PointBatch& out,
                    bool verbose);

    // Points of the eased, blanked travel path from `from` to `to` (n = 2 *
    // max(2, trunc(distance * 20))). Exposed for tests and benchmarks.
    static void buildTransition(const LaserPoint& from, const LaserPoint& to, std::vector<LaserPoint>& out);
    // Jumps above this distance get a travel path.
    static constexpr float kTransitionDistance = 0.2f;

private:
    struct State;
    void fillFrameLocked(const FrameRequest& request, std::int64_t holdMs, LaserFrame& out, bool verbose);
    void fillPointsLocked(const PointFillRequest& request, std::uint32_t rate, std::int64_t holdMs, PointBatch& out,
                          bool verbose);

    std::unique_ptr<State> state_;
    mutable std::mutex mutex_;
};

}  // namespace orvane::core

/*
 * Holds laser frames in play order and cuts them into output, one frame at a time through
 * fillFrame or as a run of points through fillPoints. New frames wait in a pending queue until a
 * fill, or the drop after an absence, moves them to the play queue. A fill first hands out what is
 * left of a travel path, then drops frames that are out of date, then plays, repeats or blanks by
 * due time and hold. Both queues, the unfinished path and the last beam position are shared state
 * under one mutex; the Locked functions and State's methods expect it to be held.
 */
#include "core/frame_scheduler.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "platform/clock.hpp"

namespace orvane::core {

namespace {

// Looks at the position only, so a change of colour alone never calls for a travel path.
float distance(const LaserPoint& a, const LaserPoint& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

// No queued frame is empty, because enqueueFrame refuses those; front(), back() and size() - 1 on
// a frame's points rely on it. A frame's cursor is the index of its next point to hand out.
struct FrameScheduler::State {
    std::deque<std::unique_ptr<LaserFrame>> pendingFrames;
    std::deque<std::unique_ptr<LaserFrame>> playFrames;
    // Travel points that did not fit in the last request. They go out first in the next fill, so a
    // path can span several requests.
    std::vector<LaserPoint> transition;
    std::uint64_t lastFrameSize = 1;
    // Where the beam was left by the last point handed out.
    LaserPoint beam{};
    bool beamValid = false;
    // A frame was turned away after the last one queued.
    bool refusedSinceQueued = false;

    // Keeps the order of arrival. It must run before a fill looks at playFrames, or frames queued
    // since the last fill would be missed.
    void promote() {
        while (!pendingFrames.empty()) {
            playFrames.push_back(std::move(pendingFrames.front()));
            pendingFrames.pop_front();
        }
    }

    // Moves transition points to `out` (a frame's points or a batch) up to
    // `limit` points in all.
    template <class Points>
    void drain(Points& out, std::uint64_t limit) {
        // The size check also keeps the unsigned `limit - out.size()` below from wrapping.
        if (transition.empty() || out.size() >= limit) return;
        const std::size_t take = std::min<std::size_t>(transition.size(), limit - out.size());
        out.insert(out.end(), transition.begin(), transition.begin() + static_cast<std::ptrdiff_t>(take));
        transition.erase(transition.begin(), transition.begin() + static_cast<std::ptrdiff_t>(take));
    }

    // Drops frames that never started once a later frame is due; a started
    // frame is never skipped. A travel path may have been heading for a
    // dropped frame, so the path is rebuilt from where the beam is (`out`'s
    // last point, else the last point handed out) to the new front frame.
    std::uint64_t skipStale(std::int64_t now, const std::vector<LaserPoint>& out) {
        std::uint64_t skipped = 0;
        // With unstarted frames due at 10, 20 and 30 and now at 25, the first goes because 20 has
        // passed, and the second stays because 30 has not. A due time of 0 counts as already due.
        // The last frame is never dropped, so playFrames.front() stays valid below.
        while (playFrames.size() > 1 && playFrames.front()->playCount == 0) {
            const std::int64_t nextDue = playFrames[1]->dueTime;
            if (nextDue != 0 && now < nextDue) break;
            playFrames.pop_front();
            ++skipped;
        }
        if (skipped > 0) {
            transition.clear();
            const LaserFrame& front = *playFrames.front();
            const LaserPoint& to = front.points[std::min<std::size_t>(front.cursor, front.points.size() - 1)];
            const bool hasFrom = !out.empty() || beamValid;
            const LaserPoint& from = out.empty() ? beam : out.back();
            if (hasFrom && distance(from, to) > kTransitionDistance) buildTransition(from, to, transition);
        }
        return skipped;
    }

    // Blank fills (all channels 0, at the centre) leave the beam at rest: a
    // frame after them starts without a travel path, skipped frames or not.
    void noteBeam(const std::vector<LaserPoint>& out) {
        // A fill that gave no points did not move the beam, so the earlier position still holds.
        if (out.empty()) return;
        beam = out.back();
        beamValid = !(beam == kBlankPoint);
    }

    // The steps of a point fill before any frame point: blanks for an empty
    // queue or a front frame not yet due, and the stale skip with its travel
    // path. True when that served the request.
    bool servedBeforePlay(const PointFillRequest& request, std::int64_t now, PointBatch& out, bool verbose);
    // Frame points from the front frame on: advancing to the next frame when
    // due (counting the points already in `out`), repeating the current one
    // until its hold expires, and travel paths between distant frames.
    void playPoints(const PointFillRequest& request, std::uint32_t rate, std::int64_t holdMs, std::int64_t now,
                    PointBatch& out);
};

namespace {

// The min keeps the subtraction from wrapping should the cursor lie past the end.
std::uint64_t pointsLeft(const LaserFrame& f) {
    const std::uint64_t n = f.points.size();
    return n - std::min<std::uint64_t>(f.cursor, n);
}

bool finished(const LaserFrame& f) { return pointsLeft(f) == 0; }

// A hold of 0 or less never runs out. The time counts from the first play by the real clock, not
// by the request's start time, and repeats do not restart it.
bool holdExpired(const LaserFrame& f, std::int64_t holdMs) {
    return holdMs > 0 && platform::nowNs() - f.firstPlayTime >= holdMs * 1'000'000;
}

// The maximum wins over the minimum: a request for at least 500 and at most 300 points gets 300
// blanks, noted as one fill over the whole frame.
void blankFrame(const FrameRequest& request, LaserFrame& out) {
    out = LaserFrame{};
    out.points.assign(std::min(request.minPoints, request.maxPoints), kBlankPoint);
    if (!out.points.empty()) out.fill.push_back({0, out.points.size()});
}

// Blank fill up to `count` points, never past `limit` points in all.
void appendBlanks(PointBatch& out, std::uint64_t count, std::uint64_t limit) {
    // With 90 points in `out`, a limit of 100 and a count of 50, only 10 blanks are added; an
    // `out` already past the limit gets none.
    const std::uint64_t room = limit > out.size() ? limit - out.size() : 0;
    out.appendFill(std::min(count, room), kBlankPoint);
}

}  // namespace

FrameScheduler::FrameScheduler() : state_(std::make_unique<State>()) {}
FrameScheduler::~FrameScheduler() = default;

bool FrameScheduler::enqueueFrame(LaserFrame&& frame) {
    if (frame.points.empty()) return false;
    std::lock_guard lock(mutex_);
    // The size is read before the frame is moved from below. A newly queued frame also ends the
    // effect of an earlier refusal, since the queue again holds the newest frame.
    state_->lastFrameSize = std::max<std::uint64_t>(1, frame.points.size());
    state_->refusedSinceQueued = false;
    state_->pendingFrames.push_back(std::make_unique<LaserFrame>(std::move(frame)));
    return true;
}

bool FrameScheduler::hasRoom(std::uint64_t capacityPoints, std::uint64_t minFramePoints) const {
    return capacityPoints >= backlogPoints(minFramePoints);
}

// Each unfinished frame counts as at least the given minimum, and a finished one as nothing. With
// a minimum of 100, frames with 30, 0 and 250 points left add up to 350. Points of a waiting
// travel path are not counted.
std::uint64_t FrameScheduler::backlogPoints(std::uint64_t minFramePoints) const {
    std::lock_guard lock(mutex_);
    const std::uint64_t m = minFramePoints == 0 ? 1 : minFramePoints;
    std::uint64_t total = 0;
    for (const auto* queue : {&state_->pendingFrames, &state_->playFrames}) {
        for (const auto& f : *queue) {
            const std::uint64_t left = pointsLeft(*f);
            if (left != 0) total += std::max(left, m);
        }
    }
    return total;
}

// Counts a finished front frame too, which stays queued to be repeated until a later one is due or
// its hold runs out.
std::uint64_t FrameScheduler::queuedFrameCount() const {
    std::lock_guard lock(mutex_);
    return state_->pendingFrames.size() + state_->playFrames.size();
}

std::uint64_t FrameScheduler::lastFrameSize() const {
    std::lock_guard lock(mutex_);
    return state_->lastFrameSize;
}

void FrameScheduler::clear() {
    std::lock_guard lock(mutex_);
    state_->pendingFrames.clear();
    state_->playFrames.clear();
    state_->transition.clear();
    state_->lastFrameSize = 1;
    state_->beamValid = false;
    state_->refusedSinceQueued = false;
}

// The mark stays until the next frame is queued or the queue is cleared. It tells
// dropFramesReplacedWhileAway that something newer than the whole queue existed.
void FrameScheduler::noteRefusedFrame() {
    std::lock_guard lock(mutex_);
    state_->refusedSinceQueued = true;
}

std::uint64_t FrameScheduler::dropFramesReplacedWhileAway(std::int64_t t, std::int64_t holdMs) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    s.promote();
    const bool refusedSince = s.refusedSinceQueued;
    const auto holdOver = [&](const LaserFrame& f) {
        // A frame that has played is held from its first play, one that has not from the time it
        // was due.
        const std::int64_t from = f.playCount > 0 ? f.firstPlayTime : f.dueTime;
        return holdMs > 0 && t - from >= holdMs * 1'000'000;
    };
    // From the newest back: a frame is replaced once a later one is due.
    bool laterDue = false;
    std::uint64_t dropped = 0;
    // With frames due at 10, 20 and 30 and `t` at 25, the one at 30 is not yet due and stays, the
    // one at 20 stays unless a frame was refused or its hold is over, and the one at 10 goes.
    // erase returns the frame after the erased one, so the next `--it` lands on the older
    // neighbour.
    for (auto it = s.playFrames.end(); it != s.playFrames.begin();) {
        --it;
        const LaserFrame& f = **it;
        // Read before the erase, which destroys the frame `f` refers to. A dropped frame that was
        // due still replaces the older ones.
        const bool due = f.dueTime <= t;
        if (f.dueTime < t && (laterDue || refusedSince || holdOver(f))) {
            it = s.playFrames.erase(it);
            ++dropped;
        }
        laterDue = laterDue || due;
    }
    // The waiting path may lead to or from a dropped frame, and the last beam position is out of
    // date, so the next frame starts without a path.
    if (dropped > 0) {
        s.transition.clear();
        s.beamValid = false;
    }
    return dropped;
}

// Neither `from` nor `to` may lie inside `out`, which is cleared before they are read.
void FrameScheduler::buildTransition(const LaserPoint& from, const LaserPoint& to, std::vector<LaserPoint>& out) {
    const float d = distance(from, to);
    // A distance of 0.5 gives 10 steps and so 20 points; the least is 4, which keeps `n - 1` below
    // from being zero.
    const auto steps = static_cast<std::size_t>(std::max(2.0f, std::trunc(d * 20.0f)));
    const std::size_t n = 2 * steps;
    out.clear();
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float u = std::clamp(static_cast<float>(k) / static_cast<float>(n - 1), 0.0f, 1.0f);
        const float back = 2.0f - 2.0f * u;
        // A cubic ease that starts and ends slowly: u = 0.25 gives 0.0625 of the way and u = 0.75
        // gives 0.9375. The first point lies on `from` and the last on `to`.
        const float e = u < 0.5f ? 4.0f * u * u * u : 1.0f - back * back * back / 2.0f;
        LaserPoint p{};
        p.x = from.x + e * (to.x - from.x);
        p.y = from.y + e * (to.y - from.y);
        p.u1 = from.u1;
        p.u2 = from.u2;
        out.push_back(p);
    }
}

void FrameScheduler::fillFrame(const FrameRequest& request, std::int64_t holdMs, LaserFrame& out, bool verbose) {
    std::lock_guard lock(mutex_);
    fillFrameLocked(request, holdMs, out, verbose);
    // Done here rather than in the locked part, so that each of its early returns is covered.
    state_->noteBeam(out.points);
}

void FrameScheduler::fillFrameLocked(const FrameRequest& request, std::int64_t holdMs, LaserFrame& out, bool verbose) {
    State& s = *state_;
    out = LaserFrame{};
    s.promote();
    const std::int64_t now = request.startTime != 0 ? request.startTime : platform::nowNs();
    const std::uint64_t maxPoints = request.maxPoints;
    if (maxPoints == 0) return;

    if (!s.transition.empty()) {
        s.drain(out.points, maxPoints);
        if (out.points.size() >= maxPoints) return;
    }
    if (s.playFrames.empty()) {
        blankFrame(request, out);
        return;
    }
    if (const std::uint64_t skipped = s.skipStale(now, out.points); skipped > 0) {
        if (verbose) log::logInfoJoined("[FrameScheduler] fillFrame: skipped", skipped, "stale frames");
        s.drain(out.points, maxPoints);
        if (out.points.size() >= maxPoints) return;
    }

    for (;;) {
        LaserFrame& f = *s.playFrames.front();
        // Only a frame that has never started waits for its due time; a due time of 0 means it may
        // play at once.
        if (f.playCount == 0 && f.cursor == 0 && !request.ignoreDueTimes && f.dueTime != 0 && now < f.dueTime) {
            blankFrame(request, out);
            return;
        }
        if (!finished(f)) {
            // Cursor 0 marks the start of a pass. The first play time is set on the first pass
            // only, so that the hold spans all repeats.
            if (f.cursor == 0) {
                if (f.playCount == 0) f.firstPlayTime = platform::nowNs();
                ++f.playCount;
            }
            // A frame of 2500 points with a maximum of 1000 goes out over three calls as 1000,
            // 1000 and 500. The cursor remembers the place between them.
            const std::uint64_t chunk = std::min(pointsLeft(f), maxPoints - out.points.size());
            if (f.points.size() > maxPoints && verbose) {
                log::logInfoJoined("[FrameScheduler] fillFrame: chunking oversized frame", "framePoints",
                                   f.points.size(), "chunkStart", f.cursor, "chunkSize", chunk, "max", maxPoints);
            }
            if (out.points.empty()) out.dueTime = f.dueTime;
            const auto first = f.points.begin() + static_cast<std::ptrdiff_t>(f.cursor);
            out.points.insert(out.points.end(), first, first + static_cast<std::ptrdiff_t>(chunk));
            f.cursor += chunk;
            return;
        }
        if (s.playFrames.size() > 1) {
            const std::int64_t nextDue = s.playFrames[1]->dueTime;
            if (request.ignoreDueTimes || nextDue == 0 || now >= nextDue) {
                // Copied, because pop_front destroys the frame that `f` refers to.
                const LaserPoint last = f.points.back();
                s.playFrames.pop_front();
                const LaserPoint& first = s.playFrames.front()->points.front();
                if (distance(last, first) > kTransitionDistance) {
                    buildTransition(last, first, s.transition);
                    s.drain(out.points, maxPoints);
                    if (out.points.size() >= maxPoints) return;
                }
                continue;
            }
        }
        // Reached only when the frame's points are used up, so an expired hold never cuts a pass
        // short.
        if (f.playCount > 0 && holdExpired(f, holdMs)) {
            s.playFrames.pop_front();
            blankFrame(request, out);
            return;
        }
        // The finished frame stays at the front, so a later call can still move on from its last
        // point once the next frame is due.
        if (!request.repeatLastFrame) return;
        f.cursor = 0;
    }
}

void FrameScheduler::fillPoints(const PointFillRequest& request, std::uint32_t rate, std::int64_t holdMs,
                                PointBatch& out, bool verbose) {
    std::lock_guard lock(mutex_);
    fillPointsLocked(request, rate, holdMs, out, verbose);
    state_->noteBeam(out.points());
}

// Unlike fillFrameLocked it does not empty `out` first: points already there count towards the
// request's maximum.
void FrameScheduler::fillPointsLocked(const PointFillRequest& request, std::uint32_t rate, std::int64_t holdMs,
                                      PointBatch& out, bool verbose) {
    State& s = *state_;
    s.promote();
    const std::uint64_t needMax = request.needMax;
    if (needMax == 0) return;

    if (!s.transition.empty()) {
        s.drain(out, needMax);
        if (out.size() >= needMax) return;
    }
    const std::int64_t now = request.estimatedFirstPointTime != 0 ? request.estimatedFirstPointTime : platform::nowNs();
    if (s.servedBeforePlay(request, now, out, verbose)) return;
    s.playPoints(request, rate, holdMs, now, out);
}

bool FrameScheduler::State::servedBeforePlay(const PointFillRequest& request, std::int64_t now, PointBatch& out,
                                             bool verbose) {
    const std::uint64_t needMax = request.needMax;
    const std::uint64_t needMin = request.needMin;
    if (playFrames.empty()) {
        if (verbose) log::logInfoJoined("[FrameScheduler] fillPoints: queue empty, blanking", needMin, "pts");
        // Blanks come on top of travel points already drained: with a minimum of 100, a maximum of
        // 150 and 80 travel points, 70 blanks follow.
        appendBlanks(out, needMin, needMax);
        return true;
    }
    if (const std::uint64_t skipped = skipStale(now, out.points()); skipped > 0) {
        if (verbose) log::logInfoJoined("[FrameScheduler] fillPoints: skipped", skipped, "stale frames");
        drain(out, needMax);
        if (out.size() >= needMax) return true;
    }
    const LaserFrame& front = *playFrames.front();
    if (front.playCount == 0 && front.dueTime != 0 && now < front.dueTime) {
        if (verbose) {
            log::logInfoJoined("[FrameScheduler] fillPoints: frame not due, blanking", needMin, "pts", "frameDueInMs",
                               static_cast<double>(front.dueTime - now) / 1e6, "renderLeadMs",
                               static_cast<double>(now - platform::nowNs()) / 1e6, "queueSize", playFrames.size());
        }
        appendBlanks(out, needMin, needMax);
        return true;
    }
    return false;
}

void FrameScheduler::State::playPoints(const PointFillRequest& request, std::uint32_t rate, std::int64_t holdMs,
                                       std::int64_t now, PointBatch& out) {
    const std::uint64_t needMax = request.needMax;
    const std::uint64_t needMin = request.needMin;
    for (;;) {
        LaserFrame* f = playFrames.front().get();
        if (f->playCount == 0) {
            f->firstPlayTime = platform::nowNs();
            f->playCount = 1;
        }
        const std::uint64_t take = std::min(pointsLeft(*f), needMax - out.size());
        const auto first = f->points.begin() + static_cast<std::ptrdiff_t>(f->cursor);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(take));
        f->cursor += take;
        // Past the minimum, the fill stops at a frame's end. With a minimum of 100 and a maximum
        // of 300, a frame of 120 points ends the fill at 120, one of 60 is followed by more, and
        // one of 500 is cut at 300.
        if (out.size() >= needMax || (out.size() >= needMin && finished(*f))) return;

        // The frame is done and the request still wants points.
        const LaserPoint last = f->points.back();
        bool advanced = false;
        if (playFrames.size() > 1) {
            // The next point is shown only after those already in `out`: 300 points at a rate of
            // 30000 put it 10 ms later, and the next frame's due time is compared with that
            // moment.
            const double leadMs = rate == 0 || out.empty()
                                      ? 0.0
                                      : std::max(0.0, static_cast<double>(out.size()) * 1000.0 / rate);
            const std::int64_t nextDue = playFrames[1]->dueTime;
            if (nextDue == 0 || now + static_cast<std::int64_t>(leadMs * 1e6) >= nextDue) {
                playFrames.pop_front();
                advanced = true;
            }
        }
        if (!advanced) {
            if (holdExpired(*f, holdMs)) {
                playFrames.pop_front();
                // Fills up to the minimum only, so that a frame queued soon after is not held back
                // by more blanks than needed.
                appendBlanks(out, needMin > out.size() ? needMin - out.size() : 0, std::min(needMin, needMax));
                return;
            }
            f->cursor = 0;
            ++f->playCount;
        }
        const LaserFrame& next = *playFrames.front();
        // When the frame repeats, `next` is that same frame rewound, so the path leads from its
        // last point back to its first.
        const LaserPoint& q = next.points[std::min<std::size_t>(next.cursor, next.points.size() - 1)];
        if (distance(last, q) > kTransitionDistance) {
            buildTransition(last, q, transition);
            drain(out, needMax);
            if (out.size() >= needMax) return;
        }
    }
}

}  // namespace orvane::core

/*
 * Keeps what a host submits so that a test can inspect it or wait for it. Submissions are measured
 * and stamped first, then recorded under the mutex, and waiters are notified once it is released.
 * Accessors lock the same non-recursive mutex and return copies, so no code here may call them
 * while holding it. Continuous chunks, submitted frames and replaced frames are kept apart; the
 * optional call log is what preserves the order across them.
 */
#include "test_support/vc/recording_target.hpp"

#include <algorithm>

#include "platform/clock.hpp"

namespace orvane::test {

namespace {

// Zero points means refused, with nothing queued; otherwise everything counts as queued, so 12
// points give submitted 12, accepted true and queued 12.
RecordingTarget::SubmitResult result(std::uint64_t submitted) {
    RecordingTarget::SubmitResult r;
    r.submitted = submitted;
    r.accepted = submitted != 0;
    r.queued = r.accepted ? submitted : 0;
    return r;
}

// Sums over all slices, so slices of 3, 0 and 5 points give 8, and a frame whose slices are all
// empty counts as having no points.
std::uint64_t pointsIn(const RecordingTarget::FrameSubmission& frame) {
    std::uint64_t n = 0;
    for (const auto& s : frame.slices) n += s.points.size();
    return n;
}

}  // namespace

RecordingTarget::RecordingTarget(TargetInfo info, RecordingTargetOptions options)
    : info_(std::move(info)), options_(options) {}

std::int64_t RecordingTarget::stamp() const { return options_.stampTimes ? orvane::platform::nowNs() : 0; }

void RecordingTarget::logCall(Call call) {
    if (options_.logCalls) calls_.push_back(call);
}

RecordingTarget::SubmitResult RecordingTarget::submitContinuous(PointChunk chunk) {
    const std::uint64_t n = chunk.points.size();
    // An empty chunk leaves no trace, not even in the call log, unlike an empty frame.
    if (n == 0) return result(0);
    const std::int64_t at = stamp();
    {
        std::lock_guard lock(mutex_);
        logCall(Call::Continuous);
        // The counters advance even with countOnly, so waits on points work when no chunk is kept.
        continuousPoints_ += n;
        ++continuousChunks_;
        if (!options_.countOnly) chunks_.push_back(ChunkRecord{std::move(chunk), at});
    }
    changed_.notify_all();
    return result(n);
}

// The shared path of both frame calls; `into` must be one of the lists guarded by mutex_, since it
// is touched only under that lock.
RecordingTarget::SubmitResult RecordingTarget::recordFrame(FrameSubmission frame, Call call,
                                                           std::vector<FrameRecord>& into) {
    const std::uint64_t n = pointsIn(frame);
    const std::int64_t at = n != 0 ? stamp() : 0;
    {
        std::lock_guard lock(mutex_);
        logCall(call);
        // A frame without points is logged as a call but not stored, so it does not raise
        // replaceCount().
        if (n != 0) into.push_back(FrameRecord{std::move(frame), at});
    }
    changed_.notify_all();
    return result(n);
}

RecordingTarget::SubmitResult RecordingTarget::replaceFrame(FrameSubmission frame) {
    return recordFrame(std::move(frame), Call::Replace, replaced_);
}

RecordingTarget::SubmitResult RecordingTarget::submitFrame(FrameSubmission frame) {
    return recordFrame(std::move(frame), Call::Submit, frames_);
}

void RecordingTarget::applyScannerSync(std::int64_t colourDelayNs, bool enabled) {
    {
        std::lock_guard lock(mutex_);
        logCall(Call::ScannerSync);
        syncs_.push_back({colourDelayNs, enabled});
    }
    changed_.notify_all();
}

RecordingTarget::TargetStats RecordingTarget::stats() const {
    std::lock_guard lock(mutex_);
    TargetStats s;
    s.pointsReceived = continuousPoints_;
    // Counts submitFrame frames only; replaced frames are left out.
    s.framesReceived = frames_.size();
    return s;
}

void RecordingTarget::reset() {
    {
        std::lock_guard lock(mutex_);
        logCall(Call::Reset);
        // Only the reset is counted; earlier records and counters stay readable.
        ++resets_;
    }
    changed_.notify_all();
}

std::vector<RecordingTarget::ChunkRecord> RecordingTarget::chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
}

std::vector<RecordingTarget::FrameRecord> RecordingTarget::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<RecordingTarget::FrameRecord> RecordingTarget::replacedFrames() const {
    std::lock_guard lock(mutex_);
    return replaced_;
}

std::vector<RecordingTarget::ScannerSyncCall> RecordingTarget::scannerSyncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
}

std::vector<RecordingTarget::Call> RecordingTarget::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int RecordingTarget::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

std::uint64_t RecordingTarget::continuousPoints() const {
    std::lock_guard lock(mutex_);
    return continuousPoints_;
}

std::uint64_t RecordingTarget::continuousChunks() const {
    std::lock_guard lock(mutex_);
    return continuousChunks_;
}

std::size_t RecordingTarget::replaceCount() const {
    std::lock_guard lock(mutex_);
    return replaced_.size();
}

bool RecordingTarget::waitFor(const std::function<bool(const RecordingTarget&)>& condition,
                              std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition reads through the locking accessors, so it is evaluated
    // without the mutex; the wait is woken by every change and re-polls.
    while (!condition(*this)) {
        std::unique_lock lock(mutex_);
        // Each wait lasts at most 5 ms, or less near the deadline: with 2 ms left it waits 2 ms.
        // The cap also bounds the delay when a change lands between the unlocked check and this
        // wait and its notification is missed.
        if (changed_.wait_until(lock,
                                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            // The condition's accessors take this mutex, so it must be free before the last check,
            // which catches a change that arrived right at the deadline.
            lock.unlock();
            return condition(*this);
        }
    }
    return true;
}

bool RecordingTarget::waitForContinuousPoints(std::uint64_t points, std::chrono::milliseconds timeout) const {
    return waitFor([points](const RecordingTarget& t) { return t.continuousPoints() >= points; }, timeout);
}

bool RecordingTarget::waitForReplaces(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([count](const RecordingTarget& t) { return t.replaceCount() >= count; }, timeout);
}

}  // namespace orvane::test

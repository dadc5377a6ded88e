/*
 * Stores what a host submits and lets a test wait for it from another thread. Submissions, sync
 * calls and resets are recorded under one mutex and signalled on the condition variable after it
 * is released. The accessors take the same mutex and return copies, so a test can examine a result
 * while the host goes on submitting. waitFor joins the two sides by re-evaluating a condition
 * built on those accessors.
 */
#include "test_support/orvane/recording_target.hpp"

#include <algorithm>

namespace orvane::test {

RecordingTarget::RecordingTarget(TargetInfo info, bool countOnly) : info_(std::move(info)), countOnly_(countOnly) {}

RecordingTarget::SubmitResult RecordingTarget::result(std::uint64_t submitted, bool accepted) const {
    SubmitResult r;
    r.accepted = accepted;
    r.submitted = submitted;
    r.queued = accepted ? submitted : 0;
    return r;
}

RecordingTarget::SubmitResult RecordingTarget::submitContinuous(PointChunk chunk) {
    // Counted before the move below, which may leave the chunk empty. A chunk without points is
    // still recorded and adds one to the chunk count, though it is reported as not accepted.
    const std::uint64_t n = chunk.points.size();
    {
        std::lock_guard lock(mutex_);
        continuousPoints_ += n;
        ++continuousChunks_;
        if (!countOnly_) chunks_.push_back(std::move(chunk));
    }
    changed_.notify_all();
    return result(n, n != 0);
}

RecordingTarget::SubmitResult RecordingTarget::replaceFrame(FrameSubmission frame) {
    std::uint64_t n = 0;
    for (const auto& s : frame.slices) n += s.points.size();
    {
        std::lock_guard lock(mutex_);
        replaced_.push_back(std::move(frame));
    }
    changed_.notify_all();
    return result(n, n != 0);
}

RecordingTarget::SubmitResult RecordingTarget::submitFrame(FrameSubmission frame) {
    std::uint64_t n = 0;
    for (const auto& s : frame.slices) n += s.points.size();
    {
        std::lock_guard lock(mutex_);
        // Kept apart from the replaced frames: only this list feeds framesReceived in stats().
        frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
    return result(n, n != 0);
}

void RecordingTarget::applyScannerSync(std::int64_t colourDelayNs, bool enabled) {
    {
        std::lock_guard lock(mutex_);
        syncs_.push_back({colourDelayNs, enabled});
    }
    changed_.notify_all();
}

RecordingTarget::TargetStats RecordingTarget::stats() const {
    std::lock_guard lock(mutex_);
    TargetStats s;
    s.pointsReceived = continuousPoints_;
    s.framesReceived = frames_.size();
    return s;
}

void RecordingTarget::reset() {
    {
        std::lock_guard lock(mutex_);
        // Only counts the call: recorded data and point totals stay, so they span resets.
        ++resets_;
    }
    changed_.notify_all();
}

std::vector<RecordingTarget::PointChunk> RecordingTarget::chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
}

std::vector<RecordingTarget::FrameSubmission> RecordingTarget::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<RecordingTarget::FrameSubmission> RecordingTarget::replacedFrames() const {
    std::lock_guard lock(mutex_);
    return replaced_;
}

std::vector<RecordingTarget::ScannerSyncCall> RecordingTarget::scannerSyncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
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

bool RecordingTarget::waitFor(const std::function<bool(const RecordingTarget&)>& condition,
                              std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition reads through the locking accessors, so it is evaluated
    // without the mutex; the wait is woken by every change and re-polls.
    while (!condition(*this)) {
        std::unique_lock lock(mutex_);
        // A change can land between the check above and this wait, and its signal is then missed;
        // the 5 ms cap limits the delay before the next check.
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            // The condition locks the same non-recursive mutex through the accessors, so it must
            // be free here. The last check still counts a change that arrived right at the
            // deadline.
            lock.unlock();
            return condition(*this);
        }
    }
    return true;
}

}  // namespace orvane::test

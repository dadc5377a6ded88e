/*
 * Stores what a producer submits and lets a test thread read it back or wait for it. One mutex
 * covers the records and counters, and readers get copies, so a snapshot stays valid while
 * submissions go on. The waits poll the locking getters and hold no lock themselves, which lets
 * submissions proceed between checks.
 */
#include "test_support/idn/recording_target_sink.hpp"

#include <thread>

#include "platform/clock.hpp"

namespace orvane::test {

namespace {
template <typename Pred>
bool pollUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // One last check at the deadline catches a condition met during the final sleep.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace

RecordingTargetSink::SubmitResult RecordingTargetSink::submitContinuous(PointChunk chunk) {
    std::lock_guard lock(mutex_);
    SubmitResult r;
    r.submitted = chunk.points.size();
    // An empty chunk leaves no trace, not even in calls_, and is not marked accepted.
    if (chunk.points.empty()) return r;
    r.accepted = true;
    r.queued = r.submitted;
    // The size has to be read before the chunk is moved into its record.
    continuousPoints_ += chunk.points.size();
    calls_.push_back(Call::Continuous);
    chunks_.push_back(ChunkRecord{std::move(chunk), orvane::platform::nowNs()});
    return r;
}

RecordingTargetSink::SubmitResult RecordingTargetSink::replaceFrame(FrameSubmission frame) {
    std::lock_guard lock(mutex_);
    SubmitResult r;
    for (const auto& s : frame.slices) r.submitted += s.points.size();
    // Logged before the empty check, so a frame whose slices hold no points appears in calls() but
    // not in replaceCount().
    calls_.push_back(Call::Replace);
    if (r.submitted == 0) return r;
    r.accepted = true;
    r.queued = r.submitted;
    replaced_.push_back(FrameRecord{std::move(frame), orvane::platform::nowNs()});
    return r;
}

RecordingTargetSink::SubmitResult RecordingTargetSink::submitFrame(FrameSubmission) {
    std::lock_guard lock(mutex_);
    // Only the call is noted; the frame is dropped and the caller gets a default result.
    calls_.push_back(Call::Submit);
    return {};
}

void RecordingTargetSink::reset() {
    std::lock_guard lock(mutex_);
    // Earlier records and totals stay, so counts after a reset still include what came before it.
    calls_.push_back(Call::Reset);
    ++resets_;
}

std::vector<RecordingTargetSink::ChunkRecord> RecordingTargetSink::chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
}
std::vector<RecordingTargetSink::FrameRecord> RecordingTargetSink::replacedFrames() const {
    std::lock_guard lock(mutex_);
    return replaced_;
}
std::vector<RecordingTargetSink::Call> RecordingTargetSink::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::size_t RecordingTargetSink::chunkCount() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
}
std::size_t RecordingTargetSink::replaceCount() const {
    std::lock_guard lock(mutex_);
    return replaced_.size();
}
std::size_t RecordingTargetSink::resetCount() const {
    std::lock_guard lock(mutex_);
    return resets_;
}
std::uint64_t RecordingTargetSink::continuousPoints() const {
    std::lock_guard lock(mutex_);
    return continuousPoints_;
}

bool RecordingTargetSink::waitForContinuousPoints(std::uint64_t points, std::chrono::milliseconds timeout) const {
    return pollUntil([&] { return continuousPoints() >= points; }, timeout);
}
bool RecordingTargetSink::waitForReplaces(std::size_t count, std::chrono::milliseconds timeout) const {
    return pollUntil([&] { return replaceCount() >= count; }, timeout);
}

}  // namespace orvane::test

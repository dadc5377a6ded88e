/*
 * Serves as the output target in a test: the host calls the TargetSink overrides, and the test
 * reads the results back through accessors or blocks in waitFor. Both sides may run on different
 * threads, since the mutable state sits behind one mutex.
 */
#pragma once
// A TargetSink that records every call a host makes on it, for tests; in
// count-only mode it keeps counters and drops the points (load tests).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "virtual_controller/target_sink.hpp"

namespace orvane::test {

class RecordingTarget final : public orvane_link::virtual_controller::TargetSink {
public:
    using PointChunk = orvane_link::virtual_controller::PointChunk;
    using FrameSubmission = orvane_link::virtual_controller::FrameSubmission;
    using SubmitResult = orvane_link::virtual_controller::SubmitResult;
    using TargetInfo = orvane_link::virtual_controller::TargetInfo;
    using TargetStats = orvane_link::virtual_controller::TargetStats;

    struct ScannerSyncCall {
        std::int64_t colourDelayNs = 0;
        bool enabled = false;
    };

    explicit RecordingTarget(TargetInfo info, bool countOnly = false);

    // Needs no lock because info_ is const; the reference holds for as long as the target lives.
    const TargetInfo& info() const override { return info_; }
    SubmitResult submitContinuous(PointChunk chunk) override;
    SubmitResult replaceFrame(FrameSubmission frame) override;
    SubmitResult submitFrame(FrameSubmission frame) override;
    void applyScannerSync(std::int64_t colourDelayNs, bool enabled) override;
    TargetStats stats() const override;
    void reset() override;

    // Stays empty in count-only mode, where the two continuous counters are the ones to check.
    std::vector<PointChunk> chunks() const;
    std::vector<FrameSubmission> frames() const;
    std::vector<FrameSubmission> replacedFrames() const;
    std::vector<ScannerSyncCall> scannerSyncs() const;
    int resets() const;
    std::uint64_t continuousPoints() const;
    std::uint64_t continuousChunks() const;

    // Waits (bounded, real time) until `condition` holds for this target.
    bool waitFor(const std::function<bool(const RecordingTarget&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

private:
    SubmitResult result(std::uint64_t submitted, bool accepted) const;

    const TargetInfo info_;
    // Read by submitContinuous alone; frames are stored in either mode.
    const bool countOnly_;
    // Mutable so that the const accessors can lock and the const waitFor can sleep.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<PointChunk> chunks_;
    std::vector<FrameSubmission> frames_;
    std::vector<FrameSubmission> replaced_;
    std::vector<ScannerSyncCall> syncs_;
    int resets_ = 0;
    // Kept as running totals rather than derived from chunks_, which holds nothing in count-only
    // mode.
    std::uint64_t continuousPoints_ = 0;
    std::uint64_t continuousChunks_ = 0;
};

}  // namespace orvane::test

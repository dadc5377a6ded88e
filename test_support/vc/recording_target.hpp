#pragma once
// A TargetSink that records what a host hands it, for host tests and
// benchmarks. Options add a clock-seam time to each chunk and frame, keep the
// order of calls, or count continuous points without keeping them (load runs).
// Submissions without points are refused and not kept, as a device would.
// Thread-safe: one mutex guards all records; waiters are woken on every
// change. The clock is read before the mutex is taken.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "virtual_controller/target_sink.hpp"

namespace orvane::test {

struct RecordingTargetOptions {
    bool countOnly = false;   // count continuous chunks, keep none of them
    bool stampTimes = false;  // stamp each kept chunk and frame with the clock seam's time
    bool logCalls = false;    // keep the order of calls (calls())
};

class RecordingTarget : public orvane_link::virtual_controller::TargetSink {
public:
    using PointChunk = orvane_link::virtual_controller::PointChunk;
    using FrameSubmission = orvane_link::virtual_controller::FrameSubmission;
    using SubmitResult = orvane_link::virtual_controller::SubmitResult;
    using TargetInfo = orvane_link::virtual_controller::TargetInfo;
    using TargetStats = orvane_link::virtual_controller::TargetStats;

    struct ChunkRecord {
        PointChunk chunk;
        std::int64_t atNs = 0;  // 0 unless stampTimes
    };
    struct FrameRecord {
        FrameSubmission frame;
        std::int64_t atNs = 0;  // 0 unless stampTimes
    };
    struct ScannerSyncCall {
        std::int64_t colourDelayNs = 0;
        bool enabled = false;
    };
    enum class Call { Continuous, Replace, Submit, ScannerSync, Reset };

    explicit RecordingTarget(TargetInfo info, RecordingTargetOptions options = {});

    const TargetInfo& info() const override { return info_; }
    SubmitResult submitContinuous(PointChunk chunk) override;
    SubmitResult replaceFrame(FrameSubmission frame) override;
    SubmitResult submitFrame(FrameSubmission frame) override;
    void applyScannerSync(std::int64_t colourDelayNs, bool enabled) override;
    TargetStats stats() const override;
    void reset() override;

    std::vector<ChunkRecord> chunks() const;
    std::vector<FrameRecord> frames() const;          // from submitFrame
    std::vector<FrameRecord> replacedFrames() const;  // from replaceFrame
    std::vector<ScannerSyncCall> scannerSyncs() const;
    std::vector<Call> calls() const;
    int resets() const;
    std::uint64_t continuousPoints() const;
    std::uint64_t continuousChunks() const;
    std::size_t replaceCount() const;

    // Waits (bounded, real time) until `condition` holds for this target.
    bool waitFor(const std::function<bool(const RecordingTarget&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    bool waitForContinuousPoints(std::uint64_t points, std::chrono::milliseconds timeout) const;
    bool waitForReplaces(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    std::int64_t stamp() const;
    void logCall(Call call);  // under mutex_
    SubmitResult recordFrame(FrameSubmission frame, Call call, std::vector<FrameRecord>& into);

    const TargetInfo info_;
    const RecordingTargetOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ChunkRecord> chunks_;
    std::vector<FrameRecord> frames_;
    std::vector<FrameRecord> replaced_;
    std::vector<ScannerSyncCall> syncs_;
    std::vector<Call> calls_;
    int resets_ = 0;
    std::uint64_t continuousPoints_ = 0;
    std::uint64_t continuousChunks_ = 0;
};

}  // namespace orvane::test

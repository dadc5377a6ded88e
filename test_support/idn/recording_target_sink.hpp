/*
 * Submissions go to three logs: accepted chunks and accepted frames with payload and arrival time,
 * and calls_ with the bare order across kinds. Point and reset totals are kept beside them, so
 * tests can wait on counts without copying the logs. applyScannerSync and stats are inert and
 * leave no entry.
 */
#pragma once
// A TargetSink that records every call, for host tests. Thread-safe; times
// are read from the clock seam.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "virtual_controller/target_sink.hpp"

namespace orvane::test {

class RecordingTargetSink : public orvane_link::virtual_controller::TargetSink {
public:
    using PointChunk = orvane_link::virtual_controller::PointChunk;
    using FrameSubmission = orvane_link::virtual_controller::FrameSubmission;
    using SubmitResult = orvane_link::virtual_controller::SubmitResult;
    using TargetInfo = orvane_link::virtual_controller::TargetInfo;
    using TargetStats = orvane_link::virtual_controller::TargetStats;

    struct ChunkRecord {
        PointChunk chunk;
        std::int64_t atNs;
    };
    struct FrameRecord {
        FrameSubmission frame;
        std::int64_t atNs;
    };
    enum class Call { Continuous, Replace, Submit, Reset };

    explicit RecordingTargetSink(TargetInfo info) : info_(std::move(info)) {}

    // Returned by reference without the lock, which relies on info_ staying unchanged after
    // construction.
    const TargetInfo& info() const override { return info_; }
    SubmitResult submitContinuous(PointChunk chunk) override;
    SubmitResult replaceFrame(FrameSubmission frame) override;
    SubmitResult submitFrame(FrameSubmission frame) override;
    void applyScannerSync(std::int64_t, bool) override {}
    TargetStats stats() const override { return {}; }
    void reset() override;

    std::vector<ChunkRecord> chunks() const;
    std::vector<FrameRecord> replacedFrames() const;
    std::vector<Call> calls() const;
    std::size_t chunkCount() const;
    std::size_t replaceCount() const;
    std::size_t resetCount() const;
    std::uint64_t continuousPoints() const;

    // Bounded waits on the recorded calls (real time).
    bool waitForContinuousPoints(std::uint64_t points, std::chrono::milliseconds timeout) const;
    // Counts frames that held points, so an empty replaceFrame call does not end the wait. The
    // count runs from construction, not from the last reset.
    bool waitForReplaces(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    TargetInfo info_;
    // Mutable so that the const getters can lock it. It is not recursive, so a method holding it
    // must not call a locking one.
    mutable std::mutex mutex_;
    std::vector<ChunkRecord> chunks_;
    std::vector<FrameRecord> replaced_;
    std::vector<Call> calls_;
    std::uint64_t continuousPoints_ = 0;
    std::size_t resets_ = 0;
};

}  // namespace orvane::test

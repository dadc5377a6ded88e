#pragma once
// The contract between the link runtime and the virtual controller hosts: one
// TargetSink per linked controller, fed by a host's threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/laser_point.hpp"

namespace orvane_link::virtual_controller {

struct TargetInfo {
    std::string id;
    std::string name;
    std::string controllerType;
    std::uint32_t maxPointRate = 0;
};

struct PointChunk {
    std::vector<orvane::core::LaserPoint> points;
    std::uint32_t durationUs = 0;
    std::optional<std::uint32_t> pointRate;
};

struct FrameSubmission {
    std::vector<PointChunk> slices;
    std::optional<std::uint32_t> pointRate;
    std::optional<std::uint64_t> targetTime;  // steady ns
    bool clearPrefetch = false;
    // Played again, whole, for as long as no newer frame arrives (replaceFrame).
    bool repeat = false;
};

struct TargetStats {
    std::uint64_t queuedPoints = 0;
    std::uint64_t queueCapacity = 0;
    std::uint64_t prefetchPoints = 0;
    std::uint64_t transportPoints = 0;
    std::uint64_t controllerPoints = 0;
    std::uint64_t totalQueuedPoints = 0;
    std::uint64_t targetLatencyPoints = 0;
    std::uint32_t pointRate = 0;
    std::uint32_t inputPointRate = 0;
    double inputFramesPerSecond = 0.0;
    double controllerFramesPerSecond = 0.0;
    std::uint32_t latencyMs = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t framesSent = 0;
    std::uint64_t pointsReceived = 0;
    std::uint64_t pointsDropped = 0;
    std::uint64_t underruns = 0;
    std::uint64_t underrunPoints = 0;
    bool buffering = false;
};

struct SubmitResult {
    bool accepted = false;
    std::uint64_t submitted = 0;
    std::uint64_t queued = 0;
    std::uint64_t dropped = 0;
    TargetStats stats;
};

// Called concurrently from host threads, the snapshot, the link monitor and
// the controller's worker: implementations serialise internally.
class TargetSink {
public:
    virtual ~TargetSink() = default;
    virtual const TargetInfo& info() const = 0;
    virtual SubmitResult submitContinuous(PointChunk chunk) = 0;
    virtual SubmitResult replaceFrame(FrameSubmission frame) = 0;
    virtual SubmitResult submitFrame(FrameSubmission frame) = 0;
    virtual void applyScannerSync(std::int64_t colourDelayNs, bool enabled) = 0;
    virtual TargetStats stats() const = 0;
    virtual void reset() = 0;
    // The sender closed: the frame playing ends whole, no repeat follows.
    virtual void endFrameRepeats() {}
};

}  // namespace orvane_link::virtual_controller

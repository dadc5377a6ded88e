#pragma once
// LaserController: the base of every device driver. It decides where points
// come from:
//   idle          no source; requestPoints/requestFrame yield nothing
//   pointCallback the installed PointCallback; streaming devices pull batches
//                 (requestPoints), frame devices get frames cut from the
//                 stream by the FrameSegmenter (requestFrame)
//   frameQueue    whole frames from submitFrame, played by the FrameScheduler
//                 as frames or as a point stream
// Mode changes:
//   setPointCallback(callable)       any -> pointCallback (queue cleared, segmenter reset)
//   setPointCallback(empty)          pointCallback -> idle; other modes unchanged
//   submitFrame / enterFrameMode     idle|pointCallback -> frameQueue (segmenter reset, callback removed)
//   clearFrameQueue                  frameQueue -> idle; queue cleared in every mode
//
// Lock order: modeMutex, then the scheduler's mutex, the callback mutex or
// segmenterMutex. segmenterMutex is held while the segmenter calls the point
// callback, so a point callback must take none of this controller's locks
// (it must not call any LaserController operation). frameStatsMutex is a leaf.
//
// Point callbacks and their owners: whoever installs a callback may tag it
// with an owner pointer. Replacing or clearing a callback (setPointCallback,
// submitFrame, enterFrameMode, clearPointCallbackIfOwner) returns only when no
// call of the old callback is still running, so what it refers to may be
// released right after. (Exception: when called from inside that callback on
// the worker thread, the call in progress cannot be waited for.)

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "core/frame_scheduler.hpp"
#include "core/frame_segmenter.hpp"
#include "core/laser_controller_streaming.hpp"
#include "core/laser_point.hpp"

namespace orvane::core {

enum class OutputMode : int { Idle = 0, PointCallback = 1, FrameQueue = 2 };
const char* outputModeName(OutputMode mode);

struct FrameSendCounters {
    std::uint64_t framesSent = 0;
    std::uint64_t pointsSent = 0;
};

// Process-wide timing of the core, shared by every controller (both 100 ms
// until a link start sets them). Negative values store 0.
void setOutputLatencyMs(std::int64_t ms);
std::int64_t outputLatencyMs();
void setFrameHoldTimeoutMs(std::int64_t ms);
std::int64_t frameHoldTimeoutMs();

// Restores both process-wide values on destruction (for tests and for code
// that changes them temporarily).
class ScopedControllerTiming {
public:
    ScopedControllerTiming();  // keeps the current values, restores them later
    ScopedControllerTiming(std::int64_t outputLatencyMs, std::int64_t frameHoldTimeoutMs);
    ~ScopedControllerTiming();
    ScopedControllerTiming(const ScopedControllerTiming&) = delete;
    ScopedControllerTiming& operator=(const ScopedControllerTiming&) = delete;

private:
    std::int64_t savedLatency_;
    std::int64_t savedHold_;
};

class LaserController : public LaserControllerStreaming {
public:
    static constexpr std::uint64_t kMinFramePoints = 1;
    static constexpr std::uint64_t kNoCarryLimit = std::numeric_limits<std::uint64_t>::max();

    LaserController();
    ~LaserController() override;

    // --- source and mode ---
    // A callable: clears the frame queue, resets the segmenter, installs it
    // (tagged with `owner`, may be null) and enters pointCallback mode. An
    // empty one removes the callback; pointCallback mode becomes idle.
    // Returns once no call of a replaced callback is running.
    void setPointCallback(PointCallback callback, const void* owner = nullptr);
    // True when a callback is installed and was tagged with this owner.
    bool isPointCallbackOwner(const void* owner) const;
    // Atomically: when the installed callback is tagged with `owner`, removes
    // it exactly as setPointCallback with an empty callable does and returns
    // true; otherwise changes nothing and returns false.
    bool clearPointCallbackIfOwner(const void* owner);
    // Installs the callback only when the one installed is not already tagged
    // with `owner` (a null owner always installs). Returns true when it
    // installed.
    bool installPointCallbackIfNotOwner(PointCallback callback, const void* owner);

    void enterFrameMode();
    // Queues a whole frame (scrubbed; due now + output latency when it has no
    // due time), entering frameQueue mode. False for a frame without points
    // or when the queue has no room (the frame is dropped).
    bool submitFrame(LaserFrame&& frame);
    void clearFrameQueue();
    void resetPointSegmentation();
    std::uint64_t queuedFrameCount() const;
    OutputMode outputMode() const;

    // --- requests (worker thread) ---
    bool requestPoints(const PointFillRequest& request);
    bool requestFrame(const FrameRequest& request, LaserFrame& out);

    // --- accounting for frame-based devices ---
    void recordFrameSent(std::uint64_t points, std::int64_t startTime, std::uint32_t rate,
                         std::uint64_t maxCarried = kNoCarryLimit);
    // Earliest start of the next frame: max(now + lead, end of the recorded backlog).
    std::int64_t nextFrameStartTime(std::int64_t now, std::int64_t leadNs) const;
    void resetFrameAccounting();
    FrameSendCounters frameSendCounters() const;
    DownstreamStatus downstreamStatus();
    std::optional<BufferStatus> estimateBufferFill() override;

    // --- process-wide timing (same values as the free functions) ---
    static void setOutputLatencyMs(std::int64_t ms) { core::setOutputLatencyMs(ms); }
    static std::int64_t outputLatencyMs() { return core::outputLatencyMs(); }
    static void setFrameHoldTimeoutMs(std::int64_t ms) { core::setFrameHoldTimeoutMs(ms); }
    static std::int64_t frameHoldTimeoutMs() { return core::frameHoldTimeoutMs(); }

protected:
    // Resets the segmenter (if any) and its downstream target.
    void resetSegmenter();

private:
    // Before a request, the one place the away rule is judged, at the
    // latency the unit is fed at: when the unit was away, drops what was
    // queued for it before (replaced frames, frames cut ahead from the
    // stream) and returns true; the point source hears it in the request.
    bool dropWhatWentStale(OutputMode mode);
    // Points the frame queue accepts, from the last frame size and the latency.
    std::uint64_t frameCapacityLocked() const;
    void removeCallbackLocked();
    void enterFrameModeLocked();

    mutable std::mutex modeMutex_;
    mutable std::mutex segmenterMutex_;
    std::unique_ptr<FrameScheduler> scheduler_;
    std::unique_ptr<FrameSegmenter> segmenter_;
    OutputMode mode_ = OutputMode::Idle;

    mutable std::mutex frameStatsMutex_;
    std::uint64_t sentBacklogPoints_ = 0;
    std::int64_t sentBacklogTime_ = 0;
    std::uint32_t sentBacklogRate_ = 0;
    bool sentBacklogValid_ = false;
    std::atomic<std::uint64_t> framesSent_{0};
    std::atomic<std::uint64_t> pointsSent_{0};
    std::atomic<std::uint64_t> segmenterTarget_{0};
};

}  // namespace orvane::core

#pragma once
// FrameSegmenter: cuts the continuous point stream of a PointCallback into
// frames for frame-based devices. It prefers a natural cut (a dark point back
// near the frame's start, or a dark passage through the figure's first lit
// position) and falls back to the target length. It keeps two frames ready and
// pulls ahead to cover the downstream buffer target.
// No lock of its own: the controller calls it under its segmenter mutex, and
// the callback runs with that mutex held.

#include <cstdint>
#include <deque>
#include <vector>

#include "core/laser_point.hpp"

namespace orvane::core {

class FrameSegmenter {
public:
    void setTargetFrameLength(std::uint64_t n);
    void setMaxFrameLength(std::uint64_t n);
    void setBufferTarget(std::uint64_t n) { bufferTarget_ = n; }
    void setDeviceFill(std::uint64_t n) { deviceFill_ = n; }

    // Points pulled and not yet handed out.
    std::uint64_t backlogPoints() const { return buffer_.size() + readyPoints_; }
    void reset();

    // Pulls as needed and moves the oldest ready frame into `out` (reset
    // first). Only estimatedFirstPointTime, streamPosition and unitReturned
    // (passed to the first pull alone) of the request are used. False when
    // the callback is empty or nothing could be cut.
    bool nextFrame(const PointCallback& callback, const PointFillRequest& request, LaserFrame& out);

    // Inspection, for statistics and tests.
    std::uint64_t targetFrameLength() const { return targetFrameLength_; }
    std::uint64_t maxFrameLength() const { return maxFrameLength_; }
    std::uint64_t fallbackCuts() const { return fallbackCuts_; }
    std::uint64_t pulledTotal() const { return pulledTotal_; }
    std::uint64_t readyFrameCount() const { return readyFrames_.size(); }
    std::uint64_t bufferedPoints() const { return buffer_.size(); }

    // Natural cut in the current buffer against the current anchor: the point
    // count of the frame, or 0 for none. Exposed for tests.
    std::uint64_t findCut() const;

    static bool isDark(const LaserPoint& p) { return p.r + p.g + p.b < 0.01f; }

private:
    void fillReady(std::size_t wanted, const PointCallback& callback, const PointFillRequest& request);
    void pull(std::uint64_t n, const PointCallback& callback, const PointFillRequest& request);
    LaserFrame cutOneFrame();

    std::vector<LaserPoint> buffer_;
    std::vector<FillRun> bufferFill_;  // the source's fill in buffer_, in order
    std::deque<LaserFrame> readyFrames_;
    std::uint64_t readyPoints_ = 0;
    float anchorX_ = 0.0f;
    float anchorY_ = 0.0f;
    bool anchorSet_ = false;
    std::uint64_t targetFrameLength_ = 300;
    std::uint64_t maxFrameLength_ = 4095;
    std::uint64_t bufferTarget_ = 0;
    std::uint64_t deviceFill_ = 0;
    std::uint64_t fallbackCuts_ = 0;
    std::uint64_t pulledTotal_ = 0;
};

}  // namespace orvane::core

#include "core/frame_segmenter.hpp"

namespace orvane::core {

void FrameSegmenter::setTargetFrameLength(std::uint64_t n) { targetFrameLength_ = n == 0 ? 1 : n; }
void FrameSegmenter::setMaxFrameLength(std::uint64_t n) { maxFrameLength_ = n == 0 ? 1 : n; }
void FrameSegmenter::reset() {}
bool FrameSegmenter::nextFrame(const PointCallback&, const PointFillRequest&, LaserFrame& out) {
    out = LaserFrame{};
    return false;
}
std::uint64_t FrameSegmenter::findCut() const { return 0; }
void FrameSegmenter::fillReady(std::size_t, const PointCallback&, const PointFillRequest&) {}
void FrameSegmenter::pull(std::uint64_t, const PointCallback&, const PointFillRequest&) {}
std::vector<LaserPoint> FrameSegmenter::cutOneFrame() { return {}; }

}  // namespace orvane::core

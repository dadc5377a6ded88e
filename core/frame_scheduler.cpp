#include "core/frame_scheduler.hpp"

namespace orvane::core {

struct FrameScheduler::State {
    std::deque<std::unique_ptr<LaserFrame>> pendingFrames;
    std::deque<std::unique_ptr<LaserFrame>> playFrames;
    std::vector<LaserPoint> transition;
    std::uint64_t lastFrameSize = 1;
};

FrameScheduler::FrameScheduler() : state_(std::make_unique<State>()) {}
FrameScheduler::~FrameScheduler() = default;

bool FrameScheduler::enqueueFrame(LaserFrame&&) { return false; }
bool FrameScheduler::hasRoom(std::uint64_t, std::uint64_t) const { return true; }
std::uint64_t FrameScheduler::backlogPoints(std::uint64_t) const { return 0; }
std::uint64_t FrameScheduler::queuedFrameCount() const { return 0; }
std::uint64_t FrameScheduler::lastFrameSize() const { return 1; }
void FrameScheduler::clear() {}
void FrameScheduler::fillFrame(const FrameRequest&, std::int64_t, LaserFrame& out, bool) { out = LaserFrame{}; }
void FrameScheduler::fillPoints(const PointFillRequest&, std::uint32_t, std::int64_t, std::vector<LaserPoint>&, bool) {}
void FrameScheduler::buildTransition(const LaserPoint&, const LaserPoint&, std::vector<LaserPoint>& out) { out.clear(); }

}  // namespace orvane::core

#include "apps/gui/frame_pacing.hpp"

#include <functional>
#include <string>

namespace orvane::gui {

FramePacer::Plan FramePacer::afterFrame(TimePoint frameStart, TimePoint now, bool changed, bool animating) {
    if (changed) settle_ = kSettleFrames;
    Plan plan;
    if (settle_ > 0) {
        --settle_;
        const TimePoint earliestNext = frameStart + kMinFrameInterval;
        if (now < earliestNext) plan.sleep = earliestNext - now;
    } else if (animating) {
        // The next animation frame is due an interval after this one began;
        // input before then ends the wait and draws at once.
        const TimePoint due = frameStart + kAnimationInterval;
        if (now < due) plan.waitForEvents = due - now;
    } else {
        const TimePoint earliestNext = frameStart + kMinFrameInterval;
        if (now < earliestNext) plan.sleep = earliestNext - now;
        plan.waitForEvents = kIdleWait;
    }
    return plan;
}

void FramePacer::afterWait(Duration waited, Duration timeout) {
    // A wait cut short by a millisecond or more was ended by an event.
    if (waited + std::chrono::milliseconds(1) < timeout) settle_ = kSettleFrames;
}

namespace {

class Digest {
public:
    Digest& operator<<(const std::string& s) { return mix(std::hash<std::string>{}(s)); }
    Digest& operator<<(std::uint64_t v) { return mix(std::hash<std::uint64_t>{}(v)); }
    std::size_t value() const { return h_; }

private:
    Digest& mix(std::size_t v) {
        h_ ^= v + 0x9e3779b97f4a7c15ULL + (h_ << 6) + (h_ >> 2);
        return *this;
    }
    std::size_t h_ = 0;
};

}  // namespace

std::size_t shownSnapshotDigest(const orvane_link::LinkSnapshot& s) {
    Digest d;
    d << static_cast<std::uint64_t>(s.state) << s.statusText << s.lastError << s.hostId
      << static_cast<std::uint64_t>(s.hasScanResults) << s.activeLinkCount << s.controllers.size();
    for (const auto& c : s.controllers) {
        d << c.id << c.name << c.controllerType << c.typeId << c.reason << static_cast<std::uint64_t>(c.linkable);
    }
    d << s.links.size();
    for (const auto& l : s.links) {
        d << l.id << l.controllerType << l.hostId << l.hostName << l.endpointName << l.address << l.hostAddress
          << static_cast<std::uint64_t>(l.port) << static_cast<std::uint64_t>(l.unitConnected)
          << static_cast<std::uint64_t>(l.unitReceiving) << static_cast<std::uint64_t>(l.unitStalled);
    }
    // The log keeps a bounded number of lines: its size stops growing, its last line does not.
    d << s.logLines.size() << (s.logLines.empty() ? std::string() : s.logLines.back());
    return d.value();
}

}  // namespace orvane::gui

#pragma once
// How the frame loop paces itself: at most about 60 frames a second whatever
// presentation does (Xvfb, remote X and some drivers never wait for a
// refresh); while only a wire's traffic moves about 10 (each frame is the
// whole window, costly under a software renderer, for a dashed line); and
// while nothing changes no frames at all, only a wait for input that ends
// after a quarter second so the link state and logs still refresh.

#include <chrono>
#include <cstddef>

#include "link/link_runtime.hpp"

namespace orvane::gui {

class FramePacer {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr Duration kMinFrameInterval = std::chrono::microseconds(16'667);
    static constexpr Duration kIdleWait = std::chrono::milliseconds(250);
    // Frame interval while an animation is all that moves.
    static constexpr Duration kAnimationInterval = std::chrono::milliseconds(100);
    // Frames still drawn after the last change: ImGui settles hover, popups
    // and new windows' sizes over a few frames.
    static constexpr int kSettleFrames = 4;

    struct Plan {
        Duration sleep{0};          // before anything else: the frame-rate cap
        Duration waitForEvents{0};  // then, when not zero, wait for input at most this long
    };

    // After the frame that began at `frameStart`, now `now`; `changed`: the
    // frame showed a change or work in progress; `animating`: it drew
    // something that moves by itself.
    Plan afterFrame(TimePoint frameStart, TimePoint now, bool changed, bool animating = false);
    // A wait for events given `timeout` took `waited`: an early end means
    // input arrived, which the next frames must show.
    void afterWait(Duration waited, Duration timeout);

private:
    int settle_ = kSettleFrames;
};

// A digest of what the windows show of a snapshot (not its counters, which
// move while nothing visible does), to tell a new snapshot from the last.
std::size_t shownSnapshotDigest(const orvane_link::LinkSnapshot& snapshot);

}  // namespace orvane::gui

#pragma once
// The GUI program's entry: creates the window, runs the frame loop until the
// window closes, and stops the link in order on the way out.

#include <cstddef>

#include "apps/gui/frame_pacing.hpp"

namespace orvane::gui {

struct GuiState;

// 0 after a normal exit, 1 when the window could not be created.
int runGuiApplication();

// One turn of the frame loop: a frame, then the pause its pacing asks for.
// False once the window is to close (no frame drawn). `shownDigest` carries
// what the last frame showed of the link to the next turn.
bool runFrame(GuiState& gui, FramePacer& pacer, std::size_t& shownDigest);

// Whether the frame just drawn showed a change or work in progress: a task or
// pending step, an active widget, or a new snapshot. A moving wire is not a
// change: it is paced on its own (FramePacer).
bool frameChanged(const GuiState& gui, std::size_t& shownDigest);

}  // namespace orvane::gui

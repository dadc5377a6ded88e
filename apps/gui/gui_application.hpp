#pragma once
// The GUI program's entry: creates the window, runs the frame loop until the
// window closes, and stops the link in order on the way out.

namespace orvane::gui {

// 0 after a normal exit, 1 when the window could not be created.
int runGuiApplication();

}  // namespace orvane::gui

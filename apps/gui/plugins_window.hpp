#pragma once
// The Plugins window. Main thread only.

namespace orvane::gui {

// Called in every frame; draws nothing while `open` is false.
void showPluginsWindow(bool& open, bool focusRequest);

}  // namespace orvane::gui

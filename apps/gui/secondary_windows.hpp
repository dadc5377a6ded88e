#pragma once
// The GUI's secondary windows: Settings, Link Logs and Plugins. Main thread only.

namespace orvane::gui {

struct GuiState;

void drawSettingsWindow(GuiState& gui);
void drawLinkLogsWindow(GuiState& gui);
// Called in every frame; draws nothing while `open` is false.
void showPluginsWindow(bool& open, bool focusRequest);

}  // namespace orvane::gui

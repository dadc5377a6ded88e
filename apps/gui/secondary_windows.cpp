/*
 * Draws nothing: each function clears its window's open flag, so the window closes at once.
 */
#include "apps/gui/secondary_windows.hpp"

#include "apps/gui/gui_state.hpp"

namespace orvane::gui {

void drawSettingsWindow(GuiState& gui) { gui.settingsOpen = false; }

void drawLinkLogsWindow(GuiState& gui) { gui.logsOpen = false; }

void showPluginsWindow(bool& open, bool) { open = false; }

}  // namespace orvane::gui

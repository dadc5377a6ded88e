#pragma once
// The Settings window (default host, other windows, controller families and
// driver choices, plugin controller settings) and the Link Logs window. Like
// the overview they change only GuiState, files and flags. Main thread only.

#include <string>

namespace orvane::gui {

struct AppWindow;
struct GuiState;

void drawSettingsWindow(GuiState& gui);
void drawLinkLogsWindow(GuiState& gui);
void drawSectionHeading(AppWindow& window, const std::string& title);
// What went wrong with the state files (stateFileNotices), one red wrapped
// line each, then the good news (stateFileSavedNotices: the data folder taken
// over, files saved after all) in green; nothing when there is neither.
void drawStateFileNotices();

}  // namespace orvane::gui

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
// The state files the operator must know about (stateFileNotices), one red
// wrapped line each, then those saved after all (stateFileSavedNotices) in
// green; nothing when all is well.
void drawStateFileNotices();

}  // namespace orvane::gui

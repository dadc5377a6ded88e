#pragma once
// What the GUI asks of the plugin system: driver choices and the settings of
// plugin controllers. Main thread only.

#include <string>

namespace orvane::gui {

struct GuiState;

// Stores the registration chosen for a family; false with `error` when the
// store refuses (for example an invalid state file).
bool storeControllerDriver(const std::string& family, const std::string& typeId, std::string& error);

// The Settings window's "Plugin Controller Settings": one tree node per
// discovered controller whose plugin has settings.
void drawPluginControllerSettings(GuiState& gui);

}  // namespace orvane::gui

#pragma once
// What the GUI asks of the plugin system: driver choices, the settings of
// plugin controllers, and the plugin store's install and folder. Main thread
// only; the store's own locks are taken inside the calls.

#include <string>

namespace orvane::gui {

struct GuiState;

// Stores the registration chosen for a family; false with `error` when the
// store refuses (for example an invalid state file).
bool storeControllerDriver(const std::string& family, const std::string& typeId, std::string& error);

// The Settings window's "Plugin Controller Settings": one tree node per
// discovered controller whose plugin has settings.
void drawPluginControllerSettings(GuiState& gui);

// The outcome of a store operation, as the plugin panel shows it.
struct StoreOutcome {
    bool ok = false;
    std::string message;
    bool restartRequired = false;
};

StoreOutcome installPluginFromPath(const std::string& packagePath);

// The folder of the user's plugins, as text.
std::string userPluginDirectoryText();

// The open-file dialog's pattern for plugin packages ("*." and the extension).
std::string pluginPackagePattern();

}  // namespace orvane::gui

#pragma once
// What the GUI asks of the plugin system: driver choices, the settings of
// plugin controllers, and the plugin store's install and folder. Main thread
// only; the store's own locks are taken inside the calls.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugin/plugin_list.hpp"
#include "plugin/setting_definitions.hpp"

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
StoreOutcome removePlugin(const std::string& pluginId);

// The Plugins window's rows.
std::vector<orvane::plugin::PluginListEntry> listPluginRows();

// The settings of a loaded plugin and of one plugin controller, with their
// current values; empty while no plugin is loaded in this process.
std::vector<orvane::plugin::SettingView> listPluginSettingViews(const std::string& pluginId);
using PluginSettingsLister = std::function<std::vector<orvane::plugin::SettingView>(const std::string& pluginId)>;
// Tests give plugins settings; an empty function restores the plugin system.
void setPluginSettingsListerForTesting(PluginSettingsLister lister);
std::vector<orvane::plugin::SettingView> listControllerSettingViews(const std::string& registrationId,
                                                                    const std::string& controllerId);

using ControllerSettingsLister = std::function<std::vector<orvane::plugin::SettingView>(
    const std::string& registrationId, const std::string& controllerId)>;
// Tests give plugin controllers settings; an empty function restores the plugin system.
void setControllerSettingsListerForTesting(ControllerSettingsLister lister);

struct SettingOutcome {
    bool ok = false;
    std::string message;
    // The plugin's setter is still running: takeLateSettingOutcome has the
    // outcome once it returns.
    bool running = false;
};

// Validates, applies and stores one value (a controller setting when
// `controllerId` is not empty, else a plugin setting).
SettingOutcome sendSettingValue(const std::string& pluginId, const std::string& controllerId, const std::string& key,
                                const std::string& value);
using SettingSender = std::function<SettingOutcome(const std::string& pluginId, const std::string& controllerId,
                                                   const std::string& key, const std::string& value)>;
// Tests see what the editor sends; an empty function restores the plugin system.
void setSettingSenderForTesting(SettingSender sender);
// The outcome of a change sent while its setter was still running, once it
// returned (taken once; none before).
std::optional<SettingOutcome> takeLateSettingOutcome(const std::string& pluginId, const std::string& controllerId,
                                                     const std::string& key);

// The folder of the user's plugins, as text.
std::string userPluginDirectoryText();

// The open-file dialog's pattern for plugin packages ("*." and the extension).
std::string pluginPackagePattern();

}  // namespace orvane::gui

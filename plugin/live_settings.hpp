#pragma once
// Stored settings pushed into running plugins: the plugin settings when a
// backend starts, the controller settings on every connection, and the GUI's
// list and change operations, which reach the live plugin or controller first
// and save second. The live registry finds the loaded plugin and the running
// plugin controller a value belongs to; its entries are weak and never removed.
//
// Threads: the GUI thread (list), a GUI task (set), whichever thread starts
// backends and controllers (apply), each controller's worker (apply after a
// reconnect), the loader (register). A list never calls into the plugin: it
// draws from the definitions read at registration and again by each apply
// and change, since a plugin's call may never return. Lock order: the loaded plugin's mutex, then the
// controller's recursive mutex, then the settings store's mutex and the store
// lock; the live registry's own mutex is held only inside its operations and
// nothing is locked under it. A change only tries the plugin's and the
// controller's locks: one held by a plugin call refuses or defers it.
//
// A change runs on a thread of its own that takes the plugin's mutex itself
// and keeps it until the plugin's setter (and the save and refresh_backend
// after it) are done, so a setter the caller stops waiting for still keeps
// every other call of the plugin out until it returns. Its outcome then is
// kept for takeLateSettingResult: the value is saved only when the setter
// accepted it, and that result says "applied after N s".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/loaded_plugin.hpp"
#include "plugin/plugin_controller.hpp"
#include "plugin/setting_definitions.hpp"
#include "plugin/settings_file.hpp"

namespace orvane::plugin {

struct SettingResult {
    bool ok = false;
    std::string message;
    // The plugin's setter did not return within kPluginSettingCallMs: nothing
    // is applied or saved yet, and takeLateSettingResult has the outcome once
    // it returns.
    bool running = false;
};

// The message of a controller setting saved while the controller was inside a
// plugin call: the controller gets it once that call returns, and a refusal
// then is logged and recorded as a plugin event.
inline constexpr std::string_view kSettingAppliedLater =
    "Setting saved; the controller gets it when its current call returns";

// Refusals of a change while a call of the plugin holds its mutex: nothing
// here waits for a plugin call; the stored value is left as it was.
inline constexpr std::string_view kSettingRefusedDiscovering =
    "Plugin is inside its discover, which has not returned; the setting was not changed";
inline constexpr std::string_view kSettingRefusedStuck =
    "Plugin is inside a call that did not return; the setting was not changed";
inline constexpr std::string_view kSettingRefusedBusy =
    "Plugin is busy in another call; the setting was not changed, try again";

void registerLivePlugin(const std::shared_ptr<LoadedPlugin>& plugin);
void registerLiveController(const std::string& pluginId, const std::string& controllerId,
                            const std::shared_ptr<PluginController>& controller);
std::shared_ptr<LoadedPlugin> findLivePlugin(const std::string& pluginId);
std::shared_ptr<PluginController> findLiveController(const std::string& pluginId, const std::string& controllerId);

// Called with the plugin's mutex held, right after create_backend.
bool applyPluginSettings(const std::shared_ptr<LoadedPlugin>& plugin, std::string& error);
// The same for a backend not yet written to the plugin (a start in progress).
bool applyPluginSettings(const std::shared_ptr<LoadedPlugin>& plugin, void* backend, std::string& error);
// How long a setting change waits for the plugin's calls.
inline constexpr std::int64_t kPluginSettingCallMs = 2000;
// Called after every connect_controller, before the controller streams.
bool applyControllerSettings(PluginController& controller, std::string& error);

std::vector<SettingView> listSettings(const std::shared_ptr<LoadedPlugin>& plugin, SettingScope scope,
                                      const std::string& controllerId);
std::vector<SettingView> listControllerSettings(const std::string& pluginId, const std::string& controllerId);
std::vector<SettingView> listPluginSettings(const std::string& pluginId);

SettingResult setControllerSetting(const std::string& pluginId, const std::string& controllerId, const std::string& key,
                                   const std::string& value);
SettingResult setPluginSetting(const std::string& pluginId, const std::string& key, const std::string& value);

// The outcome of a change that was still running when its caller stopped
// waiting (SettingResult::running), once the setter returned; taken once.
// None while it runs. One such change per plugin at most: the plugin is not
// called while it runs.
std::optional<SettingResult> takeLateSettingResult(const std::string& pluginId, const std::string& controllerId,
                                                   const std::string& key);
// What the caller is told of a change still running after its wait.
std::string settingStillRunningMessage(const char* slot);

}  // namespace orvane::plugin

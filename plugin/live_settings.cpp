#include "plugin/live_settings.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/log.hpp"
#include "platform/clock.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "plugin/plugin_status.hpp"

namespace orvane::plugin {

namespace {

// The definitions of one scope as last read from the plugin, or the message
// of that read's fault.
struct ScopeDefinitions {
    std::vector<SettingDefinition> definitions;
    std::string error;
};

// What the lists draw from: read when the plugin is registered and again by
// every apply and change (threads of their own), never by a list, so the GUI
// thread never calls into a plugin whose call may not return.
struct CachedDefinitions {
    std::weak_ptr<LoadedPlugin> owner;
    ScopeDefinitions scopes[2];
};

struct LivePluginRegistry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<LoadedPlugin>> plugins;
    std::unordered_map<SettingKey, std::weak_ptr<PluginController>, SettingKeyHash> controllers;
    std::map<std::string, CachedDefinitions> definitions;  // by plugin id, for the live plugin
};

LivePluginRegistry& livePluginRegistry() {
    static auto* registry = new LivePluginRegistry;  // never destroyed: calls left behind may end after main
    return *registry;
}

std::string rejected(const std::string& key, std::int32_t status) {
    return "Setting " + key + " was rejected: " + std::string(pluginStatusText(status));
}

SettingResult failure(std::string message) { return {false, std::move(message)}; }

// Refuses a change at once while another call of the plugin runs: the GUI
// never waits for a plugin call that may not return. The refusal names the
// call the plugin is in: a discover inside it (left behind or not), else any
// call left behind; a discover still waiting for its turn names neither.
std::string refusalBeforeCall(const LoadedPlugin& plugin) {
    if (pluginDiscoverInside(plugin.libraryPath)) return std::string(kSettingRefusedDiscovering);
    if (pluginCallStuck(plugin.libraryPath)) return std::string(kSettingRefusedStuck);
    if (pluginDiscoverRunning(plugin.libraryPath)) return std::string(kSettingRefusedDiscovering);
    return {};
}

std::size_t scopeIndex(SettingScope scope) { return scope == SettingScope::Controller ? 1 : 0; }

// Reads the definitions through the plugin's slots and keeps them for the
// lists when `plugin` is the live plugin of its id.
std::vector<SettingDefinition> readAndRemember(const std::shared_ptr<LoadedPlugin>& plugin, SettingScope scope,
                                               std::string* error) {
    std::string readError;
    auto definitions = readSettingDefinitions(plugin->api, scope, &readError);
    {
        auto& registry = livePluginRegistry();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.definitions.find(plugin->pluginId);
        if (it != registry.definitions.end() && it->second.owner.lock() == plugin) {
            it->second.scopes[scopeIndex(scope)] = {definitions, readError};
        }
    }
    if (error != nullptr) *error = std::move(readError);
    return definitions;
}

// The definitions last read for the live plugin; none for any other.
std::optional<ScopeDefinitions> rememberedDefinitions(const std::shared_ptr<LoadedPlugin>& plugin, SettingScope scope) {
    auto& registry = livePluginRegistry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.definitions.find(plugin->pluginId);
    if (it == registry.definitions.end() || it->second.owner.lock() != plugin) return std::nullopt;
    return it->second.scopes[scopeIndex(scope)];
}

// Runs refresh_backend after a successful save; the plugin's mutex is held.
void refreshActiveBackend(LoadedPlugin& plugin) {
    if (plugin.active && plugin.api->refresh_backend != nullptr) {
        PluginSlotHere slot("refresh_backend");
        callPluginSlot("refresh_backend", plugin.api->refresh_backend, plugin.backend);
    }
}

// Changes still running when their caller stopped waiting, by plugin id
// (one at most: the plugin is not called while one runs).
struct LateChange {
    std::string controllerId;
    std::string key;
    std::optional<SettingResult> result;  // set once the setter returned
};

struct LateChanges {
    std::mutex mutex;
    std::map<std::string, LateChange> byPlugin;
};

LateChanges& lateChanges() {
    static auto* changes = new LateChanges;  // never destroyed: a change left running may end after main
    return *changes;
}

// The plugin's mutex as a change's call holds it. Kept by the call itself, it
// is released when callPluginWithin drops the call, on the call's thread
// after the call stopped counting as left behind: whoever waits for the
// mutex never gets it while the plugin still counts as stuck.
struct HeldLock {
    std::shared_ptr<LoadedPlugin> owner;  // outlives the lock on its mutex
    std::unique_lock<std::mutex> lock;
};

// How long a change's thread tries for the plugin's mutex (2 ms a try)
// before it says the plugin is busy: well inside the change's own bound.
constexpr int kBusyTries = 125;

// One change on its helper thread, shared with the caller.
struct ChangeCall {
    std::mutex mutex;
    bool finished = false;
    bool callerGone = false;  // the caller stopped waiting: the outcome goes to lateChanges()
    SettingResult result;
};

// What a late outcome says: the value applied and saved, or why not.
SettingResult lateOutcome(const SettingResult& result, std::int64_t seconds) {
    const std::string after = std::to_string(seconds) + " s";
    if (result.ok) return {true, "Setting applied after " + after};
    return {false, result.message + " (after " + after + ")"};
}

// A setting change's plugin calls on a thread of their own that holds the
// plugin's mutex across them, waited for at most kPluginSettingCallMs: a
// setter that never returns holds no task, and one that returns late was
// alone in the plugin all along.
SettingResult changeWithin(const std::shared_ptr<LoadedPlugin>& plugin, const char* slot,
                           const std::string& controllerId, const std::string& key,
                           std::function<SettingResult()> change) {
    auto call = std::make_shared<ChangeCall>();
    platform::Clock& clock = platform::steadyClock();
    const std::int64_t startedNs = clock.nowNs();
    const PluginCallOutcome outcome = callPluginWithin(
        {plugin->pluginId, plugin->libraryPath, storeOfRevision(plugin->packageDir)}, slot, controllerId,
        pluginWaitFor(kPluginSettingCallMs),
        [plugin, call, slot, controllerId, key, startedNs, held = std::make_shared<HeldLock>(HeldLock{plugin, {}}),
         change = std::move(change)] {
            SettingResult result;
            // A change that just returned lets go of the mutex on its own thread a
            // moment after its caller has the answer: a short wait, never a long one.
            held->lock = std::unique_lock(plugin->mutex, std::defer_lock);
            for (int tries = 0; tries < kBusyTries && !held->lock.try_lock(); ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!held->lock) {
                result = failure(std::string(kSettingRefusedBusy));
            } else if (pluginCallStuck(plugin->libraryPath)) {
                // Another call (or this one, when its thread came too late) was left behind.
                result = failure(std::string(kSettingRefusedStuck));
            } else {
                result = change();
            }
            bool late = false;
            {
                std::lock_guard lock(call->mutex);
                call->finished = true;
                call->result = result;
                late = call->callerGone;
            }
            if (!late) return;
            const std::int64_t seconds = (platform::steadyClock().nowNs() - startedNs) / 1'000'000'000;
            SettingResult settled = lateOutcome(result, seconds);
            const std::string line = "Plugin " + plugin->pluginId + ": " + slot + " returned after " +
                                     std::to_string(seconds) + " s; setting " + key +
                                     (controllerId.empty() ? std::string() : " of controller " + controllerId) + ": " +
                                     settled.message;
            if (settled.ok) {
                log::logInfo(line);
            } else {
                log::logError(line);
            }
            auto& changes = lateChanges();
            std::lock_guard lock(changes.mutex);
            const auto it = changes.byPlugin.find(plugin->pluginId);
            if (it != changes.byPlugin.end() && it->second.controllerId == controllerId && it->second.key == key) {
                it->second.result = std::move(settled);
            }
        });
    if (outcome == PluginCallOutcome::NotCalled) return failure(std::string(kSettingRefusedStuck));
    std::lock_guard lock(call->mutex);
    // Returned, or returned just after the wait ended: the caller has it now.
    if (call->finished) return call->result;
    call->callerGone = true;
    {
        auto& changes = lateChanges();
        std::lock_guard lateLock(changes.mutex);
        changes.byPlugin[plugin->pluginId] = LateChange{controllerId, key, std::nullopt};
    }
    SettingResult running = failure(settingStillRunningMessage(slot));
    running.running = true;
    return running;
}

}  // namespace

void registerLivePlugin(const std::shared_ptr<LoadedPlugin>& plugin) {
    if (!plugin || plugin->pluginId.empty()) return;
    {
        auto& registry = livePluginRegistry();
        std::lock_guard lock(registry.mutex);
        auto& entry = registry.plugins[plugin->pluginId];
        if (!entry.expired()) return;  // the first live plugin of an id keeps its entry
        entry = plugin;
        registry.definitions[plugin->pluginId] = CachedDefinitions{plugin, {}};
    }
    // On the loader's thread, as the load's own check of the table.
    readAndRemember(plugin, SettingScope::Plugin, nullptr);
    readAndRemember(plugin, SettingScope::Controller, nullptr);
}

void registerLiveController(const std::string& pluginId, const std::string& controllerId,
                            const std::shared_ptr<PluginController>& controller) {
    if (pluginId.empty() || controllerId.empty() || !controller) return;
    auto& registry = livePluginRegistry();
    std::lock_guard lock(registry.mutex);
    registry.controllers[SettingKey{pluginId, controllerId, {}}] = controller;
}

std::shared_ptr<LoadedPlugin> findLivePlugin(const std::string& pluginId) {
    auto& registry = livePluginRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.plugins.find(pluginId);
    return it == registry.plugins.end() ? nullptr : it->second.lock();
}

std::shared_ptr<PluginController> findLiveController(const std::string& pluginId, const std::string& controllerId) {
    auto& registry = livePluginRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.controllers.find(SettingKey{pluginId, controllerId, {}});
    return it == registry.controllers.end() ? nullptr : it->second.lock();
}

bool applyPluginSettings(const std::shared_ptr<LoadedPlugin>& plugin, std::string& error) {
    return applyPluginSettings(plugin, plugin ? plugin->backend : nullptr, error);
}

bool applyPluginSettings(const std::shared_ptr<LoadedPlugin>& plugin, void* backend, std::string& error) {
    error.clear();
    if (!plugin || plugin->api == nullptr) {
        error = "Plugin is unavailable";
        return false;
    }
    const auto definitions = readAndRemember(plugin, SettingScope::Plugin, &error);
    if (!error.empty()) return false;
    if (definitions.empty()) return true;
    const auto setter = pluginSettingSlot(plugin->api);
    if (setter == nullptr) {
        error = "Plugin settings have no setter";
        return false;
    }
    for (const auto& definition : definitions) {
        const std::string value = effectiveSettingValue(definition, {plugin->pluginId, {}, definition.key});
        PluginSlotHere slot("set_plugin_setting");
        const std::int32_t status = callPluginSlot("set_plugin_setting", setter, backend, definition.key.c_str(),
                                                   value.c_str());
        if (status != ORVANE_STATUS_OK) {
            error = rejected(definition.key, status);
            return false;
        }
    }
    return true;
}

bool applyControllerSettings(PluginController& controller, std::string& error) {
    error.clear();
    const auto plugin = findLivePlugin(controller.pluginId());
    if (!plugin || plugin->api == nullptr) {
        error = "Plugin is unavailable";
        return false;
    }
    const auto definitions = readAndRemember(plugin, SettingScope::Controller, &error);
    if (!error.empty()) return false;
    const std::string controllerId = descriptorText(controller.descriptor().id, sizeof controller.descriptor().id);
    for (const auto& definition : definitions) {
        const std::string value = effectiveSettingValue(definition, {plugin->pluginId, controllerId, definition.key});
        const std::int32_t status = controller.setControllerSetting(definition.key.c_str(), value.c_str());
        if (status != ORVANE_STATUS_OK) {
            error = rejected(definition.key, status);
            return false;
        }
    }
    return true;
}

std::vector<SettingView> listSettings(const std::shared_ptr<LoadedPlugin>& plugin, SettingScope scope,
                                      const std::string& controllerId) {
    if (!plugin || plugin->api == nullptr) return {};
    const auto remembered = rememberedDefinitions(plugin, scope);
    if (!remembered) return {};
    if (!remembered->error.empty()) {
        recordPluginEvent(plugin->libraryPath, "settings.schema", remembered->error);
        return {};
    }
    const auto& definitions = remembered->definitions;
    const std::string owner = scope == SettingScope::Controller ? controllerId : std::string();
    std::vector<SettingView> views;
    views.reserve(definitions.size());
    for (const auto& definition : definitions) {
        SettingView view;
        static_cast<SettingDefinition&>(view) = definition;
        view.value = effectiveSettingValue(definition, {plugin->pluginId, owner, definition.key});
        views.push_back(std::move(view));
    }
    return views;
}

std::vector<SettingView> listControllerSettings(const std::string& pluginId, const std::string& controllerId) {
    if (controllerId.empty()) return {};
    return listSettings(findLivePlugin(pluginId), SettingScope::Controller, controllerId);
}

std::vector<SettingView> listPluginSettings(const std::string& pluginId) {
    return listSettings(findLivePlugin(pluginId), SettingScope::Plugin, {});
}

namespace {

SettingResult changeControllerSetting(const std::shared_ptr<LoadedPlugin>& plugin, const std::string& pluginId,
                                      const std::string& controllerId, const std::string& key,
                                      const std::string& value) {
    std::string error;
    const auto definitions = readAndRemember(plugin, SettingScope::Controller, &error);
    if (!error.empty()) return failure(error);
    const SettingDefinition* definition = findSettingDefinition(definitions, key);
    if (definition == nullptr) return failure("Unknown controller setting: " + key);
    if (!checkSettingValue(*definition, value, &error)) return failure("Invalid value for " + key + ": " + error);
    const SettingKey settingKey{pluginId, controllerId, key};
    const std::string previous = effectiveSettingValue(*definition, settingKey);
    const auto controller = findLiveController(pluginId, controllerId);

    bool applied = false;
    bool deferred = false;
    if (controller) {
        // A plugin call in progress may never return: then the value waits
        // for the controller's next holder of the call lock, in order.
        const std::optional<std::int32_t> status = controller->trySetControllerSetting(key.c_str(), value.c_str());
        if (!status) {
            if (!controller->deferControllerSetting(key, value))
                return failure("Controller is busy in a plugin call with too many settings waiting");
            deferred = true;
        } else if (*status == ORVANE_STATUS_OK) {
            applied = true;
        } else if (*status != ORVANE_STATUS_DISCONNECTED) {
            return failure("Controller rejected the setting: " + std::string(pluginStatusText(*status)));
        }
    }
    if (!saveSettingValue(settingKey, value, &error)) {
        // Put the previous value back so the controller and the file agree.
        if (applied && !controller->trySetControllerSetting(key.c_str(), previous.c_str())) {
            controller->deferControllerSetting(key, previous);
        }
        if (deferred) controller->deferControllerSetting(key, previous);
        return failure(error);
    }
    refreshActiveBackend(*plugin);
    if (deferred) return {true, std::string(kSettingAppliedLater)};
    return {true, applied ? "Setting updated" : "Setting saved for the next connection"};
}

}  // namespace

SettingResult setControllerSetting(const std::string& pluginId, const std::string& controllerId, const std::string& key,
                                   const std::string& value) {
    const auto plugin = findLivePlugin(pluginId);
    if (!plugin || plugin->api == nullptr) return failure("Plugin is not loaded");
    if (controllerId.empty()) return failure("Controller ID is empty");
    if (std::string refusal = refusalBeforeCall(*plugin); !refusal.empty()) return failure(refusal);
    return changeWithin(plugin, "set_controller_setting", controllerId, key,
                        [plugin, pluginId, controllerId, key, value] {
                            return changeControllerSetting(plugin, pluginId, controllerId, key, value);
                        });
}

namespace {

SettingResult changePluginSetting(const std::shared_ptr<LoadedPlugin>& plugin, const std::string& pluginId,
                                  const std::string& key, const std::string& value) {
    std::string error;
    const auto definitions = readAndRemember(plugin, SettingScope::Plugin, &error);
    if (!error.empty()) return failure(error);
    const SettingDefinition* definition = findSettingDefinition(definitions, key);
    if (definition == nullptr) return failure("Unknown plugin setting: " + key);
    if (!checkSettingValue(*definition, value, &error)) return failure("Invalid value for " + key + ": " + error);
    const SettingKey settingKey{pluginId, {}, key};
    const std::string previous = effectiveSettingValue(*definition, settingKey);

    const auto setter = pluginSettingSlot(plugin->api);
    if (plugin->active) {
        if (setter == nullptr) return failure("Plugin setting has no setter");
        PluginSlotHere slot("set_plugin_setting");
        const std::int32_t status = callPluginSlot("set_plugin_setting", setter, plugin->backend, key.c_str(),
                                                   value.c_str());
        if (status != ORVANE_STATUS_OK) {
            return failure("Plugin rejected the setting: " + std::string(pluginStatusText(status)));
        }
    }
    if (!saveSettingValue(settingKey, value, &error)) {
        if (plugin->active) {
            PluginSlotHere slot("set_plugin_setting");
            callPluginSlot("set_plugin_setting", setter, plugin->backend, key.c_str(), previous.c_str());
        }
        return failure(error);
    }
    refreshActiveBackend(*plugin);
    return {true, "Setting updated"};
}

}  // namespace

SettingResult setPluginSetting(const std::string& pluginId, const std::string& key, const std::string& value) {
    const auto plugin = findLivePlugin(pluginId);
    if (!plugin || plugin->api == nullptr) return failure("Plugin is not loaded");
    if (std::string refusal = refusalBeforeCall(*plugin); !refusal.empty()) return failure(refusal);
    return changeWithin(plugin, "set_plugin_setting", {}, key,
                        [plugin, pluginId, key, value] { return changePluginSetting(plugin, pluginId, key, value); });
}

std::optional<SettingResult> takeLateSettingResult(const std::string& pluginId, const std::string& controllerId,
                                                   const std::string& key) {
    auto& changes = lateChanges();
    std::lock_guard lock(changes.mutex);
    const auto it = changes.byPlugin.find(pluginId);
    if (it == changes.byPlugin.end() || it->second.controllerId != controllerId || it->second.key != key ||
        !it->second.result) {
        return std::nullopt;
    }
    // Checked above, under the same lock.
    SettingResult result = std::move(*it->second.result);  // NOLINT(bugprone-unchecked-optional-access)
    changes.byPlugin.erase(it);
    return result;
}

std::string settingStillRunningMessage(const char* slot) {
    return "Plugin has not answered for " + std::to_string(kPluginSettingCallMs / 1000) +
           " s; the setting is not applied yet (" + std::string(slot) +
           " is still running: it is applied and saved only if it returns and accepts it)";
}

}  // namespace orvane::plugin

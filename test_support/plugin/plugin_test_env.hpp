#pragma once
// Test scaffolding around the process-wide plugin state: points the settings
// store at a test folder for the object's lifetime, and installs a native
// plugin library into a plugin store as a package.

#include <filesystem>
#include <string>

#include "orvane_plugin_api.h"
#include "plugin/loaded_plugin.hpp"
#include "plugin/plugin_status.hpp"
#include "plugin/settings_file.hpp"

#include <memory>
#include <optional>

namespace orvane::test {

class ScopedSettingsFile {
public:
    explicit ScopedSettingsFile(std::string path) {
        auto& store = plugin::pluginSettingsStore();
        std::lock_guard lock(store.mutex);
        previous_ = std::move(store.pathSource);
        store.pathSource = [path = std::move(path)] { return path; };
    }
    ~ScopedSettingsFile() {
        auto& store = plugin::pluginSettingsStore();
        std::lock_guard lock(store.mutex);
        store.pathSource = std::move(previous_);
    }
    ScopedSettingsFile(const ScopedSettingsFile&) = delete;
    ScopedSettingsFile& operator=(const ScopedSettingsFile&) = delete;

private:
    plugin::PluginSettingsStore::PathSource previous_;
};

// A LoadedPlugin over an in-process table, as the loader would make it.
inline std::shared_ptr<plugin::LoadedPlugin> makeLoadedPlugin(const orvane_plugin_api* api,
                                                              const std::string& libraryPath) {
    auto loaded = std::make_shared<plugin::LoadedPlugin>();
    loaded->api = api;
    loaded->pluginId = api->plugin_id;
    loaded->pluginVersion = api->plugin_version;
    loaded->controllerType = api->controller_type;
    loaded->displayName = api->display_name;
    loaded->vendor = "Example Vendor";
    loaded->packageDir = "/plugins/fake";
    loaded->libraryPath = libraryPath;
    return loaded;
}

inline std::optional<plugin::PluginStatus> pluginStatusOf(const std::string& libraryPath) {
    for (auto& status : plugin::snapshotPluginStatuses())
        if (status.path == libraryPath) return status;
    return std::nullopt;
}

}  // namespace orvane::test

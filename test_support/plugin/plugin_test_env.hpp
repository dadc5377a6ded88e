#pragma once
// Test scaffolding around the process-wide plugin state: points the settings
// store at a test folder for the object's lifetime, and installs a native
// plugin library into a plugin store as a package.

#include <filesystem>
#include <string>

#include "plugin/settings_file.hpp"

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

}  // namespace orvane::test

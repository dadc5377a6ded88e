#pragma once
// The stored values of plugin and controller settings: "settings.json" in the
// primary plugin directory, and the effective value of every setting (the
// stored text when it passes the current definition, else the default).
//
// The file holds {"schemaVersion": 1, "values": [{controllerId, key,
// pluginId, value}, ...]}. Entries are never dropped: values of keys,
// plugins and controllers that are gone survive every save. A file that
// exists but cannot be read or used is never overwritten.
//
// Threads: any. Lock order: a plugin's or a plugin controller's mutex may be
// held by callers; then the store's mutex; then, for a save, the inter-process
// ".store.lock" in the same folder. Loads take no file lock: the file is
// replaced in one rename, so a reader sees the old or the new file.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/setting_definitions.hpp"

namespace orvane::plugin {

// One setting: plugin id, controller id (empty for a plugin setting) and key.
struct SettingKey {
    std::string pluginId;
    std::string controllerId;
    std::string key;
    friend bool operator==(const SettingKey&, const SettingKey&) = default;
};

struct SettingKeyHash {
    std::size_t operator()(const SettingKey& k) const noexcept;
};

// One entry of settings.json.
struct StoredSetting {
    std::string pluginId;
    std::string controllerId;
    std::string key;
    std::string value;
    friend bool operator==(const StoredSetting&, const StoredSetting&) = default;
};

// By pluginId, then controllerId, then key, byte-wise.
bool storedSettingLess(const StoredSetting& a, const StoredSetting& b);

// The document codec, apart from files: nothing when the text is not a usable
// settings document (then nothing of it may be used or overwritten).
std::optional<std::vector<StoredSetting>> parseSettingsDocument(std::string_view text);
// The document with its entries sorted; throws nothing. Every text must be
// valid UTF-8 (see isValidUtf8).
std::string formatSettingsDocument(std::vector<StoredSetting> entries);
bool isValidUtf8(std::string_view text);

struct PluginSettingsStore {
    // Where settings.json is: settingsFilePath for the process store; tests
    // point their own stores elsewhere.
    using PathSource = std::function<std::string()>;

    PluginSettingsStore();
    explicit PluginSettingsStore(PathSource source);

    std::mutex mutex;
    PathSource pathSource;
    std::string path;                 // the file `values` was last loaded from
    bool valid = true;                // false: the file exists but cannot be used
    std::string reportedInvalidPath;  // logged once per path
    std::unordered_map<SettingKey, std::string, SettingKeyHash> values;
};

PluginSettingsStore& pluginSettingsStore();

// The primary plugin directory joined with "settings.json"; empty without one.
std::string settingsFilePath();

// (Re)loads `values` and `valid`; the caller holds the store's mutex. Without
// `force` nothing happens while the path is unchanged.
void loadSettingsFile(PluginSettingsStore& store, bool force);

std::string effectiveSettingValue(PluginSettingsStore& store, const SettingDefinition& definition,
                                  const SettingKey& key);
std::string effectiveSettingValue(const SettingDefinition& definition, const SettingKey& key);

// Stores one value and rewrites the file, under the inter-process lock and
// after reading the file again, so values saved by another process survive.
bool saveSettingValue(PluginSettingsStore& store, const SettingKey& key, const std::string& value,
                      std::string* error = nullptr);
bool saveSettingValue(const SettingKey& key, const std::string& value, std::string* error = nullptr);

// Writes `values` to `path`; the caller holds the store's mutex and the lock.
bool writeSettingsFile(PluginSettingsStore& store, std::string* error = nullptr);

}  // namespace orvane::plugin

/*
 * Keeps setting texts in memory as a map and mirrors them to one JSON file. A read loads the file
 * only when its path has changed, looks the key up under the store's mutex and checks the text
 * outside it. A save holds the mutex throughout: it takes the file lock, reloads by force, changes
 * one entry, writes the whole map back and undoes the change if the write fails. Parsing is all or
 * nothing, and a file that fails it marks the store invalid, which blocks saves but leaves reads
 * on their defaults.
 */
#include "plugin/settings_file.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/registry/controller_type_registry.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_modes.hpp"
#include "platform/file_replace.hpp"

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

// A null `error` means the caller does not want the message.
void setError(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
}

// The char8_t text makes the path constructor take the bytes as UTF-8, whatever the platform's
// narrow encoding is.
fs::path utf8Path(const std::string& text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// "schemaVersion" must read as 1: numbers truncated, booleans 0 or 1, missing 0.
bool schemaVersionIsOne(const nlohmann::json& document) {
    const auto it = document.find("schemaVersion");
    if (it == document.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    // Asked before the signed case, because is_number_integer() is also true for unsigned numbers.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
    if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // The range stands for truncation without a cast that could overflow: 1.9 reads as 1 and
        // passes, 2.0 and 0.9 do not.
        return v >= 1.0 && v < 2.0;
    }
    return false;
}

// Gives nothing unless all four members are present as strings; further members are ignored. An
// empty controllerId is accepted, since it marks a plugin setting, but it may not be left out.
std::optional<StoredSetting> readEntry(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    StoredSetting entry;
    const std::pair<const char*, std::string*> members[] = {{"pluginId", &entry.pluginId},
                                                            {"controllerId", &entry.controllerId},
                                                            {"key", &entry.key},
                                                            {"value", &entry.value}};
    for (const auto& [name, out] : members) {
        const auto it = element.find(name);
        if (it == element.end() || !it->is_string()) return std::nullopt;
        *out = it->get<std::string>();
    }
    if (entry.pluginId.empty() || entry.key.empty()) return std::nullopt;
    return entry;
}

bool createFolderOf(const fs::path& file, std::string* error) {
    // A bare file name has no parent folder, so there is nothing to create.
    if (file.parent_path().empty()) return true;
    std::error_code ec;
    if (platform::createOwnFolders(file.parent_path(), ec)) return true;
    setError(error, "Failed to create settings directory: " + ec.message());
    return false;
}

// The rows come out in the hash map's order; formatSettingsDocument does the sorting.
std::vector<StoredSetting> sortedRows(const PluginSettingsStore& store) {
    std::vector<StoredSetting> rows;
    rows.reserve(store.values.size());
    for (const auto& [k, v] : store.values) rows.push_back({k.pluginId, k.controllerId, k.key, v});
    return rows;
}

}  // namespace

std::size_t SettingKeyHash::operator()(const SettingKey& k) const noexcept {
    const std::hash<std::string> h;
    std::size_t seed = h(k.pluginId);
    for (const std::string* part : {&k.controllerId, &k.key}) {
        // Shifting the seed into each step makes the result depend on the order of the parts, so
        // the same texts in swapped fields normally hash apart. The hash is used only in memory
        // and never reaches the file.
        seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

bool storedSettingLess(const StoredSetting& a, const StoredSetting& b) {
    return std::tie(a.pluginId, a.controllerId, a.key) < std::tie(b.pluginId, b.controllerId, b.key);
}

// Decodes one character at a time: the lead byte gives the length and the first bits, each
// following byte adds six. E2 82 AC goes 0x2, 0x82, 0x20AC and passes. An empty text is valid.
bool isValidUtf8(std::string_view text) {
    std::size_t k = 0;
    const std::size_t n = text.size();
    while (k < n) {
        const auto c = static_cast<unsigned char>(text[k]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++k;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A character cut off by the end of the text is refused here, before the loop below could
        // read past it.
        if (k + len > n) return false;
        for (std::size_t j = 1; j < len; ++j) {
            const auto cc = static_cast<unsigned char>(text[k + j]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        // Indexed by length, so C0 80 decodes to 0 with length 2, falls below 0x80 and is refused.
        if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        k += len;
    }
    return true;
}

std::optional<std::vector<StoredSetting>> parseSettingsDocument(std::string_view text) {
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error comes back as a discarded value instead of a throw.
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    if (!schemaVersionIsOne(document)) return std::nullopt;
    const auto values = document.find("values");
    if (values == document.end() || !values->is_array()) return std::nullopt;
    std::vector<StoredSetting> entries;
    entries.reserve(values->size());
    for (const auto& element : *values) {
        auto entry = readEntry(element);
        // One bad entry refuses the whole document; skipping it would lose that entry at the next
        // save.
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string formatSettingsDocument(std::vector<StoredSetting> entries) {
    // Sorting gives the same values the same file text, whatever order the map yields.
    std::sort(entries.begin(), entries.end(), storedSettingLess);
    nlohmann::json values = nlohmann::json::array();
    for (auto& e : entries) {
        values.push_back({{"controllerId", std::move(e.controllerId)},
                          {"key", std::move(e.key)},
                          {"pluginId", std::move(e.pluginId)},
                          {"value", std::move(e.value)}});
    }
    const nlohmann::json document = {{"schemaVersion", 1}, {"values", std::move(values)}};
    // Invalid UTF-8 is replaced rather than thrown on; callers refuse it before.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The path function is stored, not its result, so every load and save asks again and follows a
// changed directory.
PluginSettingsStore::PluginSettingsStore() : pathSource(&settingsFilePath) {}

PluginSettingsStore::PluginSettingsStore(PathSource source) : pathSource(std::move(source)) {}

PluginSettingsStore& pluginSettingsStore() {
    static PluginSettingsStore store;
    return store;
}

std::string settingsFilePath() {
    const std::string& dir = core::primaryPluginDirectory();
    // An empty path makes loads give an empty, valid store and saves fail.
    if (dir.empty()) return {};
    const std::u8string joined = (utf8Path(dir) / "settings.json").u8string();
    return std::string(joined.begin(), joined.end());
}

void loadSettingsFile(PluginSettingsStore& store, bool force) {
    const std::string path = store.pathSource ? store.pathSource() : std::string();
    // Changes another process makes to the file stay unseen here until a forced load or a new
    // path. An invalid file is likewise not read again on every lookup.
    if (!force && path == store.path) return;
    store.path = path;
    // Cleared before reading, so values of the former path never show under the new one, even when
    // the load ends early.
    store.values.clear();
    store.valid = true;
    if (path.empty()) return;
    const platform::FileReadResult read = platform::readWholeFile(utf8Path(path));
    // Only a missing file is empty; one that cannot be read must not be
    // taken as empty, or the next save would wipe it.
    if (read.status == platform::FileReadStatus::Missing) return;
    std::optional<std::vector<StoredSetting>> entries;
    if (read.status == platform::FileReadStatus::Ok) entries = parseSettingsDocument(read.contents);
    if (!entries) {
        store.valid = false;
        // Every save reloads by force, so without this check each attempt would log the same
        // broken file again.
        if (store.reportedInvalidPath != path) {
            store.reportedInvalidPath = path;
            log::logErrorJoined("Plugin: the settings file", path,
                                read.status == platform::FileReadStatus::Ok
                                    ? std::string("is not a valid settings file")
                                    : "cannot be read: " + read.error,
                                "- every plugin setting uses its default and changes are not saved until it is "
                                "mended or removed");
        }
        return;
    }
    for (auto& e : *entries) {
        // When the file holds the same key twice, the later entry wins.
        store.values[SettingKey{std::move(e.pluginId), std::move(e.controllerId), std::move(e.key)}] = std::move(
            e.value);
    }
}

std::string effectiveSettingValue(PluginSettingsStore& store, const SettingDefinition& definition,
                                  const SettingKey& key) {
    // Copied out under the lock, because another thread may reload the map as soon as the lock is
    // released.
    std::optional<std::string> stored;
    {
        std::lock_guard lock(store.mutex);
        loadSettingsFile(store, false);
        const auto it = store.values.find(key);
        if (it != store.values.end()) stored = it->second;
    }
    // A stored text that no longer fits is passed over, not erased: with "15" stored and a maximum
    // now "10", the default is returned, and "15" counts again if the maximum is raised.
    if (stored && checkSettingValue(definition, *stored)) return *stored;
    return definition.defaultValue;
}

std::string effectiveSettingValue(const SettingDefinition& definition, const SettingKey& key) {
    return effectiveSettingValue(pluginSettingsStore(), definition, key);
}

// The value is not checked against a definition here; effectiveSettingValue does that when it is
// read.
bool saveSettingValue(PluginSettingsStore& store, const SettingKey& key, const std::string& value, std::string* error) {
    std::lock_guard guard(store.mutex);
    const std::string path = store.pathSource ? store.pathSource() : std::string();
    if (path.empty()) {
        setError(error, "Plugin settings path is unavailable");
        return false;
    }
    // The file is UTF-8 JSON: a text cut inside a character (a descriptor id
    // ends at byte 127) cannot be written and is refused rather than mangled.
    for (const std::string* text : {&key.pluginId, &key.controllerId, &key.key, &value}) {
        if (!isValidUtf8(*text)) {
            setError(error, "Plugin setting text is not valid UTF-8");
            return false;
        }
    }
    const fs::path file = utf8Path(path);
    // The lock file lives in this folder, so the folder must exist first.
    if (!createFolderOf(file, error)) return false;
    platform::FileLock lock;
    if (!lock.lock(file.parent_path() / ".store.lock")) {
        setError(error, "Failed to lock the plugin store: " + lock.error());
        return false;
    }
    // Forced, since an unchanged path would skip the read. If memory holds a and another process
    // has since added b, saving c writes a, b and c; without the reload b would be lost.
    loadSettingsFile(store, true);
    if (!store.valid) {
        setError(error, "Plugin settings.json is invalid; refusing to overwrite it");
        return false;
    }
    // Stays empty when the key was absent, which keeps that case apart from a stored empty text.
    std::optional<std::string> previous;
    if (const auto it = store.values.find(key); it != store.values.end()) previous = it->second;
    store.values[key] = value;
    // On failure the map goes back to what was just loaded. Otherwise later reads would return a
    // value that is not in the file, as unforced loads do not read it again.
    if (!writeSettingsFile(store, error)) {
        if (previous) {
            store.values[key] = *previous;
        } else {
            store.values.erase(key);
        }
        return false;
    }
    return true;
}

bool saveSettingValue(const SettingKey& key, const std::string& value, std::string* error) {
    return saveSettingValue(pluginSettingsStore(), key, value, error);
}

bool writeSettingsFile(PluginSettingsStore& store, std::string* error) {
    const fs::path file = utf8Path(store.path);
    if (!createFolderOf(file, error)) return false;
    // Writes the complete map, so `values` must be freshly loaded or entries missing from memory
    // vanish from the file.
    const platform::FileReplaceResult result = platform::replaceFileContents(file,
                                                                             formatSettingsDocument(sortedRows(store)));
    if (result.ok) return true;
    // The replacement names the step that failed.
    if (result.error.rfind("cannot create", 0) == 0) {
        setError(error, "Failed to open temporary settings file: " + result.error);
    } else if (result.error.rfind("cannot replace", 0) == 0) {
        setError(error, "Failed to replace plugin settings file: " + result.error);
    } else {
        setError(error, "Failed to write plugin settings: " + result.error);
    }
    return false;
}

}  // namespace orvane::plugin

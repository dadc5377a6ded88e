#include "core/registry/controller_drivers.hpp"

#include "core/registry/controller_type_registry.hpp"
#include "core/registry/plugin_directories.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace orvane::core {

namespace {

using StringMap = std::unordered_map<std::string, std::string>;

// Every member needs a non-empty name and a non-empty string value; the first
// member that breaks this empties the map and clears `valid`.
StringMap readStringMap(const nlohmann::json& object, bool& valid) {
    StringMap out;
    for (const auto& [name, value] : object.items()) {
        if (name.empty() || !value.is_string() || value.get_ref<const std::string&>().empty()) {
            out.clear();
            valid = false;
            return out;
        }
        out[name] = value.get<std::string>();
    }
    return out;
}

// The "controllerDrivers" map of a valid "state.json"; empty when the file is
// absent or unreadable, and when it is invalid in any way (then even a good
// "controllerDrivers" member counts for nothing).
StringMap parseDriverChoices(std::string_view text) {
    try {
        // One JSON value, then only white space.
        nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (root.is_discarded() || !root.is_object()) return {};
        // "schemaVersion" read as an integer (missing counts as 0) must be 1.
        auto version = root.find("schemaVersion");
        if (version == root.end() || !version->is_number()) return {};
        if (version->is_number_float()) {
            const double v = version->get<double>();
            if (!(v >= 1.0 && v < 2.0)) return {};
        } else if (version->is_number_unsigned()) {
            if (version->get<std::uint64_t>() != 1) return {};
        } else if (version->get<std::int64_t>() != 1) {
            return {};
        }
        auto active = root.find("activePackages");
        auto drivers = root.find("controllerDrivers");
        if (active == root.end() || !active->is_object()) return {};
        if (drivers == root.end() || !drivers->is_object()) return {};
        bool valid = true;
        readStringMap(*active, valid);
        StringMap choices = readStringMap(*drivers, valid);
        if (!valid) return {};
        return choices;
    } catch (...) {
        return {};
    }
}

StringMap readDriverChoices(const std::filesystem::path& stateFile) {
    std::ifstream in(stateFile, std::ios::binary);
    if (!in) return {};
    try {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return parseDriverChoices(text);
    } catch (...) {
        return {};
    }
}

std::filesystem::path fromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::mutex& pluginStoreMutex() {
    static std::mutex m;
    return m;
}

ControllerDriverChoices readControllerDrivers(const std::string& storeDirectory) {
    std::lock_guard lock(pluginStoreMutex());
    if (storeDirectory.empty()) return {};
    try {
        return readDriverChoices(fromUtf8(normalizePath(storeDirectory)) / "state.json");
    } catch (...) {
        return {};
    }
}

ControllerDriverChoices parseControllerDrivers(std::string_view stateText) { return parseDriverChoices(stateText); }

ControllerDriverChoices currentControllerDrivers() { return readControllerDrivers(primaryPluginDirectory()); }

}  // namespace orvane::core

#include "core/registry/store_state.hpp"

#include "platform/file_replace.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>

namespace orvane::core {

namespace {

// A state file is a few lines per plugin; anything larger is not ours.
constexpr std::size_t kMaxStateFileBytes = 16u * 1024u * 1024u;

std::filesystem::path fromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// "schemaVersion" read as an integer, a missing key counting as 0.
bool isSchemaVersionOne(const nlohmann::json& root) {
    auto version = root.find("schemaVersion");
    if (version == root.end()) return false;
    if (version->is_number_unsigned()) return version->get<std::uint64_t>() == 1;
    if (version->is_number_integer()) return version->get<std::int64_t>() == 1;
    if (version->is_number_float()) {
        const double v = version->get<double>();
        return v >= 1.0 && v < 2.0;
    }
    return false;
}

}  // namespace

std::string stateFilePath(const std::string& storeDirectory) {
    const std::u8string u8 = (fromUtf8(storeDirectory) / "state.json").u8string();
    return std::string(u8.begin(), u8.end());
}

StoreStringMap readStringMap(const nlohmann::json& object, bool& valid) {
    StoreStringMap out;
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

StoreState parseStoreState(std::string_view text, bool* valid) {
    if (valid != nullptr) *valid = false;
    try {
        // One JSON value, then only white space.
        const auto root = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (root.is_discarded() || !root.is_object() || !isSchemaVersionOne(root)) return {};
        auto active = root.find("activePackages");
        auto drivers = root.find("controllerDrivers");
        if (active == root.end() || !active->is_object() || drivers == root.end() || !drivers->is_object()) return {};
        bool ok = true;
        StoreState state;
        state.activePackages = readStringMap(*active, ok);
        state.controllerDrivers = readStringMap(*drivers, ok);
        if (!ok) return {};
        if (valid != nullptr) *valid = true;
        return state;
    } catch (...) {
        return {};
    }
}

StoreState readStoreState(const std::string& storeDirectory, bool* valid) {
    if (valid != nullptr) *valid = false;
    try {
        const auto read = platform::readWholeFile(fromUtf8(stateFilePath(storeDirectory)), kMaxStateFileBytes);
        if (read.status == platform::FileReadStatus::Missing) {
            if (valid != nullptr) *valid = true;
            return {};
        }
        // A file that exists but cannot be read is not an empty store: taking
        // it as one would let the next write drop every other entry.
        if (read.status != platform::FileReadStatus::Ok) return {};
        return parseStoreState(read.contents, valid);
    } catch (...) {
        return {};
    }
}

}  // namespace orvane::core

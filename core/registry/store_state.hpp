#pragma once
// The plugin store's "state.json": which revision of each plugin is active and
// which registration drives each controller family. The one reading rule, shared
// by the registry's driver choices and the plugin store. Only a file that does
// not exist reads as an empty, valid state; a file that exists but cannot be
// read, or does not parse, is invalid, and writers must then leave it alone.
//
// Threads: any; callers that need a consistent view hold pluginStoreMutex().

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane::core {

using StoreStringMap = std::map<std::string, std::string>;

struct StoreState {
    StoreStringMap activePackages;     // plugin id -> revision name
    StoreStringMap controllerDrivers;  // controller family -> chosen type id

    friend bool operator==(const StoreState&, const StoreState&) = default;
};

// The path of "state.json" in a store directory (UTF-8 in and out).
std::string stateFilePath(const std::string& storeDirectory);

// Every member needs a non-empty name and a non-empty string value; the first
// one that breaks this empties the map and clears `valid`.
StoreStringMap readStringMap(const nlohmann::json& object, bool& valid);

// Parses the text of a "state.json". Never throws.
StoreState parseStoreState(std::string_view text, bool* valid = nullptr);

// Reads "state.json" of `storeDirectory` (UTF-8). Missing file: empty and
// valid. Unreadable or malformed: empty and invalid. Never throws.
StoreState readStoreState(const std::string& storeDirectory, bool* valid = nullptr);

}  // namespace orvane::core

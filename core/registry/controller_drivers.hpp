#pragma once
// Driver choices stored in the plugin store: the "controllerDrivers" object of
// "state.json" maps a controller family to the type id of the registration
// chosen for it (read by the rule of store_state.hpp). Read-only here; readers
// never throw and never write, and any missing, unreadable or malformed file
// gives an empty map.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::core {

using ControllerDriverChoices = std::unordered_map<std::string, std::string>;

// The plugin store's process-wide mutex. Taken by every reader and writer of
// "state.json" in this process; never held while taking the plugin-scan mutex.
std::mutex& pluginStoreMutex();

// The choices of the store kept in `storeDirectory` (UTF-8); empty for an
// empty directory text.
ControllerDriverChoices readControllerDrivers(const std::string& storeDirectory);

// The choices held in the text of a "state.json", under the same rules as
// the file (no lock taken, nothing read from disk).
ControllerDriverChoices parseControllerDrivers(std::string_view stateText);

// The choices of the store in the primary plugin directory, read afresh.
ControllerDriverChoices currentControllerDrivers();

}  // namespace orvane::core

/*
 * Extracts the driver choices from a parsed StoreState, copying the pairs into a new map that the
 * caller owns independently of the state and the lock.
 */
#include "core/registry/controller_drivers.hpp"

#include "core/registry/controller_type_registry.hpp"
#include "core/registry/plugin_directories.hpp"
#include "core/registry/store_state.hpp"

namespace orvane::core {

std::mutex& pluginStoreMutex() {
    // Built on first use, so it is ready even for callers running during static initialisation.
    static std::mutex m;
    return m;
}

ControllerDriverChoices readControllerDrivers(const std::string& storeDirectory) {
    // Not recursive: a caller already holding this mutex would deadlock here.
    std::lock_guard lock(pluginStoreMutex());
    if (storeDirectory.empty()) return {};
    const StoreState state = readStoreState(normalizePath(storeDirectory));
    return ControllerDriverChoices(state.controllerDrivers.begin(), state.controllerDrivers.end());
}

ControllerDriverChoices parseControllerDrivers(std::string_view stateText) {
    const StoreState state = parseStoreState(stateText);
    return ControllerDriverChoices(state.controllerDrivers.begin(), state.controllerDrivers.end());
}

ControllerDriverChoices currentControllerDrivers() { return readControllerDrivers(primaryPluginDirectory()); }

}  // namespace orvane::core

/*
 * Keeps the list of controller-type registrations and answers listings from it after making sure
 * the plugin directories were scanned. The scan calls the loader, which may register types on the
 * same thread; scanMutex_ is recursive so that this re-entry does not deadlock. Each accepted
 * registration also replaces published_, a sorted copy under its own mutex for readers that must
 * not wait for a scan. The free functions at the end forward to one process-wide registry.
 */
#include "core/registry/controller_type_registry.hpp"

#include "core/log.hpp"
#include "core/registry/plugin_directories.hpp"

#include <algorithm>

namespace orvane::core {

namespace {
// A static, so primaryPluginDirectory can return a reference that outlives the call.
const std::string& emptyText() {
    static const std::string empty;
    return empty;
}

std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// The sort is stable: types with equal display names keep their registration order.
std::vector<ControllerTypeInfo> sortedInfos(const std::vector<ControllerTypeRegistration>& registrations) {
    std::vector<ControllerTypeInfo> out;
    out.reserve(registrations.size());
    for (const auto& r : registrations) {
        if (r.controllerType.empty()) continue;
        out.push_back({r.typeId, r.controllerType, r.displayName, r.description, r.isDefault});
    }
    std::stable_sort(out.begin(), out.end(), [](const ControllerTypeInfo& a, const ControllerTypeInfo& b) {
        return a.displayName < b.displayName;
    });
    return out;
}
}  // namespace

ControllerTypeRegistry::ControllerTypeRegistry(Sources sources) : sources_(std::move(sources)) {}

void ControllerTypeRegistry::registerControllerType(ControllerTypeRegistration registration) {
    if (registration.displayName.empty()) registration.displayName = registration.controllerType;
    if (!registration.factory || registration.typeId.empty() || registration.controllerType.empty()) return;
    std::lock_guard lock(scanMutex_);
    // Checked under the same lock as the append, so two threads cannot both add one typeId.
    const bool known = std::any_of(registrations_.begin(), registrations_.end(),
                                   [&](const auto& r) { return r.typeId == registration.typeId; });
    if (known) return;
    registrations_.push_back(std::move(registration));
    // Sorted before publishedMutex_ is taken, so that lock covers just a swap. The old list ends
    // up in this variable, which is declared before the lock and so is freed after it is released.
    auto list = sortedInfos(registrations_);
    std::lock_guard published(publishedMutex_);
    published_.swap(list);
}

std::vector<ControllerTypeInfo> ControllerTypeRegistry::listControllerTypes() {
    // Held across both steps, so no registration from another thread slips in between the scan and
    // the copy; the scan locks the same mutex again.
    std::lock_guard lock(scanMutex_);
    ensurePluginDirectoriesScanned();
    return sortedInfos(registrations_);
}

std::vector<ControllerTypeInfo> ControllerTypeRegistry::publishedControllerTypes() const {
    std::lock_guard lock(publishedMutex_);
    return published_;
}

const std::vector<std::string>& ControllerTypeRegistry::pluginDirectories() {
    // If the source throws, the once flag stays unset and the next call asks again. After success
    // the list no longer changes, so returned references stay valid.
    std::call_once(directoriesOnce_, [this] {
        if (sources_.pluginDirectories) directories_ = sources_.pluginDirectories();
    });
    return directories_;
}

const std::string& ControllerTypeRegistry::primaryPluginDirectory() {
    const auto& directories = pluginDirectories();
    return directories.empty() ? emptyText() : directories.front();
}

void ControllerTypeRegistry::ensurePluginDirectoriesScanned() {
    std::lock_guard lock(scanMutex_);
    for (const auto& entry : pluginDirectories()) {
        if (entry.empty()) continue;
        const std::string key = normalizePath(entry);
        // Marked before loading: a loader that lists types comes back here on the same thread,
        // finds the key present and skips it instead of loading the directory again without end.
        if (!scannedDirectories_.insert(key).second) continue;
        if (!sources_.loadPluginsFromDirectory) continue;
        // Loader failures belong to the loader; they must not escape into
        // every listing of the controller types.
        try {
            sources_.loadPluginsFromDirectory(key);
        } catch (const std::exception& e) {
            log::logErrorJoined("Plugin: loading plugins failed for", key, e.what());
        } catch (...) {
            log::logErrorJoined("Plugin: loading plugins failed for", key, "unknown exception");
        }
    }
}

// Without a source the choices are empty, and a manager set then relies on its overrides and the
// default rules.
ControllerDriverChoices ControllerTypeRegistry::storedDriverChoices() const {
    return sources_.storedDriverChoices ? sources_.storedDriverChoices() : ControllerDriverChoices{};
}

// Returning a copy lets the caller run factories after the scan mutex is released.
std::vector<ControllerTypeRegistration> ControllerTypeRegistry::registrations() {
    std::lock_guard lock(scanMutex_);
    ensurePluginDirectoriesScanned();
    return registrations_;
}

ControllerTypeRegistry& controllerTypeRegistry() {
    // Built on first use, so registrars in other source files can reach it before main in whatever
    // order their static objects are constructed.
    static ControllerTypeRegistry registry(ControllerTypeRegistry::Sources{
        [] { return std::vector<std::string>{utf8Of(defaultPluginDirectory())}; },
        [](const std::string& directory) { loadPluginsFromDirectory(directory); },
        [] { return currentControllerDrivers(); },
    });
    return registry;
}

void registerControllerType(ControllerTypeRegistration registration) {
    controllerTypeRegistry().registerControllerType(std::move(registration));
}
std::vector<ControllerTypeInfo> listControllerTypes() { return controllerTypeRegistry().listControllerTypes(); }
std::vector<ControllerTypeInfo> publishedControllerTypes() {
    return controllerTypeRegistry().publishedControllerTypes();
}
void ensurePluginDirectoriesScanned() { controllerTypeRegistry().ensurePluginDirectoriesScanned(); }
const std::vector<std::string>& pluginDirectories() { return controllerTypeRegistry().pluginDirectories(); }
const std::string& primaryPluginDirectory() { return controllerTypeRegistry().primaryPluginDirectory(); }

}  // namespace orvane::core

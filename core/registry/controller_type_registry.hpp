#pragma once
// The controller-type registry: one ControllerTypeRegistration per driver,
// naming the controller family it serves and the factory of its manager.
// Built-in drivers register through static ControllerTypeRegistrar objects
// before main; the plugin loader adds plugin types during the first scan of
// the plugin directories. Nothing is ever removed.
//
// Every reader (listing, building a manager set) first passes through
// ensurePluginDirectoriesScanned, which holds the recursive plugin-scan mutex
// while the loader runs; registrations and readers take that same mutex, so no
// reader sees the list while the one scan appends to it. Lock order: the
// plugin-scan mutex, then the plugin store's mutex, then the published list's.
//
// A plugin's code runs under the plugin-scan mutex and may never return, so
// a reader that must not wait (the GUI's frame loop) takes the published
// list instead: the sorted list as it stood after the last registration,
// behind a mutex of its own that nothing holds across a plugin call. It
// never starts the plugin scan.
//
// The process-wide registry is controllerTypeRegistry(); tests and embedders
// can make their own ControllerTypeRegistry with their own plugin directories,
// loader and stored driver choices, and build a ControllerManagerSet from it.

#include "core/registry/controller_drivers.hpp"
#include "core/registry/controller_manager.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane::core {

using ControllerManagerFactory = std::function<std::unique_ptr<AbstractControllerManager>()>;

struct ControllerTypeRegistration {
    std::string typeId;          // unique key: "orvane.builtin.<kind>" or a plugin id
    std::string controllerType;  // the family; equals the manager's typeName()
    std::string displayName;
    std::string description;
    bool isDefault = false;            // used for its family when no driver choice names another
    ControllerManagerFactory factory;  // returns an empty pointer when it cannot make one
};

// The record of a built-in family: typeId "orvane.builtin.<kind>", the
// default for its family, a factory that makes a Manager.
template <class Manager>
ControllerTypeRegistration builtinControllerType(const std::string& kind, std::string controllerType,
                                                 std::string displayName, std::string description) {
    ControllerTypeRegistration r;
    r.typeId = "orvane.builtin." + kind;
    r.controllerType = std::move(controllerType);
    r.displayName = std::move(displayName);
    r.description = std::move(description);
    r.isDefault = true;
    r.factory = [] { return std::make_unique<Manager>(); };
    return r;
}

struct ControllerTypeInfo {
    std::string typeId;
    std::string controllerType;
    std::string displayName;
    std::string description;
    bool isDefault = false;

    friend bool operator==(const ControllerTypeInfo&, const ControllerTypeInfo&) = default;
};

class ControllerTypeRegistry {
public:
    struct Sources {
        // The plugin directories (UTF-8), asked once on first use.
        std::function<std::vector<std::string>()> pluginDirectories;
        // Loads the plugins of one normalized directory (may register types).
        std::function<void(const std::string&)> loadPluginsFromDirectory;
        // The stored driver choices (family -> typeId).
        std::function<ControllerDriverChoices()> storedDriverChoices;
    };

    explicit ControllerTypeRegistry(Sources sources);
    ControllerTypeRegistry(const ControllerTypeRegistry&) = delete;
    ControllerTypeRegistry& operator=(const ControllerTypeRegistry&) = delete;

    // Adds a registration: an empty displayName becomes the controllerType;
    // one without factory, typeId or controllerType, or with a typeId already
    // present, is dropped silently (the first of an id wins).
    void registerControllerType(ControllerTypeRegistration registration);

    // Every registered type, sorted by displayName in byte order.
    std::vector<ControllerTypeInfo> listControllerTypes();
    // The same list as it stood after the last registration, without waiting
    // for a scan in progress and without starting one.
    std::vector<ControllerTypeInfo> publishedControllerTypes() const;

    // Hands each plugin directory to the loader once; a directory counts as
    // scanned from the moment it is taken, so a failed load is not retried.
    void ensurePluginDirectoriesScanned();

    const std::vector<std::string>& pluginDirectories();
    // The first plugin directory, or an empty text when there is none.
    const std::string& primaryPluginDirectory();

    ControllerDriverChoices storedDriverChoices() const;

    // A copy of the registrations in registration order, after the scan.
    std::vector<ControllerTypeRegistration> registrations();

    std::recursive_mutex& pluginScanMutex() { return scanMutex_; }

private:
    Sources sources_;
    std::recursive_mutex scanMutex_;
    std::vector<ControllerTypeRegistration> registrations_;
    std::once_flag directoriesOnce_;
    std::vector<std::string> directories_;
    std::set<std::string> scannedDirectories_;
    mutable std::mutex publishedMutex_;
    std::vector<ControllerTypeInfo> published_;
};

// The process-wide registry: plugin directories = { defaultPluginDirectory() },
// loader = loadPluginsFromDirectory, stored choices = currentControllerDrivers().
ControllerTypeRegistry& controllerTypeRegistry();

void registerControllerType(ControllerTypeRegistration registration);
std::vector<ControllerTypeInfo> listControllerTypes();
std::vector<ControllerTypeInfo> publishedControllerTypes();
void ensurePluginDirectoriesScanned();
const std::vector<std::string>& pluginDirectories();
const std::string& primaryPluginDirectory();

// A static object whose construction registers one type with the process
// registry. Built-in families register with ORVANE_REGISTER_BEFORE_MAIN
// (core/registry/static_registration.hpp) instead.
class ControllerTypeRegistrar {
public:
    explicit ControllerTypeRegistrar(ControllerTypeRegistration registration) {
        registerControllerType(std::move(registration));
    }
};

}  // namespace orvane::core

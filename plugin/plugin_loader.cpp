#include "plugin/plugin_loader.hpp"

#include <filesystem>

#include "core/log.hpp"
#include "core/registry/plugin_directories.hpp"
#include "core/registry/store_state.hpp"
#include "platform/dynamic_library.hpp"
#include "plugin/live_settings.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_call_marker.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "plugin/plugin_status.hpp"

namespace orvane::plugin {

namespace {

void recordManifest(const std::string& library, const InstalledPackage& package) {
    const PluginManifest& m = package.manifest;
    setPluginLoaded(library, m.id, m.version, m.controllerType, m.name, m.vendor, m.description, package.revisionDir,
                    package.sha256, resolveDocumentPath(package, m.readme), resolveDocumentPath(package, m.license));
}

void recordManifestFailure(const std::string& library, const PluginManifest& m, PluginState state,
                           const std::string& message) {
    setPluginState(library, state, message, m.controllerType, m.name, m.id, m.version);
}

// Every plugin that does not load is named once in the log, with its path.
void logLoadFailure(const std::string& library, const std::string& reason) {
    log::logErrorJoined("Plugin: failed to load ", library, ": ", reason);
}

std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string normalizePluginPath(const std::string& path) { return core::normalizePath(path); }

std::optional<std::string> resolveDocumentPath(const InstalledPackage& package,
                                               const std::optional<std::string>& relativePath) {
    if (!relativePath) return std::nullopt;
    return normalizePluginPath(joinPath(package.revisionDir, {*relativePath}));
}

std::shared_ptr<LoadedPlugin> loadNativePlugin(const InstalledPackage& package) {
    const PluginManifest& manifest = package.manifest;
    const std::string library = normalizePluginPath(package.entrypointPath);
    recordManifest(library, package);

    platform::DynamicLibrary dynamicLibrary;
    PluginCallMark mark(storeOfRevision(package.revisionDir), {manifest.id, library, "load"});
    const PluginCallHere here(storeOfRevision(package.revisionDir), {manifest.id, library, "load"});
    if (!dynamicLibrary.openFromOwnFolder(library)) {
        logLoadFailure(library, dynamicLibrary.error());
        recordManifestFailure(library, manifest, PluginState::FailedToLoad, dynamicLibrary.error());
        return nullptr;
    }
    auto entry = reinterpret_cast<orvane_plugin_get_api_fn>(dynamicLibrary.symbol(ORVANE_PLUGIN_ENTRY_SYMBOL));
    if (entry == nullptr) {
        dynamicLibrary.close();
        logLoadFailure(library, "Missing orvane_plugin_get_api symbol");
        recordManifestFailure(library, manifest, PluginState::NotAPlugin, "Missing orvane_plugin_get_api symbol");
        return nullptr;
    }
    const orvane_plugin_api* table = entry();
    const std::string error = validatePluginApi(table);
    if (!error.empty()) {
        // The table's texts live in the library: copy them before it goes.
        const std::string tableType = table != nullptr ? pluginText(table->controller_type) : std::string();
        const std::string tableName = table != nullptr ? pluginText(table->display_name) : std::string();
        log::logErrorJoined("Plugin: ", library, " ", error);
        dynamicLibrary.close();
        setPluginState(library, PluginState::ValidationFailed, error, tableType, tableName, manifest.id,
                       manifest.version);
        return nullptr;
    }
    if (manifest.id != table->plugin_id || manifest.version != table->plugin_version ||
        manifest.controllerType != table->controller_type || manifest.name != table->display_name) {
        dynamicLibrary.close();
        logLoadFailure(library, "Native identity does not match manifest.json");
        recordManifestFailure(library, manifest, PluginState::ValidationFailed,
                              "Native identity does not match manifest.json");
        return nullptr;
    }

    auto plugin = std::make_shared<LoadedPlugin>();
    plugin->handle = dynamicLibrary.release();
    plugin->api = table;
    plugin->pluginId = table->plugin_id;
    plugin->pluginVersion = table->plugin_version;
    plugin->controllerType = table->controller_type;
    plugin->displayName = table->display_name;
    plugin->vendor = manifest.vendor;
    plugin->description = manifest.description;
    plugin->packageDir = package.revisionDir;
    plugin->libraryPath = library;
    plugin->sha256 = package.sha256;
    plugin->readmePath = resolveDocumentPath(package, manifest.readme);
    plugin->licensePath = resolveDocumentPath(package, manifest.license);

    registerLivePlugin(plugin);
    log::logInfo(log::joinLogWords("Plugin: loaded \"", plugin->displayName, "\" (type=", plugin->controllerType,
                                   ", api=", static_cast<unsigned>(table->abi_version), ", transport=",
                                   usesFrameTransport(table) ? "frame" : "point", ") from ", fileNameOf(library)));
    publishLoadedPlugin(plugin);
    return plugin;
}

PluginLoader::PluginLoader(Registrar registrar) : registrar_(std::move(registrar)) {}

void PluginLoader::loadPluginsFromDirectory(const std::string& directory) {
    if (directory.empty()) return;
    const std::string store = normalizePluginPath(directory);
    bool valid = false;
    (void)core::readStoreState(store, &valid);
    if (!valid) {
        log::logErrorJoined("Plugin: the plugin store's state file", core::stateFilePath(store),
                            "is invalid or unreadable; no plugin is loaded from", store, "(the file is left as it is)");
    }
    const std::vector<MarkedPluginCall> crashed = takeCrashedPluginCalls(store);
    for (const auto& c : crashed) {
        log::logErrorJoined("Plugin:", c.pluginId, "(" + c.libraryPath + ")", "was inside", c.call,
                            "when the program last ended unexpectedly; it is left out at this start. Remove it in "
                            "the Plugins window, or see the plugin guide to remove it by hand.");
    }
    const auto crashedIn = [&](const std::string& id) -> const MarkedPluginCall* {
        for (const auto& c : crashed)
            if (c.pluginId == id) return &c;
        return nullptr;
    };
    for (const InstalledPackage& package : loadActivePackages(directory)) {
        const std::string library = normalizePluginPath(package.entrypointPath);
        if (loadedLibraryPaths_.count(library) != 0) continue;
        if (const MarkedPluginCall* c = crashedIn(package.manifest.id)) {
            recordManifest(library, package);
            recordManifestFailure(library, package.manifest, PluginState::FailedToLoad,
                                  "Left out at this start: the program ended inside its " + c->call +
                                      " at the last start");
            continue;
        }
        const auto [claim, isNew] = pluginIdClaims_.try_emplace(package.manifest.id, library);
        if (isNew) {
            if (auto plugin = loadNativePlugin(package)) {
                loadedLibraryPaths_.insert(library);
                registerFamily(plugin);
            }
            continue;
        }
        if (claim->second == library) continue;  // an earlier attempt failed; its record says why
        logLoadFailure(library, "Plugin ID is already claimed by " + claim->second);
        recordManifest(library, package);
        recordManifestFailure(library, package.manifest, PluginState::ValidationFailed,
                              "Plugin ID is already claimed by " + claim->second);
    }
}

void PluginLoader::registerFamily(const std::shared_ptr<LoadedPlugin>& plugin) {
    core::ControllerTypeRegistration registration;
    registration.typeId = plugin->pluginId;
    registration.controllerType = plugin->controllerType;
    registration.displayName = plugin->displayName;
    registration.description = plugin->description.empty() ? "Unsigned native plugin from " + plugin->vendor
                                                           : plugin->description;
    registration.isDefault = false;
    registration.factory = [plugin]() -> std::unique_ptr<core::AbstractControllerManager> {
        return std::make_unique<PluginDelegateManager>(plugin);
    };
    if (registrar_) registrar_(std::move(registration));
}

PluginLoader& processPluginLoader() {
    static PluginLoader loader(
        [](core::ControllerTypeRegistration registration) { core::registerControllerType(std::move(registration)); });
    return loader;
}

void loadPluginsFromDirectory(const std::string& directory) {
    processPluginLoader().loadPluginsFromDirectory(directory);
}

void installPluginRuntime() {
    core::setPluginDirectoryLoader([](const std::string& directory) { loadPluginsFromDirectory(directory); });
    setPluginControllerHooks(PluginControllerHooks{
        [](const std::string& path, const std::string& code, const std::string& message) {
            recordPluginEvent(path, code, message);
        },
        [](PluginController& controller, std::string& error) { return applyControllerSettings(controller, error); },
    });
}

}  // namespace orvane::plugin

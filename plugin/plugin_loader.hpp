#pragma once
// The plugin loader: turns the verified active packages of a plugin store
// into loaded native plugins and registers one controller family per plugin,
// whose factory makes a PluginDelegateManager. Every outcome is written to
// the plugin status registry under the library's normalized path. A library
// is loaded at most once per process and never released once it passed its
// checks; a plugin id belongs to the first library that claimed it.
//
// Threads: loadPluginsFromDirectory runs only under the controller-type
// registry's plugin-scan mutex, which also guards a loader's two tables.
// The loader never calls into a backend.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/registry/controller_type_registry.hpp"
#include "plugin/loaded_plugin.hpp"
#include "plugin/store_layout.hpp"

namespace orvane::plugin {

class PluginLoader {
public:
    using Registrar = std::function<void(core::ControllerTypeRegistration)>;
    explicit PluginLoader(Registrar registrar);

    // Loads the active packages of the store in `directory` and registers their families.
    void loadPluginsFromDirectory(const std::string& directory);

private:
    void registerFamily(const std::shared_ptr<LoadedPlugin>& plugin);

    Registrar registrar_;
    std::set<std::string> loadedLibraryPaths_;
    std::map<std::string, std::string> pluginIdClaims_;  // plugin id -> library path
};

// The process's loader, registering with the process's controller-type registry.
PluginLoader& processPluginLoader();
void loadPluginsFromDirectory(const std::string& directory);

// Loads, checks and keeps one package's library; none when it cannot be used
// (the status registry says why).
std::shared_ptr<LoadedPlugin> loadNativePlugin(const InstalledPackage& package);

// A library's load in this process did not return (its constructor may keep
// the system loader's lock): no further load is started, and the programs'
// exits call nothing that takes that lock (dlclose, the exit's destructors).
bool pluginLoadLeftBehind();

std::string normalizePluginPath(const std::string& path);
std::optional<std::string> resolveDocumentPath(const InstalledPackage& package,
                                               const std::optional<std::string>& relativePath);

// Installs the loader as the registry's plugin seam and the plugin
// controllers' hooks (events to the status registry, settings after a
// reconnection). Both programs call it before the first scan.
void installPluginRuntime();

}  // namespace orvane::plugin

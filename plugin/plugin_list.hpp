#pragma once
// The rows of the GUI's plugin panel: the active packages of the plugin store
// merged with the plugin status registry's records, each row with its state,
// whether it can be removed and whether a restart is pending, sorted by name
// then id.
//
// Threads: the GUI thread, every frame the panel is open. Locks: storeMutex()
// only inside readActivePackages (which never verifies on this thread), the
// status registry's lock only while the snapshot is copied; neither is held
// while merging.

#include "plugin/plugin_status.hpp"
#include "plugin/store_layout.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane::plugin {

struct PluginListEntry {
    std::string path;
    std::string fileName;
    PluginState state = PluginState::PendingRestart;
    std::int32_t otherDirectory = 1;
    std::string controllerType;
    std::string pluginId;
    std::string version;
    std::string name;
    std::string vendor;
    std::string description;
    std::string sha256;
    std::optional<std::string> readmePath;
    std::optional<std::string> licensePath;
    std::optional<std::string> lastError;
    std::vector<PluginEvent> events;
    bool pathExists = false;
    bool removable = false;
    bool restartRequired = false;
    // An active package that cannot be used (lastError says why): it can be
    // removed even when its folder is gone.
    bool unusable = false;
};

std::vector<PluginListEntry> listPlugins();

// The merge itself: active store packages, the plugin directories (index 0 the
// store), a status snapshot, the active packages that cannot be used and the
// ids of the plugins held at this start (a loaded one among them shows as Held).
std::vector<PluginListEntry> mergePluginList(const std::vector<InstalledPackage>& activePackages,
                                             const std::vector<std::string>& pluginDirectories,
                                             const std::vector<PluginStatus>& snapshot,
                                             const std::vector<UnusablePackage>& unusablePackages = {},
                                             const std::set<std::string>& heldIds = {});

PluginListEntry packageListEntry(const InstalledPackage& package);
// The row of an active package that cannot be used: Failed to load, its
// reason as the last error, removable.
PluginListEntry unusablePackageEntry(const UnusablePackage& package);

// Empty when `relativePath` is absent, else the normalized revisionDir/relativePath.
std::string resolveInstalledDocument(const InstalledPackage& package, const std::optional<std::string>& relativePath);

}  // namespace orvane::plugin

#pragma once
// Installing a package into the plugin store and deactivating an installed
// plugin. Installation stages a private copy, checks it is the file that was
// inspected, extracts it, commits it as a revision folder named after its
// version and hash, verifies it and marks it active; deactivation drops the
// plugin from the active set and its driver choices. Neither loads or unloads
// native code; the result says whether a restart is needed.
//
// Threads: the calling thread (a task of the GUI's), to completion; may block
// on the store lock. It holds storeMutex(), which the GUI's frame takes, only
// while it touches the verification cache: comparing, unpacking and hashing
// run without it. Lock order: StoreLock, storeMutex(), then the plugin status
// registry's lock (the snapshot).

#include "plugin/plugin_status.hpp"

#include <functional>
#include <string>
#include <vector>

namespace orvane::plugin {

struct StoreResult {
    bool ok = false;
    std::string path;  // normalized revision folder on success; see the failure table
    std::string message;
    bool restartRequired = false;
};

StoreResult installPluginPackage(const std::string& packagePath);
StoreResult deactivatePluginPackage(const std::string& pluginIdOrRevisionDir);

// The same operations on an explicit store directory (empty: disabled).
StoreResult installPluginPackageAt(const std::string& storeDirectory, const std::string& packagePath);
StoreResult deactivatePluginPackageAt(const std::string& storeDirectory, const std::string& pluginIdOrRevisionDir);

// True when a record of `snapshot` is Loaded, has `pluginId` and lies inside
// the normalized store directory (its package folder, else its library path).
bool loadedFromStore(const std::vector<PluginStatus>& snapshot, const std::string& pluginId,
                     const std::string& storeDirectory);

// A point of an installation a test can stop at or act in.
enum class InstallStep {
    AfterMovedAside,   // a repair moved the damaged revision folder aside; the repaired one is placed next
    BeforeStateWrite,  // the revision is in place and verified; the cache and state.json are written next
};
// Called at each step in the installing thread; empty to stop calling.
void setInstallStepHookForTesting(std::function<void(InstallStep)> hook);

}  // namespace orvane::plugin

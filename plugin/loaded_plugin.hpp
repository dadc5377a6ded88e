#pragma once
// One loaded native plugin library: its validated function table, its
// backend handle and its identity. Shared by the family registration's
// factory, every delegate manager made from it and (weakly) the live plugin
// registry; the library itself is never released.
//
// Threads: the identity fields are written once by the loader before the
// object is shared and only read afterwards. `mutex` guards `backend` and
// `active` and is held around every backend call. Lock order: this mutex,
// then a plugin controller's recursive mutex, then the settings store's
// mutex, then the status registry's.

#include <mutex>
#include <optional>
#include <string>

#include "orvane_plugin_api.h"

namespace orvane::plugin {

struct LoadedPlugin {
    void* handle = nullptr;
    const orvane_plugin_api* api = nullptr;
    void* backend = nullptr;
    std::string pluginId;
    std::string pluginVersion;
    std::string controllerType;
    std::string displayName;
    std::string vendor;
    std::string description;
    std::string packageDir;
    std::string libraryPath;
    std::string sha256;
    std::optional<std::string> readmePath;
    std::optional<std::string> licensePath;
    bool active = false;
    std::mutex mutex;
};

}  // namespace orvane::plugin

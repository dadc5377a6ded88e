#pragma once
// Where native plugins are looked for, the form in which directories are
// compared, and the seam through which the plugin loader receives each plugin
// directory once per process.

#include "platform/folders.hpp"

#include <functional>
#include <string>

namespace orvane::core {

// The per-user plugin directory: "Orvane/Plugins" under the local data folder
// (LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share), or under the
// current directory when none of those is known.
std::filesystem::path defaultPluginDirectory(const platform::EnvironmentLookup& env);
std::filesystem::path defaultPluginDirectory();

// Absolute and weakly canonical (the existing leading part resolved, the rest
// lexically normal), without a trailing separator, as UTF-8; empty for an
// empty input. Never throws.
std::string normalizePath(const std::string& utf8Path);

// Loads every active plugin package kept in `directory` (a normalized plugin
// directory) and registers one controller type per plugin that loads. Called
// once per directory with the plugin-scan mutex held. Does nothing until the
// plugin system installs its loader.
void loadPluginsFromDirectory(const std::string& directory);

using PluginDirectoryLoader = std::function<void(const std::string& directory)>;
// Installs the plugin loader (an empty one restores the no-op) and returns the
// previous one.
PluginDirectoryLoader setPluginDirectoryLoader(PluginDirectoryLoader loader);

}  // namespace orvane::core

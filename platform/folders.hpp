#pragma once
// Per-user folders. The rules are pure functions over an environment lookup so
// the Windows variables and the Linux fallbacks can be tested side by side.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// Returns the value of an environment variable, or nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

EnvironmentLookup processEnvironment();

// Roaming application data: APPDATA, else XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path roamingDataRoot(const EnvironmentLookup& env);
// Local application data: LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path localDataRoot(const EnvironmentLookup& env);
// Temporary folder: TEMP, TMP, TMPDIR, else /tmp.
std::filesystem::path tempDirectory(const EnvironmentLookup& env);
// Home: HOME, else USERPROFILE; empty when neither is set.
std::filesystem::path homeDirectory(const EnvironmentLookup& env);

// "OrvaneLink" under the roaming root, else under the temporary folder (not
// created here).
std::filesystem::path dataDirectoryPath(const EnvironmentLookup& env);
// "Orvane/Plugins" under the local root (not created here).
std::filesystem::path pluginDirectoryPath(const EnvironmentLookup& env);

}  // namespace orvane::platform

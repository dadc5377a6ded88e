/*
 * Builds per-user folder paths from environment variables. Each lookup takes the first variable
 * that is set and not empty, and the two data roots then fall back to a folder below the home
 * directory. An empty path means that no root was found, so it has to be tested before anything is
 * appended to it. Paths are only put together here: nothing is looked up or created on disk.
 */
#include "platform/folders.hpp"

#include <cstdlib>

namespace orvane::platform {

namespace {
// An empty variable counts as unset.
std::optional<std::string> nonEmpty(const EnvironmentLookup& env, std::string_view name) {
    // Calling an empty std::function would throw, so a missing lookup reads as every variable
    // being unset.
    if (!env) return std::nullopt;
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::filesystem::path fromHome(const EnvironmentLookup& env, const char* relative) {
    auto home = homeDirectory(env);
    // Appending to an empty home would give the relative path ".config", which resolves against
    // the current folder.
    if (home.empty()) return {};
    return home / relative;
}
}  // namespace

EnvironmentLookup processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::filesystem::path homeDirectory(const EnvironmentLookup& env) {
    if (auto v = nonEmpty(env, "HOME")) return *v;
    if (auto v = nonEmpty(env, "USERPROFILE")) return *v;
    return {};
}

std::filesystem::path roamingDataRoot(const EnvironmentLookup& env) {
    if (auto v = nonEmpty(env, "APPDATA")) return *v;
    if (auto v = nonEmpty(env, "XDG_CONFIG_HOME")) return *v;
    return fromHome(env, ".config");
}

std::filesystem::path localDataRoot(const EnvironmentLookup& env) {
    if (auto v = nonEmpty(env, "LOCALAPPDATA")) return *v;
    if (auto v = nonEmpty(env, "XDG_DATA_HOME")) return *v;
    return fromHome(env, ".local/share");
}

std::filesystem::path tempDirectory(const EnvironmentLookup& env) {
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        if (auto v = nonEmpty(env, name)) return *v;
    }
    return "/tmp";
}

std::filesystem::path dataDirectoryPath(const EnvironmentLookup& env) {
    auto root = roamingDataRoot(env);
    // With no home at all, the temporary folder: the current folder may be
    // anything (a system folder, someone else's project).
    if (root.empty()) root = tempDirectory(env);
    return root / "OrvaneLink";
}

std::filesystem::path pluginDirectoryPath(const EnvironmentLookup& env) {
    auto root = localDataRoot(env);
    // There is no temporary fallback as in dataDirectoryPath: the caller gets an empty path.
    if (root.empty()) return {};
    return root / "Orvane" / "Plugins";
}

}  // namespace orvane::platform

/*
 * Works out the default plugin directory, brings directory paths into one comparable form, and
 * holds the installed plugin loader behind a mutex.
 */
#include "core/registry/plugin_directories.hpp"

#include <mutex>
#include <system_error>

namespace orvane::core {

namespace {
// This mutex and the loader below are function-local statics, so they exist even when a loader is
// installed before main.
std::mutex& loaderMutex() {
    static std::mutex m;
    return m;
}
PluginDirectoryLoader& installedLoader() {
    static PluginDirectoryLoader loader;
    return loader;
}

std::filesystem::path fromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
std::string toUtf8(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}
}  // namespace

std::filesystem::path defaultPluginDirectory(const platform::EnvironmentLookup& env) {
    auto path = platform::pluginDirectoryPath(env);
    if (!path.empty()) return path;
    std::error_code ec;
    // On failure base is empty and the result is the relative path "Orvane/Plugins".
    auto base = std::filesystem::current_path(ec);
    return base / "Orvane" / "Plugins";
}

std::filesystem::path defaultPluginDirectory() { return defaultPluginDirectory(platform::processEnvironment()); }

std::string normalizePath(const std::string& utf8Path) {
    if (utf8Path.empty()) return {};
    std::filesystem::path path;
    try {
        path = fromUtf8(utf8Path);
    } catch (...) {
        return utf8Path;  // not convertible: compare it as given
    }
    std::error_code ec;
    if (!path.is_absolute()) {
        auto absolute = std::filesystem::absolute(path, ec);
        if (!ec) path = absolute;
    }
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    // If the file system cannot resolve the path, it is cleaned up by text alone: "/a/b/.."
    // becomes "/a/", and the step below makes that "/a". A bare root has no relative part and
    // keeps its separator.
    path = ec ? path.lexically_normal() : canonical;
    // "dir/x/.." normalizes to "dir/"; drop the trailing separator so one
    // directory has one spelling (and "inside dir" tests stay simple).
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return toUtf8(path);
}

void loadPluginsFromDirectory(const std::string& directory) {
    PluginDirectoryLoader loader;
    {
        // The loader is copied under the lock and called after it, so a long load does not block
        // setPluginDirectoryLoader, and the loader may call that itself.
        std::lock_guard lock(loaderMutex());
        loader = installedLoader();
    }
    if (loader) loader(directory);
}

PluginDirectoryLoader setPluginDirectoryLoader(PluginDirectoryLoader loader) {
    std::lock_guard lock(loaderMutex());
    PluginDirectoryLoader previous = std::move(installedLoader());
    installedLoader() = std::move(loader);
    return previous;
}

}  // namespace orvane::core

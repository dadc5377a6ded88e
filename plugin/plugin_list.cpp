/*
 * Builds the rows of the plugin list from the store's active packages, its unusable packages and
 * the status records of the running program. The merge lays down one row per package id first,
 * then lets each status record update its row or add a new one, and last applies holds and sorts.
 * That order matters: a record can only correct a package row that is already there. Nothing is
 * kept between calls; listPlugins gathers fresh inputs and mergePluginList works from its
 * arguments, apart from looking on disk whether paths exist.
 */
#include "plugin/plugin_list.hpp"

#include "core/registry/controller_type_registry.hpp"
#include "plugin/containment/plugin_hold.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace orvane::plugin {

namespace {

// Five states pass through unchanged; every other one, PendingRestart included, becomes
// FailedToLoad. The default branch also catches any state added to the enum later.
PluginState mappedState(PluginState state) {
    switch (state) {
        case PluginState::Loaded:
        case PluginState::NotAPlugin:
        case PluginState::ValidationFailed:
        case PluginState::BackendInitFailed:
        case PluginState::Held: return state;
        default: return PluginState::FailedToLoad;
    }
}

bool entryExists(const std::string& path) {
    // The path bytes are read as UTF-8 whatever the platform's own encoding. The link itself is
    // examined, not its target, so a dangling symlink still counts as existing; an error counts as
    // absent instead of throwing.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(std::filesystem::path(std::u8string(path.begin(), path.end())),
                                                        ec);
    return !ec && std::filesystem::exists(status);
}

// Index of the longest directory holding `base` (the first of equal length).
std::optional<std::size_t> owningDirectory(const std::string& base, const std::vector<std::string>& directories) {
    // Directories may nest: with "/p" and "/p/x", the base "/p/x/lib" lies in both and index 1
    // wins. No match gives an empty result.
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < directories.size(); ++i)
        if (isPathInside(base, directories[i]) && (!best || directories[i].size() > directories[*best].size()))
            best = i;
    return best;
}

// Row for a status record that has no package row. The caller fills in lastError and events
// afterwards.
PluginListEntry statusRow(const PluginStatus& s, std::size_t directoryIndex) {
    PluginListEntry row;
    row.path = s.packageDir.empty() ? s.path : s.packageDir;
    row.fileName = s.fileName;
    row.controllerType = s.controllerType;
    row.pluginId = s.pluginId;
    row.version = s.version;
    row.name = s.name;
    row.vendor = s.vendor;
    row.description = s.description;
    row.sha256 = s.sha256;
    row.readmePath = s.readmePath;
    row.licensePath = s.licensePath;
    row.otherDirectory = directoryIndex == 0 ? 0 : 1;
    if (directoryIndex == 0) {
        // In the store but no longer active there.
        row.state = PluginState::RemovedRestartRequired;
        row.restartRequired = true;
        row.pathExists = false;
    } else {
        row.state = mappedState(s.state);
        row.restartRequired = false;
        row.pathExists = entryExists(row.path);
    }
    return row;
}

}  // namespace

std::string resolveInstalledDocument(const InstalledPackage& package, const std::optional<std::string>& relativePath) {
    if (!relativePath) return {};
    return normalizePath(joinPath(package.revisionDir, {*relativePath}));
}

// PendingRestart is the starting point: it stays when no status record lies in this revision, and
// mergePluginList replaces it when one does.
PluginListEntry packageListEntry(const InstalledPackage& package) {
    PluginListEntry row;
    const auto& m = package.manifest;
    row.path = package.revisionDir;
    row.fileName = m.id + ".orvaneplugin";
    row.state = PluginState::PendingRestart;
    row.otherDirectory = 0;
    row.controllerType = m.controllerType;
    row.pluginId = m.id;
    row.version = m.version;
    row.name = m.name;
    row.vendor = m.vendor;
    row.description = m.description;
    row.sha256 = package.sha256;
    if (auto readme = resolveInstalledDocument(package, m.readme); !readme.empty()) row.readmePath = readme;
    if (auto license = resolveInstalledDocument(package, m.license); !license.empty()) row.licensePath = license;
    row.pathExists = row.removable = row.restartRequired = true;
    return row;
}

// The id also serves as the name, so the row still has something to sort by. The unusable flag
// keeps a later status record from overwriting lastError.
PluginListEntry unusablePackageEntry(const UnusablePackage& package) {
    PluginListEntry row;
    row.path = package.revisionDir;
    row.fileName = package.pluginId + ".orvaneplugin";
    row.state = PluginState::FailedToLoad;
    row.otherDirectory = 0;
    row.pluginId = package.pluginId;
    row.name = package.pluginId;
    row.lastError = unusablePackageText(package);
    row.pathExists = entryExists(package.revisionDir);
    row.removable = row.unusable = true;
    return row;
}

std::vector<PluginListEntry> mergePluginList(const std::vector<InstalledPackage>& activePackages,
                                             const std::vector<std::string>& pluginDirectories,
                                             const std::vector<PluginStatus>& snapshot,
                                             const std::vector<UnusablePackage>& unusablePackages,
                                             const std::set<std::string>& heldIds) {
    // Store rows are keyed by the bare id, others by id, newline and directory index: "foo" in
    // directory 2 is "foo\n2", so a copy outside the store gets its own row.
    std::map<std::string, PluginListEntry> rows;
    for (const auto& package : activePackages) rows[package.manifest.id] = packageListEntry(package);
    // emplace leaves an existing row alone: a usable package wins over an unusable one with the
    // same id.
    for (const auto& package : unusablePackages) rows.emplace(package.pluginId, unusablePackageEntry(package));

    std::vector<std::string> directories;
    for (const auto& d : pluginDirectories)
        if (!d.empty()) directories.push_back(normalizePath(d));

    for (const auto& s : snapshot) {
        const std::string base = normalizePath(s.packageDir.empty() ? s.path : s.packageDir);
        const auto index = owningDirectory(base, directories);
        if (!index) continue;
        // Index 0 is taken as the store, so the directory list must begin with it.
        const std::string key = *index == 0 ? s.pluginId : s.pluginId + "\n" + std::to_string(*index);
        auto it = rows.find(key);
        if (it == rows.end()) {
            it = rows.emplace(key, statusRow(s, *index)).first;
        } else {
            const std::string rowPath = normalizePath(it->second.path);
            // A record of another revision of the same plugin leaves the row alone.
            if (base != rowPath && !isPathInside(base, rowPath)) continue;
            // What the program loaded at start says nothing about files damaged since.
            if (it->second.unusable) continue;
            it->second.state = mappedState(s.state);
            it->second.restartRequired = false;
        }
        // Reached by new and updated rows alike, but not by the records skipped above.
        it->second.lastError = s.lastError;
        it->second.events = s.events;
    }

    std::vector<PluginListEntry> out;
    out.reserve(rows.size());
    for (auto& [key, row] : rows) {
        // A held plugin the GUI loads anyway (a crash in a controller call)
        // is held until one of its units is linked by hand, never shown as Loaded.
        if (row.state == PluginState::Loaded && heldIds.count(row.pluginId) != 0) row.state = PluginState::Held;
        out.push_back(std::move(row));
    }
    // Equal name and id, as for one plugin in two directories, keep the map's key order, which
    // puts the store's row first.
    std::stable_sort(out.begin(), out.end(), [](const PluginListEntry& a, const PluginListEntry& b) {
        return a.name != b.name ? a.name < b.name : a.pluginId < b.pluginId;
    });
    return out;
}

std::vector<PluginListEntry> listPlugins() {
    // A frame never verifies: a revision another program installed is verified
    // on a thread of its own, and its row shows what it showed before meanwhile.
    const auto active = readActivePackages(core::primaryPluginDirectory(), ActiveRead::Background);
    std::set<std::string> held;
    for (const auto& h : heldPlugins()) held.insert(h.pluginId);
    return mergePluginList(active.usable, core::pluginDirectories(), snapshotPluginStatuses(), active.unusable, held);
}

}  // namespace orvane::plugin

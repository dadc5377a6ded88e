#include "plugin/store_install.hpp"

#include "plugin/containment/plugin_hold.hpp"

#include "core/log.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "plugin/package_extraction.hpp"
#include "plugin/package_inspection.hpp"
#include "plugin/store_layout.hpp"

#include <chrono>
#include <filesystem>

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

fs::path fromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

StoreResult failure(std::string message, std::string path = {}) {
    StoreResult r;
    r.message = std::move(message);
    r.path = std::move(path);
    return r;
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fromUtf8(path), ec);
}

void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(fromUtf8(path), ec);
}

const std::string& statusBase(const PluginStatus& s) { return s.packageDir.empty() ? s.path : s.packageDir; }

// The store directory made ready and locked, and its state read as valid.
struct OpenStore {
    std::string dir;
    std::optional<StoreLock> lock;
    StoreState state;
};

bool openStore(const std::string& storeDirectory, OpenStore& store, StoreResult& result) {
    store.dir = normalizePath(storeDirectory);
    std::error_code ec;
    fs::create_directories(fromUtf8(store.dir), ec);
    if (ec) {
        result = failure("Failed to create plugin store: " + ec.message());
        return false;
    }
    store.lock.emplace(storeLockPath(store.dir));
    if (!store.lock->locked) {
        result = failure(store.lock->message);
        return false;
    }
    // No install runs while this process holds the store lock, so whatever
    // is in staging was left by an install that was killed.
    removeStagingFolders(store.dir);
    bool valid = false;
    store.state = readStoreState(store.dir, &valid);
    if (!valid) {
        result = failure("Plugin state.json is invalid; refusing to overwrite it");
        return false;
    }
    return true;
}

// Stages, checks, extracts and commits a package as its revision folder. A
// damaged folder already there is moved aside first and goes with the
// staging folder; `damage` names it in the failure when it cannot be moved.
// On false `result` holds the failure.
bool commitRevision(const std::string& storeDir, const std::string& packagePath, const PackageInspection& first,
                    const std::string& revisionDir, const std::string& damage, StoreResult& result) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::string staging = joinPath(
        storeDir, {"staging", first.manifest.id + "-" +
                                  std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())});
    std::error_code ec;
    fs::create_directory(fromUtf8(staging), ec);
    if (ec) {
        result = failure("Failed to create staging directory: " + ec.message());
        return false;
    }
    const auto abandon = [&](std::string message) {
        removeTree(staging);
        result = failure(std::move(message));
        return false;
    };
    const std::string source = joinPath(staging, {"source.orvaneplugin"});
    fs::copy_file(fromUtf8(packagePath), fromUtf8(source), fs::copy_options::none, ec);
    if (ec) return abandon("Failed to stage package archive: " + ec.message());
    const PackageInspection copy = inspectPackage(source);
    if (!copy.valid || copy.sha256 != first.sha256)
        return abandon("Plugin package changed while it was being installed");
    const std::string payload = joinPath(staging, {"payload"});
    std::string message;
    if (!extractPackage(source, payload, nullptr, &message)) return abandon(message);
    fs::rename(fromUtf8(source), fromUtf8(joinPath(payload, {"archive.orvaneplugin"})), ec);
    if (ec) return abandon("Failed to preserve package archive: " + ec.message());
    const std::string aside = joinPath(staging, {"damaged"});
    if (!damage.empty() && isDirectory(revisionDir)) {
        // Renamed, not rewritten: a library this process has loaded keeps its file.
        fs::rename(fromUtf8(revisionDir), fromUtf8(aside), ec);
        if (ec)
            return abandon("Plugin " + first.manifest.id + " is damaged: " + damage + ". It could not be repaired (" +
                           ec.message() + "): remove it, restart, then install it again.");
    }
    fs::rename(fromUtf8(payload), fromUtf8(revisionDir), ec);
    if (ec && isDirectory(aside)) {
        std::error_code back;
        fs::rename(fromUtf8(aside), fromUtf8(revisionDir), back);
    }
    // Another installation may have committed the same revision first.
    if (ec && !isDirectory(revisionDir)) return abandon("Failed to commit plugin revision: " + ec.message());
    removeTree(staging);
    return true;
}

// The sentence that says an install replaces a plugin of the same id from
// another publisher; empty when it does not.
std::string vendorChangeText(const std::string& storeDir, const StoreState& state, const PluginManifest& incoming,
                             const std::string& revision) {
    const auto active = state.activePackages.find(incoming.id);
    if (active == state.activePackages.end() || active->second == revision) return {};
    auto& cache = verifiedPackageCache();
    const std::string key = verifiedPackageKey(storeDir, incoming.id, active->second);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, verifyInstalledRevision(storeDir, incoming.id, active->second)).first;
    if (!it->second || it->second->manifest.vendor == incoming.vendor) return {};
    return " It replaces " + incoming.id + " from \"" + it->second->manifest.vendor + "\" with the one from \"" +
           incoming.vendor + "\".";
}

// What was wrong with the revision folder before this install, when it
// was there or is the active one; empty when it is whole or new.
std::string damageBefore(const std::string& storeDir, const StoreState& state, const std::string& id,
                         const std::string& revision, const std::string& revisionDir, const std::string& sha256,
                         bool& collision) {
    collision = false;
    if (!isDirectory(revisionDir)) {
        const auto active = state.activePackages.find(id);
        if (active == state.activePackages.end() || active->second != revision) return {};
        return "its folder " + revisionDir + " is missing";
    }
    std::string installedSha;
    std::string damage = installedRevisionDamage(storeDir, id, revision, true, &installedSha);
    collision = !installedSha.empty() && installedSha != sha256;
    return damage;
}

}  // namespace

bool loadedFromStore(const std::vector<PluginStatus>& snapshot, const std::string& pluginId,
                     const std::string& storeDirectory) {
    for (const auto& s : snapshot)
        if (s.state == PluginState::Loaded && s.pluginId == pluginId &&
            isPathInside(normalizePath(statusBase(s)), storeDirectory))
            return true;
    return false;
}

StoreResult installPluginPackageAt(const std::string& storeDirectory, const std::string& packagePath) {
    if (storeDirectory.empty()) return failure("Plugin directory is disabled");
    const PackageInspection first = inspectPackage(packagePath);
    if (!first.valid) return failure(first.message);
    const std::string& id = first.manifest.id;

    std::lock_guard lock(storeMutex());
    OpenStore store;
    StoreResult result;
    if (!openStore(storeDirectory, store, result)) return result;

    const std::string revision = revisionName(first.manifest.version, first.sha256);
    const std::string revisionDir = joinPath(store.dir, {"packages", id, revision});
    std::error_code ec;
    fs::create_directories(fromUtf8(joinPath(store.dir, {"staging"})), ec);
    if (!ec) fs::create_directories(fromUtf8(joinPath(store.dir, {"packages", id})), ec);
    if (ec) return failure("Failed to create plugin store: " + ec.message());
    bool collision = false;
    const bool existed = isDirectory(revisionDir);
    const std::string damage = damageBefore(store.dir, store.state, id, revision, revisionDir, first.sha256, collision);
    if (collision)
        return failure("Installed revision is missing, corrupt, or has a hash-prefix collision", revisionDir);
    // An intact revision is not unpacked again; a damaged one gets the package's files back.
    if ((!existed || !damage.empty()) && !commitRevision(store.dir, packagePath, first, revisionDir, damage, result))
        return result;

    const auto verified = verifyInstalledRevision(store.dir, id, revision);
    if (!verified || verified->sha256 != first.sha256)
        return failure("Installed revision is missing, corrupt, or has a hash-prefix collision", revisionDir);
    verifiedPackageCache()[verifiedPackageKey(store.dir, id, revision)] = verified;

    const std::string normalized = normalizePath(revisionDir);
    bool alreadyLoaded = false;
    // Only a revision whose library loaded is in use; one that failed to load
    // is installed again and loads at the next start.
    for (const auto& s : snapshotPluginStatuses())
        if (s.state == PluginState::Loaded && normalizePath(statusBase(s)) == normalized) alreadyLoaded = true;

    const std::string vendorChange = vendorChangeText(store.dir, store.state, first.manifest, revision);
    store.state.activePackages[id] = revision;
    std::string error;
    if (!writeStoreState(store.dir, store.state, &error)) return failure(error, revisionDir);
    // Installed again: a hold after a crash ends; the next start loads it.
    releaseHeldPlugin(normalizePath(store.dir), id);
    result.ok = true;
    result.path = normalized;
    result.restartRequired = !alreadyLoaded;
    if (!damage.empty()) {
        result.message = "Plugin repaired: " + damage + "; the package's files were put back." +
                         (alreadyLoaded ? "" : " Restart required to load native code.");
    } else {
        result.message = alreadyLoaded ? "Plugin is already active."
                                       : "Plugin installed. Restart required to load native code.";
    }
    result.message += vendorChange;
    if (!damage.empty() || !vendorChange.empty()) log::logInfo("Plugin store: " + id + ": " + result.message);
    return result;
}

StoreResult deactivatePluginPackageAt(const std::string& storeDirectory, const std::string& pluginIdOrRevisionDir) {
    if (storeDirectory.empty()) return failure("Plugin directory is disabled");
    std::lock_guard lock(storeMutex());
    OpenStore store;
    StoreResult result;
    if (!openStore(storeDirectory, store, result)) return result;

    auto& active = store.state.activePackages;
    std::string id = pluginIdOrRevisionDir;
    if (active.count(id) == 0) {
        const std::string asPath = normalizePath(pluginIdOrRevisionDir);
        for (const auto& [candidate, revision] : active) {
            if (normalizePath(joinPath(store.dir, {"packages", candidate, revision})) == asPath) {
                id = candidate;
                break;
            }
        }
    }
    if (active.count(id) == 0) return failure("Plugin is not active in this store");
    const std::string revisionDir = joinPath(store.dir, {"packages", id, active.at(id)});
    const bool restart = loadedFromStore(snapshotPluginStatuses(), id, store.dir);

    active.erase(id);
    // A plugin registers its controller type under its plugin id.
    std::erase_if(store.state.controllerDrivers, [&](const auto& choice) { return choice.second == id; });
    std::string error;
    if (!writeStoreState(store.dir, store.state, &error)) return failure(error, revisionDir);
    result.ok = true;
    result.path = normalizePath(revisionDir);
    result.restartRequired = restart;
    result.message = restart ? "Plugin deactivated. Restart required to unload native code." : "Plugin deactivated.";
    return result;
}

StoreResult installPluginPackage(const std::string& packagePath) {
    return installPluginPackageAt(core::primaryPluginDirectory(), packagePath);
}

StoreResult deactivatePluginPackage(const std::string& pluginIdOrRevisionDir) {
    return deactivatePluginPackageAt(core::primaryPluginDirectory(), pluginIdOrRevisionDir);
}

}  // namespace orvane::plugin

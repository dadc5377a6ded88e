#include "plugin/store_layout.hpp"

#include "core/log.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "platform/file_replace.hpp"
#include "plugin/package_extraction.hpp"
#include "plugin/package_inspection.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

fs::path fromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }
std::string toUtf8(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

bool fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

// The state file's text: sorted keys, two spaces per level, one newline after.
bool renderState(const StoreState& state, std::string& text) {
    nlohmann::json root = nlohmann::json::object();
    root["activePackages"] = nlohmann::json::object();
    root["controllerDrivers"] = nlohmann::json::object();
    for (const auto& [k, v] : state.activePackages) root["activePackages"][k] = v;
    for (const auto& [k, v] : state.controllerDrivers) root["controllerDrivers"][k] = v;
    root["schemaVersion"] = 1;
    try {
        text = root.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        return false;  // a name or value that is not UTF-8
    }
    return true;
}

}  // namespace

std::mutex& storeMutex() { return core::pluginStoreMutex(); }

bool isPathInside(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           (path[directory.size()] == '/' || path[directory.size()] == '\\');
}

std::string revisionName(const std::string& version, const std::string& sha256) {
    return version + "-" + sha256.substr(0, 12);
}

std::string joinPath(const std::string& base, std::initializer_list<std::string> parts) {
    fs::path p = fromUtf8(base);
    for (const auto& part : parts) p /= fromUtf8(part);
    return toUtf8(p);
}

bool writeStoreState(const std::string& storeDirectory, const StoreState& state, std::string* error) {
    std::error_code ec;
    fs::create_directories(fromUtf8(storeDirectory), ec);
    if (ec) return fail(error, "Failed to create plugin store: " + ec.message());
    std::string text;
    if (!renderState(state, text)) return fail(error, "Failed to write plugin state");
    const auto result = platform::replaceFileContents(fromUtf8(stateFilePath(storeDirectory)), text);
    if (result.ok) return true;
    // The replace routine names its failing step first; only the final rename
    // is a failure to replace, every earlier step a failure to write.
    if (result.error.rfind("cannot replace", 0) == 0) {
        return fail(error, "Failed to replace plugin state file: " + result.error);
    }
    return fail(error, "Failed to write plugin state: " + result.error);
}

std::string storeLockPath(const std::string& storeDirectory) { return joinPath(storeDirectory, {".store.lock"}); }

StoreLock::StoreLock(const std::string& lockFilePath, std::optional<std::chrono::milliseconds> wait) {
    locked = lock_.lock(fromUtf8(lockFilePath), wait.value_or(std::chrono::milliseconds(-1)));
    if (locked) return;
    const std::string number = std::to_string(lock_.errorNumber());
    message = lock_.openFailed() ? "Failed to open the plugin store lock (system error " + number + ")"
                                 : "Failed to lock the plugin store (system error " + number + ")";
}

std::size_t removeStagingFolders(const std::string& storeDirectory) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fromUtf8(joinPath(storeDirectory, {"staging"})), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code removeError;
        if (fs::remove_all(it->path(), removeError) > 0 && !removeError) ++removed;
    }
    return removed;
}

std::size_t removeStaleStagingAt(const std::string& storeDirectory) {
    if (storeDirectory.empty()) return 0;
    std::lock_guard lock(storeMutex());
    const std::string storeDir = normalizePath(storeDirectory);
    std::error_code ec;
    if (fs::is_empty(fromUtf8(joinPath(storeDir, {"staging"})), ec) || ec) return 0;
    StoreLock storeLock(storeLockPath(storeDir), std::chrono::milliseconds(0));
    if (!storeLock.locked) return 0;
    return removeStagingFolders(storeDir);
}

void removeStaleStagingAtStart() {
    const std::string& store = core::primaryPluginDirectory();
    if (const std::size_t removed = removeStaleStagingAt(store); removed > 0)
        log::logInfo("Plugin store: removed " + std::to_string(removed) +
                     (removed == 1 ? " staging folder" : " staging folders") +
                     " left by an installation that did not finish, in " + joinPath(store, {"staging"}));
}

std::optional<InstalledPackage> verifyInstalledRevision(const std::string& storeDirectory, const std::string& pluginId,
                                                        const std::string& revision) {
    InstalledPackage out;
    out.revisionDir = joinPath(storeDirectory, {"packages", pluginId, revision});
    out.archivePath = joinPath(out.revisionDir, {"archive.orvaneplugin"});
    PackageInspection inspection = inspectPackage(out.archivePath);
    if (!inspection.valid || inspection.manifest.id != pluginId) return std::nullopt;
    if (revisionName(inspection.manifest.version, inspection.sha256) != revision) return std::nullopt;
    out.entrypointPath = joinPath(out.revisionDir, {inspection.entrypoint});
    std::error_code ec;
    if (!fs::is_regular_file(fromUtf8(out.entrypointPath), ec)) return std::nullopt;
    out.manifest = std::move(inspection.manifest);
    out.revision = revision;
    out.sha256 = std::move(inspection.sha256);
    return out;
}

std::string verifiedPackageKey(const std::string& storeDirectory, const std::string& pluginId,
                               const std::string& revision) {
    return storeDirectory + "\n" + pluginId + "\n" + revision;
}

VerifiedPackageCache& verifiedPackageCache() {
    static VerifiedPackageCache cache;
    return cache;
}

std::vector<InstalledPackage> loadActivePackages(const std::string& storeDirectory) {
    std::lock_guard lock(storeMutex());
    if (storeDirectory.empty()) return {};
    const std::string storeDir = normalizePath(storeDirectory);
    bool valid = false;
    const StoreState state = readStoreState(storeDir, &valid);
    std::vector<InstalledPackage> out;
    auto& cache = verifiedPackageCache();
    for (const auto& [id, revision] : state.activePackages) {
        const std::string key = verifiedPackageKey(storeDir, id, revision);
        auto it = cache.find(key);
        if (it == cache.end()) it = cache.emplace(key, verifyInstalledRevision(storeDir, id, revision)).first;
        if (it->second) out.push_back(*it->second);
    }
    std::sort(out.begin(), out.end(),
              [](const InstalledPackage& a, const InstalledPackage& b) { return a.manifest.id < b.manifest.id; });
    return out;
}

std::string installedRevisionDamage(const std::string& storeDirectory, const std::string& pluginId,
                                    const std::string& revision, bool compareLibrary, std::string* archiveSha256) {
    const std::string revisionDir = joinPath(storeDirectory, {"packages", pluginId, revision});
    const std::string archive = joinPath(revisionDir, {"archive.orvaneplugin"});
    std::error_code ec;
    if (!fs::is_directory(fromUtf8(revisionDir), ec)) return "its folder " + revisionDir + " is missing";
    if (!fs::exists(fromUtf8(archive), ec)) return "its archive " + archive + " is missing";
    const PackageInspection inspection = inspectPackage(archive);
    if (!inspection.valid) return "its archive " + archive + " is damaged (" + inspection.message + ")";
    if (inspection.manifest.id != pluginId || revisionName(inspection.manifest.version, inspection.sha256) != revision)
        return "its archive " + archive + " holds another package";
    if (archiveSha256 != nullptr) *archiveSha256 = inspection.sha256;
    const std::string library = joinPath(revisionDir, {inspection.entrypoint});
    if (!fs::is_regular_file(fromUtf8(library), ec)) return "its library " + library + " is missing";
    if (compareLibrary && !entryMatchesFile(archive, inspection.entrypoint, library))
        return "its library " + library + " differs from the one in its package";
    return {};
}

namespace {

// Why a revision that failed verification cannot be used, found once per
// process like the verification itself. Read and written with storeMutex().
std::map<std::string, std::string>& unusableReasonCache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

}  // namespace

ActivePackages readActivePackages(const std::string& storeDirectory) {
    std::lock_guard lock(storeMutex());
    if (storeDirectory.empty()) return {};
    const std::string storeDir = normalizePath(storeDirectory);
    bool valid = false;
    const StoreState state = readStoreState(storeDir, &valid);
    ActivePackages out;
    auto& verified = verifiedPackageCache();
    auto& reasons = unusableReasonCache();
    for (const auto& [id, revision] : state.activePackages) {
        const std::string key = verifiedPackageKey(storeDir, id, revision);
        auto it = verified.find(key);
        if (it == verified.end()) it = verified.emplace(key, verifyInstalledRevision(storeDir, id, revision)).first;
        if (it->second) {
            out.usable.push_back(*it->second);
            continue;
        }
        auto reason = reasons.find(key);
        if (reason == reasons.end()) {
            std::string text = installedRevisionDamage(storeDir, id, revision, false);
            // Refused by the verification for a reason its own checks do not name.
            if (text.empty()) text = "its installed revision " + revision + " cannot be verified";
            reason = reasons.emplace(key, std::move(text)).first;
        }
        out.unusable.push_back({id, revision, joinPath(storeDir, {"packages", id, revision}), reason->second});
    }
    // The state's map is ordered by id; a manifest's id is the id it is stored under.
    return out;
}

std::vector<UnusablePackage> unusableActivePackages(const std::string& storeDirectory) {
    return readActivePackages(storeDirectory).unusable;
}

std::string unusablePackageText(const UnusablePackage& package) {
    return "Plugin " + package.pluginId + " is active but cannot be used: " + package.reason +
           ". Install its package again to repair it, or remove it.";
}

void reportUnusableActivePackagesAtStart() {
    for (const auto& package : unusableActivePackages(core::primaryPluginDirectory()))
        log::logError("Plugin store: " + unusablePackageText(package));
}

bool setControllerDriverAt(const std::string& storeDirectory, const std::string& controllerType,
                           const std::string& typeId, std::string* error) {
    if (controllerType.empty()) return fail(error, "Controller type is empty");
    if (storeDirectory.empty()) return fail(error, "Plugin directory is disabled");
    std::lock_guard lock(storeMutex());
    const std::string storeDir = normalizePath(storeDirectory);
    std::error_code ec;
    fs::create_directories(fromUtf8(storeDir), ec);
    if (ec) return fail(error, "Failed to create plugin store: " + ec.message());
    StoreLock storeLock(storeLockPath(storeDir));
    if (!storeLock.locked) return fail(error, storeLock.message);
    bool valid = false;
    StoreState state = readStoreState(storeDir, &valid);
    if (!valid) return fail(error, "Plugin state.json is invalid; refusing to overwrite it");
    if (typeId.empty())
        state.controllerDrivers.erase(controllerType);
    else
        state.controllerDrivers[controllerType] = typeId;
    return writeStoreState(storeDir, state, error);
}

bool setControllerDriver(const std::string& controllerType, const std::string& typeId, std::string* error) {
    return setControllerDriverAt(core::primaryPluginDirectory(), controllerType, typeId, error);
}

std::string userPluginDirectory() { return core::primaryPluginDirectory(); }

}  // namespace orvane::plugin

#include "plugin/store_install.hpp"

#include "plugin/containment/plugin_hold.hpp"

#include "core/log.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "platform/file_modes.hpp"
#include "platform/file_replace.hpp"
#include "plugin/package_extraction.hpp"
#include "plugin/package_inspection.hpp"
#include "plugin/package_native_check.hpp"
#include "plugin/store_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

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

bool removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(fromUtf8(path), ec);
    return !ec;
}

const std::string& statusBase(const PluginStatus& s) { return s.packageDir.empty() ? s.path : s.packageDir; }

std::function<void(InstallStep)>& installStepHook() {
    static std::function<void(InstallStep)> hook;
    return hook;
}

void reach(InstallStep step) {
    if (const auto& hook = installStepHook()) hook(step);
}

// The store directory made ready and locked, its state read as valid, and
// what unfinished installations left there removed.
struct OpenStore {
    std::string dir;
    std::optional<StoreLock> lock;
    StoreState state;
};

// What an operation left undone when the store cannot be written, and what to do again.
struct Undone {
    std::string outcome;
    std::string retry;
};
const Undone kInstallUndone{"nothing was installed", "install again"};
const Undone kRemoveUndone{"nothing was removed", "remove it again"};

// `message`, or the sentence for a store that cannot be written when `systemError` is why.
std::string unlessUnwritable(const std::string& storeDir, int systemError, const Undone& undone,
                             const std::string& message) {
    std::string text = unwritableStoreText(storeDir, systemError, undone.outcome, undone.retry);
    return text.empty() ? message : text;
}

bool openStore(const std::string& storeDirectory, OpenStore& store, StoreResult& result, const Undone& undone) {
    store.dir = normalizePath(storeDirectory);
    std::error_code ec;
    if (!platform::createOwnFolders(fromUtf8(store.dir), ec)) {
        result = failure(
            unlessUnwritable(store.dir, ec.value(), undone, "Failed to create plugin store: " + ec.message()));
        return false;
    }
    store.lock.emplace(storeLockPath(store.dir));
    if (!store.lock->locked) {
        result = failure(unlessUnwritable(store.dir, store.lock->systemError, undone, store.lock->message));
        return false;
    }
    bool valid = false;
    store.state = readStoreState(store.dir, &valid);
    if (!valid) {
        result = failure("Plugin state.json is invalid; refusing to overwrite it");
        return false;
    }
    // No installation runs while this process holds the store lock, so what
    // is in staging was left by one that did not finish.
    logRemovedLeftovers(store.dir, removeUnfinishedInstalls(store.dir, store.state));
    return true;
}

// The staging folder of one installation: removed when it goes out of scope,
// unless it must keep its record of a placed revision for the next start.
struct Staging {
    std::string path;
    bool keep = false;
    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() { remove(); }
    void remove() {
        if (!path.empty() && !keep && removeTree(path)) path.clear();
    }
};

// Copies a file into a new one; 0, or the system's error number of the step
// that failed. The standard library's copy reports a full disk as an
// input/output error. The copy is the program's own file, runnable when
// `keepProgram` and the original is.
int copyToNewFile(const std::string& from, const std::string& to, bool keepProgram = false) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) return errno;
    struct stat source {};
    const bool program = keepProgram && ::fstat(in, &source) == 0 && (source.st_mode & 0111) != 0;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (out < 0 || !platform::setOwnMode(out, program ? platform::kOwnProgramMode : platform::kOwnFileMode)) {
        const int error = errno;
        if (out >= 0) {
            ::close(out);
            ::unlink(to.c_str());
        }
        ::close(in);
        return error;
    }
    std::vector<char> buffer(1u << 20);
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        for (ssize_t done = 0; done < n && error == 0;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR) error = errno;
            if (w > 0) done += w;
        }
        if (error != 0) break;
    }
    ::close(in);
    if (::close(out) != 0 && error == 0) error = errno;
    return error;
}

// Why a commit failed, beside its message.
struct CommitFailure {
    int systemError = 0;        // the system's error number of the step that failed, when it gave one
    bool changedStore = false;  // the revision folder moved aside could not be put back
};

// Carries what the plugin keeps in its revision folder `from` (files the
// package does not hold) into `to`, the package's files unpacked: each entry
// that `to` lacks is linked there (copied where the file system cannot link),
// a folder made and filled the same way. Links are carried as links, never
// followed; a folder of the package is entered, anything else `to` has wins.
bool carryOwnFiles(const fs::path& from, const fs::path& to, int depth, std::string& error, int& systemError) {
    constexpr int kMaxDepth = 64;
    if (depth > kMaxDepth) {
        error = "its folders nest more than " + std::to_string(kMaxDepth) + " deep at " + from.string();
        return false;
    }
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        std::error_code typeError;
        const auto sourceType = fs::symlink_status(source, typeError).type();
        const auto targetType = fs::symlink_status(target, typeError).type();
        if (sourceType == fs::file_type::directory) {
            if (targetType == fs::file_type::not_found) platform::createOwnFolder(target, ec);
            if (ec) break;
            if (fs::symlink_status(target, typeError).type() != fs::file_type::directory) continue;
            if (!carryOwnFiles(source, target, depth + 1, error, systemError)) return false;
            continue;
        }
        if (targetType != fs::file_type::not_found) continue;  // the package holds it: put back
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) == 0) continue;
        const int linkError = errno;
        if (sourceType == fs::file_type::symlink) {
            fs::copy_symlink(source, target, ec);
        } else if (sourceType == fs::file_type::regular) {
            if (const int copyError = copyToNewFile(source.string(), target.string(), true); copyError != 0)
                ec = std::error_code(copyError, std::generic_category());
        } else {
            ec = std::error_code(linkError, std::generic_category());
        }
        if (ec) {
            systemError = ec.value();
            error = "cannot keep " + source.string() + ": " + ec.message();
            return false;
        }
    }
    if (ec) {
        systemError = ec.value();
        error = "cannot keep what " + from.string() + " holds: " + ec.message();
        return false;
    }
    return true;
}

// Stages, checks, extracts and commits a package as its revision folder. A
// new folder is recorded in the staging folder before it is placed; a
// damaged folder already there is recorded, moved aside first and goes with
// the staging folder, what the plugin keeps in it carried into the new one;
// `damage` names it in the failure when it cannot be moved.
// On false `result` holds the failure.
bool commitRevision(const std::string& storeDir, const std::string& packagePath, const PackageInspection& first,
                    const std::string& revision, const std::string& revisionDir, const std::string& damage,
                    Staging& staging, bool& placedNew, CommitFailure& why, StoreResult& result) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::string path = joinPath(
        storeDir, {"staging", first.manifest.id + "-" +
                                  std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())});
    std::error_code ec;
    if (!platform::createOwnFolder(fromUtf8(path), ec)) {
        why.systemError = ec.value();
        result = failure("Failed to create staging directory: " + ec.message());
        return false;
    }
    staging.path = path;
    const auto abandon = [&](std::string message, int systemError = 0) {
        why.systemError = systemError;
        staging.remove();
        result = failure(std::move(message));
        return false;
    };
    const std::string source = joinPath(path, {"source.orvaneplugin"});
    if (const int copyError = copyToNewFile(packagePath, source); copyError != 0)
        return abandon("Failed to stage package archive: " + std::string(std::strerror(copyError)), copyError);
    const PackageInspection copy = inspectPackage(source);
    if (!copy.valid || copy.sha256 != first.sha256)
        return abandon("Plugin package changed while it was being installed");
    const std::string payload = joinPath(path, {"payload"});
    std::string message;
    int extractError = 0;
    if (!extractPackage(source, payload, nullptr, &message, kMaxPackageExpandedBytes, &extractError))
        return abandon(message, extractError);
    fs::rename(fromUtf8(source), fromUtf8(joinPath(payload, {"archive.orvaneplugin"})), ec);
    if (ec) return abandon("Failed to preserve package archive: " + ec.message(), ec.value());
    const bool fresh = !isDirectory(revisionDir);
    if (fresh) {
        // Written before the folder is placed: a start that finds it while
        // state.json does not name the revision removes the folder.
        const auto record = platform::replaceFileContents(fromUtf8(joinPath(path, {kPlacedRevisionRecord})),
                                                          first.manifest.id + "\n" + revision + "\n");
        if (!record.ok) return abandon("Failed to record the installation: " + record.error, record.errorNumber);
    }
    const std::string aside = joinPath(path, {kMovedAsideFolder});
    const bool repair = !damage.empty() && !fresh;
    if (repair) {
        const auto cannotRepair = [&](const std::string& reason) {
            return "Plugin " + first.manifest.id + " is damaged: " + damage + ". It could not be repaired (" + reason +
                   "): remove it, restart, then install it again.";
        };
        // Linked, so the folder moved aside stays whole until the repaired one is in place.
        std::string carryError;
        int carrySystemError = 0;
        std::error_code typeError;
        // A link in the revision's place is not followed to carry what it points at.
        const bool realFolder = fs::is_directory(fs::symlink_status(fromUtf8(revisionDir), typeError));
        if (realFolder && !carryOwnFiles(fromUtf8(revisionDir), fromUtf8(payload), 0, carryError, carrySystemError))
            return abandon(cannotRepair(carryError), carrySystemError);
        // Written before the move: a start that finds the revision's place
        // empty puts the folder moved aside back.
        const auto record = platform::replaceFileContents(fromUtf8(joinPath(path, {kMovedRevisionRecord})),
                                                          first.manifest.id + "\n" + revision + "\n");
        if (!record.ok) return abandon("Failed to record the repair: " + record.error, record.errorNumber);
        // Renamed, not rewritten: a library this process has loaded keeps its file.
        fs::rename(fromUtf8(revisionDir), fromUtf8(aside), ec);
        if (ec) return abandon(cannotRepair(ec.message()), ec.value());
        reach(InstallStep::AfterMovedAside);
    }
    fs::rename(fromUtf8(payload), fromUtf8(revisionDir), ec);
    if (ec && repair) {
        std::error_code back;
        fs::rename(fromUtf8(aside), fromUtf8(revisionDir), back);
        if (back) {
            // The staging folder keeps the only copy; the next start puts it back.
            staging.keep = true;
            why.systemError = ec.value();
            why.changedStore = true;
            result = failure("Failed to commit plugin revision: " + ec.message() + ". Its damaged folder is in " +
                                 aside + " and could not be put back (" + back.message() +
                                 "); the next start of either program puts it back.",
                             revisionDir);
            return false;
        }
    }
    if (ec) return abandon("Failed to commit plugin revision: " + ec.message(), ec.value());
    placedNew = fresh;
    return true;
}

// The verified outcome of a revision from the cache, verified (without the
// cache's lock: it hashes the archive) and cached when it is not there yet.
std::optional<InstalledPackage> cachedVerification(const std::string& storeDir, const std::string& id,
                                                   const std::string& revision) {
    const std::string key = verifiedPackageKey(storeDir, id, revision);
    {
        std::lock_guard lock(storeMutex());
        const auto& cache = verifiedPackageCache();
        if (const auto it = cache.find(key); it != cache.end()) return it->second;
    }
    auto verified = verifyInstalledRevision(storeDir, id, revision);
    std::lock_guard lock(storeMutex());
    return verifiedPackageCache().emplace(key, std::move(verified)).first->second;
}

// The sentence that says an install replaces a plugin of the same id from
// another publisher; empty when it does not.
std::string vendorChangeText(const std::string& storeDir, const StoreState& state, const PluginManifest& incoming,
                             const std::string& revision) {
    const auto active = state.activePackages.find(incoming.id);
    if (active == state.activePackages.end() || active->second == revision) return {};
    const auto replaced = cachedVerification(storeDir, incoming.id, active->second);
    if (!replaced || replaced->manifest.vendor == incoming.vendor) return {};
    return " It replaces " + incoming.id + " from \"" + replaced->manifest.vendor + "\" with the one from \"" +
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

std::string fullDiskText(const std::string& storeDir) {
    return "The disk holding the plugin store (" + storeDir + ") is full";
}

// A failure for lack of space before anything in the store changed: what the
// package needs there and what is free.
std::string fullDiskBeforeCommitText(const std::string& storeDir, const std::string& packagePath,
                                     const std::string& cause) {
    std::error_code ec;
    const auto packageBytes = fs::file_size(fromUtf8(packagePath), ec);
    const std::uintmax_t needed = unpackedBytes(packagePath) + (ec ? 0 : packageBytes);
    const auto space = fs::space(fromUtf8(storeDir), ec);
    const std::string free = ec ? std::string() : ", and " + byteSizeText(space.available) + " are free";
    return fullDiskText(storeDir) + ": the package needs " + byteSizeText(needed) +
           " there (its files unpacked and a copy of the package)" + free +
           ". Nothing in the store was changed; free some space, then install it again. (" + cause + ")";
}

// What the next start loads of `id`, from the state it will read.
std::string nextStartText(const StoreState& state, const std::string& id, const std::string& revision, bool putBack) {
    const auto active = state.activePackages.find(id);
    if (active == state.activePackages.end())
        return id + " is not active in state.json, so the next start does not load it";
    if (active->second == revision)
        return std::string("state.json still names this revision, so the next start loads ") +
               (putBack ? "the files that were put back" : "it as before");
    return "state.json still names revision " + active->second + ", so the next start loads that one";
}

// The failure of the final write of state.json. A revision folder this
// installation placed is removed again; one it repaired keeps the files put back.
StoreResult stateNotWritten(const OpenStore& store, const std::string& id, const std::string& revision,
                            const std::string& revisionDir, bool placedNew, const std::string& damage,
                            const std::string& error, int systemError, Staging& staging) {
    const bool full = isDiskFullError(systemError);
    if (placedNew) {
        const bool removed = removeTree(revisionDir);
        // Not removed: the staging folder keeps its record, and the next start removes the folder.
        staging.keep = !removed;
        const std::string after = removed ? "They were removed again; nothing was installed."
                                          : "They could not be removed now (" + revisionDir +
                                                "); the next start of either program removes them.";
        const std::string unwritable = unwritableStoreText(store.dir, systemError, kInstallUndone.outcome,
                                                           kInstallUndone.retry);
        if (!unwritable.empty()) return failure(removed ? unwritable : unwritable + " " + after, revisionDir);
        if (!full) return failure(removed ? error : error + ". " + after, revisionDir);
        return failure(fullDiskText(store.dir) +
                           ": the package's files were unpacked, but state.json could not be "
                           "written (" +
                           error + "). " + after + " Free some space, then install it again.",
                       revisionDir);
    }
    const std::string cause = full ? fullDiskText(store.dir) + " (" + error + ")" : error;
    const std::string next = nextStartText(store.state, id, revision, !damage.empty());
    if (!damage.empty())
        return failure("The package's files were put back in " + revisionDir + " (" + damage +
                           "), but state.json could not be written: " + cause + ". " + next + ".",
                       revisionDir);
    if (!full) return failure(error, revisionDir);
    return failure("state.json could not be written: " + cause + ". " + next + ".", revisionDir);
}

}  // namespace

void setInstallStepHookForTesting(std::function<void(InstallStep)> hook) { installStepHook() = std::move(hook); }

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
    // A library for another machine would only fail at the next start: refused before the store is touched.
    if (auto foreign = foreignNativeLibrary(packagePath, first)) return failure(std::move(*foreign));
    const std::string& id = first.manifest.id;

    // The store lock, not storeMutex(): a frame that lists the store never
    // waits while this compares, unpacks or hashes.
    OpenStore store;
    StoreResult result;
    if (!openStore(storeDirectory, store, result, kInstallUndone)) return result;

    const std::string revision = revisionName(first.manifest.version, first.sha256);
    const std::string revisionDir = joinPath(store.dir, {"packages", id, revision});
    std::error_code ec;
    if (!platform::createOwnFolders(fromUtf8(joinPath(store.dir, {"staging"})), ec) ||
        !platform::createOwnFolders(fromUtf8(joinPath(store.dir, {"packages", id})), ec)) {
        const std::string message = "Failed to create plugin store: " + ec.message();
        return failure(isDiskFullError(ec.value()) ? fullDiskBeforeCommitText(store.dir, packagePath, message)
                                                   : unlessUnwritable(store.dir, ec.value(), kInstallUndone, message));
    }
    bool collision = false;
    const bool existed = isDirectory(revisionDir);
    const std::string damage = damageBefore(store.dir, store.state, id, revision, revisionDir, first.sha256, collision);
    if (collision)
        return failure("Installed revision is missing, corrupt, or has a hash-prefix collision", revisionDir);
    // An intact revision is not unpacked again; a damaged one gets the package's files back.
    Staging staging;
    bool placedNew = false;
    if (!existed || !damage.empty()) {
        CommitFailure why;
        if (!commitRevision(store.dir, packagePath, first, revision, revisionDir, damage, staging, placedNew, why,
                            result)) {
            if (isDiskFullError(why.systemError))
                result.message = fullDiskBeforeCommitText(store.dir, packagePath, result.message);
            else if (!why.changedStore)
                result.message = unlessUnwritable(store.dir, why.systemError, kInstallUndone, result.message);
            return result;
        }
        // A folder put back where state.json already names it is a repair, not a new revision.
        const auto active = store.state.activePackages.find(id);
        if (active != store.state.activePackages.end() && active->second == revision) placedNew = false;
    }

    const auto verified = verifyInstalledRevision(store.dir, id, revision);
    if (!verified || verified->sha256 != first.sha256) {
        if (placedNew) removeTree(revisionDir);
        return failure("Installed revision is missing, corrupt, or has a hash-prefix collision", revisionDir);
    }

    const std::string normalized = normalizePath(revisionDir);
    bool alreadyLoaded = false;
    // Only a revision whose library loaded is in use; one that failed to load
    // is installed again and loads at the next start.
    for (const auto& s : snapshotPluginStatuses())
        if (s.state == PluginState::Loaded && normalizePath(statusBase(s)) == normalized) alreadyLoaded = true;

    // Loaded but not active: removed in this session, or another revision
    // installed over it since. Installing it again is an install.
    const auto wasActive = store.state.activePackages.find(id);
    const bool alreadyActive = alreadyLoaded && wasActive != store.state.activePackages.end() &&
                               wasActive->second == revision;
    const std::string vendorChange = vendorChangeText(store.dir, store.state, first.manifest, revision);
    reach(InstallStep::BeforeStateWrite);
    {
        // Cached before state.json names it, so no reader hashes it under the lock.
        std::lock_guard lock(storeMutex());
        verifiedPackageCache()[verifiedPackageKey(store.dir, id, revision)] = verified;
    }
    StoreState next = store.state;
    next.activePackages[id] = revision;
    std::string error;
    int systemError = 0;
    if (!writeStoreState(store.dir, next, &error, &systemError))
        return stateNotWritten(store, id, revision, revisionDir, placedNew, damage, error, systemError, staging);
    staging.remove();
    // Installed again: a hold after a crash ends; the next start loads it.
    releaseHeldPlugin(normalizePath(store.dir), id);
    result.ok = true;
    result.path = normalized;
    // Only a copy that runs and stayed active is in use as installed. One
    // removed (or replaced) in this session was let go of: its family may be
    // gone from the running program, and its removal already asked for a
    // restart; saying it runs beside that would say two things.
    result.restartRequired = !alreadyActive;
    if (!damage.empty()) {
        result.message = "Plugin repaired: " + damage + "; the package's files were put back." +
                         (alreadyActive ? "" : " Restart required to load native code.");
    } else {
        result.message = alreadyActive ? "Plugin is already active."
                                       : "Plugin installed. Restart required to load native code.";
    }
    result.message += vendorChange;
    if (!damage.empty() || !vendorChange.empty()) log::logInfo("Plugin store: " + id + ": " + result.message);
    return result;
}

StoreResult deactivatePluginPackageAt(const std::string& storeDirectory, const std::string& pluginIdOrRevisionDir) {
    if (storeDirectory.empty()) return failure("Plugin directory is disabled");
    OpenStore store;
    StoreResult result;
    if (!openStore(storeDirectory, store, result, kRemoveUndone)) return result;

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
    int systemError = 0;
    if (!writeStoreState(store.dir, store.state, &error, &systemError))
        return failure(unlessUnwritable(store.dir, systemError, kRemoveUndone, error), revisionDir);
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

#pragma once
// The plugin store: the user plugin directory as a store of installed package
// revisions ("packages/<id>/<version>-<12 hex>"), its "state.json" (active
// revision per plugin, driver choice per controller family), the inter-process
// lock ".store.lock", path normalisation and containment, and verification of
// installed revisions with a process-wide cache.
//
// Threads: any. Writers take StoreLock (".store.lock"), which also excludes
// the other threads of this process, and storeMutex() only for the moments
// they touch the verification cache, so a reader (the GUI's frame) never
// waits while an installation unpacks or compares. Lock order: StoreLock,
// then storeMutex(), then the plugin status registry's lock. Readers take
// storeMutex() alone; storeMutex() is not recursive and no operation here
// calls another that takes it.

#include "core/registry/controller_drivers.hpp"
#include "core/registry/plugin_directories.hpp"
#include "core/registry/store_state.hpp"
#include "platform/file_lock.hpp"
#include "plugin/package_manifest.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::plugin {

using core::currentControllerDrivers;
using core::normalizePath;
using core::readControllerDrivers;
using core::readStoreState;
using core::readStringMap;
using core::stateFilePath;
using core::StoreState;

// The process-wide mutex of the plugin store (shared with the registry's reader).
std::mutex& storeMutex();

// True when `path` names something strictly inside `directory` (a name
// follows its separator), both normalized texts or both package entry names;
// never inside an empty `directory`.
bool isPathInside(const std::string& path, const std::string& directory);

// The text of `path` before its last "/"; empty for a bare name.
std::string folderOf(const std::string& path);

// `version` + "-" + the first 12 characters of `sha256` (all when shorter).
std::string revisionName(const std::string& version, const std::string& sha256);

// Joins UTF-8 path parts with the platform's separator.
std::string joinPath(const std::string& base, std::initializer_list<std::string> parts);

// Rewrites "state.json" of `storeDirectory` (created when missing) through the
// platform's replace routine. On false `error` holds the message and
// `systemError` the system's error number, when it gave one.
bool writeStoreState(const std::string& storeDirectory, const StoreState& state, std::string* error,
                     int* systemError = nullptr);

// A number of bytes as a person reads it: "512 bytes", "36 KiB", "157.3 MiB".
std::string byteSizeText(std::uintmax_t bytes);

// True for the system's error numbers of a full disk (or a full quota on it).
bool isDiskFullError(int systemError);

// The sentence for a store that cannot be written (a read-only file system,
// or no permission), with the way out; empty for any other error number.
// `outcome` says what was left undone ("nothing was installed"), `retry` what
// to do again ("install again").
std::string unwritableStoreText(const std::string& storeDirectory, int systemError, const std::string& outcome,
                                const std::string& retry);

// The store's exclusive inter-process lock, held for the object's lifetime.
class StoreLock {
public:
    // Waits for the lock as long as it takes, or at most `wait` when given.
    explicit StoreLock(const std::string& lockFilePath, std::optional<std::chrono::milliseconds> wait = std::nullopt);
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    bool locked = false;
    std::string message;  // why it is not locked
    int systemError = 0;  // the system's error number when it is not locked

private:
    platform::FileLock lock_;
};

// The lock file of a store directory.
std::string storeLockPath(const std::string& storeDirectory);

// The record an installation writes into its staging folder ("<id>\n<revision>\n")
// before it places a new revision folder, removed with that staging folder
// once state.json names the revision. Found at a later open, it marks the
// revision folder as placed by an installation that did not finish.
inline constexpr const char* kPlacedRevisionRecord = "placed-revision";

// The record a repair writes into its staging folder ("<id>\n<revision>\n")
// before it moves the damaged revision folder aside there, as
// kMovedAsideFolder. Found at a later open with the revision's place empty,
// the folder moved aside is the only copy: it is put back.
inline constexpr const char* kMovedRevisionRecord = "moved-revision";
inline constexpr const char* kMovedAsideFolder = "damaged";

// One thing an installation that did not finish left, and how much it held.
struct RemovedLeftover {
    // PutBack is not removed: a revision folder a repair had moved aside, put
    // back in its place (`path`).
    enum class Kind { StagingFolder, RevisionFolder, StateTemporary, PutBack };
    Kind kind = Kind::StagingFolder;
    std::string path;
    std::uintmax_t bytes = 0;

    friend bool operator==(const RemovedLeftover&, const RemovedLeftover&) = default;
};

// Removes what installations that did not finish left in the store: every
// folder in "staging", each revision folder whose staging folder records it
// as newly placed while `state` does not name it active, and the temporary
// files of state writes that no write holds. A revision folder a repair moved
// aside is put back first when its place is empty, and its staging folder
// stays when it cannot be. A revision that a finished
// installation left (an older one after an upgrade, one Remove deactivated)
// has no such record and stays. Only for a caller that holds the store lock
// (no installation runs then) and has read `state` as valid.
std::vector<RemovedLeftover> removeUnfinishedInstalls(const std::string& storeDirectory, const StoreState& state);

// What a start of either program does: the same in the store at
// `storeDirectory`, unless another process holds the store lock (an
// installation may be running there; then a later start or installation
// removes them) or state.json cannot be read (then nothing is removed).
// Never waits for the lock and creates nothing.
std::vector<RemovedLeftover> removeUnfinishedInstallsAt(const std::string& storeDirectory);
// One log line for each kind of leftover removed, with its paths and sizes.
void logRemovedLeftovers(const std::string& storeDirectory, const std::vector<RemovedLeftover>& removed);
// removeUnfinishedInstallsAt for the user store, logged.
void removeStaleStagingAtStart();

struct InstalledPackage {
    PluginManifest manifest;
    std::string revision;
    std::string revisionDir;
    std::string entrypointPath;
    std::string archivePath;
    std::string sha256;

    friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

// Inspects the revision's "archive.orvaneplugin" and checks it against the id
// and revision name it is stored under and its entrypoint on disk.
std::optional<InstalledPackage> verifyInstalledRevision(const std::string& storeDirectory, const std::string& pluginId,
                                                        const std::string& revision);

using VerifiedPackageCache = std::map<std::string, std::optional<InstalledPackage>>;
std::string verifiedPackageKey(const std::string& storeDirectory, const std::string& pluginId,
                               const std::string& revision);
// Read and written only with storeMutex() held.
VerifiedPackageCache& verifiedPackageCache();

// The verified active packages of a store, ascending by id; nothing for an
// empty text or an invalid state. Takes storeMutex(), never while it hashes.
std::vector<InstalledPackage> loadActivePackages(const std::string& storeDirectory);

// Called with the revision folder as verifyInstalledRevision begins, on the
// thread that verifies; empty to stop calling.
void setRevisionVerificationHookForTesting(std::function<void(const std::string& revisionDir)> hook);

// What is wrong with an installed revision, as the end of a sentence that
// begins with the plugin ("its folder ... is missing"), or empty when it is
// whole. Checks what verifyInstalledRevision checks; with `compareFiles`
// also that every file the package holds is there with the package's bytes
// (sizes first, then bytes). When the archive passes inspection and is
// stored under its own id and revision, `archiveSha256` gets its hash.
// Takes no lock: reads files only.
std::string installedRevisionDamage(const std::string& storeDirectory, const std::string& pluginId,
                                    const std::string& revision, bool compareFiles,
                                    std::string* archiveSha256 = nullptr);

// An active package that cannot be used, and why.
struct UnusablePackage {
    std::string pluginId;
    std::string revision;
    std::string revisionDir;
    std::string reason;  // installedRevisionDamage's text

    friend bool operator==(const UnusablePackage&, const UnusablePackage&) = default;
};

// The active packages of a store from one reading of its state, through the
// verification cache of loadActivePackages: those that passed (as
// loadActivePackages gives them) and those that failed, each ascending by
// id. Takes storeMutex(), never while it hashes.
struct ActivePackages {
    std::vector<InstalledPackage> usable;
    std::vector<UnusablePackage> unusable;
};
// How a read treats a revision the cache does not hold (another program
// installed it): Verify verifies it there and then; Background, for a frame,
// hands it to a thread of its own and gives what the last read of this store
// gave for that plugin (nothing when there was none) until it is verified.
enum class ActiveRead { Verify, Background };
ActivePackages readActivePackages(const std::string& storeDirectory, ActiveRead read = ActiveRead::Verify);
// Waits until the background thread has verified all it was handed, and ends it.
void finishBackgroundVerifications();
// Only the ones that failed.
std::vector<UnusablePackage> unusableActivePackages(const std::string& storeDirectory);

// The sentence that names one, with the way out.
std::string unusablePackageText(const UnusablePackage& package);

// What a start of either program does: one log line for each active package
// of the user store that cannot be used.
void reportUnusableActivePackagesAtStart();

// Sets (or, with an empty type id, clears) the driver choice of a family in
// the user store. On false `error` holds the message.
bool setControllerDriver(const std::string& controllerType, const std::string& typeId, std::string* error);
// The same on an explicit store directory.
bool setControllerDriverAt(const std::string& storeDirectory, const std::string& controllerType,
                           const std::string& typeId, std::string* error);

// The user plugin directory, the store (empty when disabled).
std::string userPluginDirectory();

}  // namespace orvane::plugin

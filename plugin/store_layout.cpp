/*
 * Keeps the plugin store's folder in order and decides which active packages can be used. The
 * state file names one revision for each active plugin, and a revision counts as usable once its
 * archive has been inspected and fits its folder's name. Outcomes, failures included, are cached
 * for the process by store, id and revision. Readers copy the state under storeMutex(), inspect
 * archives without it, then take it again to store and collect outcomes; a background thread can
 * do the inspecting for a caller that must not wait. Changing a driver choice and clearing up
 * unfinished installations run under the store's file lock instead.
 */
#include "plugin/store_layout.hpp"

#include "core/log.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "platform/file_modes.hpp"
#include "platform/file_replace.hpp"
#include "platform/forked_child.hpp"
#include "plugin/package_extraction.hpp"
#include "plugin/package_inspection.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

// Strings hold paths as UTF-8. Going through char8_t makes the conversion mean UTF-8 on every
// platform, where a plain char string would be read in the native narrow encoding.
fs::path fromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }
std::string toUtf8(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// Returns false so that a caller can store the text and leave in one statement. A null error drops
// the text.
bool fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

// The state file's text: sorted keys, two spaces per level, one newline after.
bool renderState(const StoreState& state, std::string& text) {
    // Both maps start as empty objects, so a state without entries is still written with both
    // keys, each as {}.
    nlohmann::json root = nlohmann::json::object();
    root["activePackages"] = nlohmann::json::object();
    root["controllerDrivers"] = nlohmann::json::object();
    for (const auto& [k, v] : state.activePackages) root["activePackages"][k] = v;
    for (const auto& [k, v] : state.controllerDrivers) root["controllerDrivers"][k] = v;
    root["schemaVersion"] = 1;
    try {
        // The strings are checked here, while they are written, not when they are assigned above.
        // If dump throws, text keeps its old value.
        text = root.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        return false;  // a name or value that is not UTF-8
    }
    return true;
}

}  // namespace

// Hands out core's own mutex, so code that takes it under either name excludes the other. It is a
// plain std::mutex and not recursive: functions here that take it must not be called by a thread
// that holds it.
std::mutex& storeMutex() { return core::pluginStoreMutex(); }

// Compares text only, so both paths must be normalized the same way and the directory must not end
// in a separator. The character after the prefix has to be a separator: /a/store2/x is not inside
// /a/store. The directory itself, with or without a final separator, is not inside either.
bool isPathInside(const std::string& path, const std::string& directory) {
    return !directory.empty() && path.size() > directory.size() + 1 &&
           path.compare(0, directory.size(), directory) == 0 &&
           (path[directory.size()] == '/' || path[directory.size()] == '\\');
}

// Looks for '/' alone. "a/b/c" gives "a/b"; a name without a slash and a path directly under the
// root, such as "/c", both give an empty string.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Version 1.2.0 with a hash starting 0123456789abcdef gives 1.2.0-0123456789ab. Verification
// rebuilds this name from the archive and compares it with the folder's, so another format would
// make revisions that are already installed fail.
std::string revisionName(const std::string& version, const std::string& sha256) {
    return version + "-" + sha256.substr(0, 12);
}

// Parts must be relative: appending an absolute path to an fs::path replaces what came before it.
// Names read from disk records are checked with isPlainComponent before they get here.
std::string joinPath(const std::string& base, std::initializer_list<std::string> parts) {
    fs::path p = fromUtf8(base);
    for (const auto& part : parts) p /= fromUtf8(part);
    return toUtf8(p);
}

// Takes no lock itself. A caller that changes the state holds the StoreLock from its read to this
// write, or a change made in between would be lost. systemError is set only when creating the
// folder or replacing the file fails, so the caller gives it a starting value.
bool writeStoreState(const std::string& storeDirectory, const StoreState& state, std::string* error, int* systemError) {
    std::error_code ec;
    if (!platform::createOwnFolders(fromUtf8(storeDirectory), ec)) {
        if (systemError != nullptr) *systemError = ec.value();
        return fail(error, "Failed to create plugin store: " + ec.message());
    }
    // The whole text is made before the file is touched, so a state that cannot be rendered leaves
    // the present file as it is.
    std::string text;
    if (!renderState(state, text)) return fail(error, "Failed to write plugin state");
    const auto result = platform::replaceFileContents(fromUtf8(stateFilePath(storeDirectory)), text);
    if (result.ok) return true;
    if (systemError != nullptr) *systemError = result.errorNumber;
    // The replace routine names its failing step first; only the final rename
    // is a failure to replace, every earlier step a failure to write.
    if (result.error.rfind("cannot replace", 0) == 0) {
        return fail(error, "Failed to replace plugin state file: " + result.error);
    }
    return fail(error, "Failed to write plugin state: " + result.error);
}

// Sizes below 10 KiB are given exactly: 10239 is "10239 bytes", 10240 is "10 KiB". KiB are rounded
// to the nearest, so the last size before the MiB branch, 1048575, reads "1024 KiB".
std::string byteSizeText(std::uintmax_t bytes) {
    constexpr std::uintmax_t kKiB = 1024;
    constexpr std::uintmax_t kMiB = kKiB * kKiB;
    if (bytes < 10 * kKiB) return std::to_string(bytes) + " bytes";
    if (bytes < kMiB) return std::to_string((bytes + kKiB / 2) / kKiB) + " KiB";
    // Counts tenths of a MiB in integers, with half a unit added to round. For 1950000 bytes that
    // is (19500000 + 524288) / 1048576 = 19, printed as "1.9 MiB".
    const std::uintmax_t tenths = (bytes * 10 + kMiB / 2) / kMiB;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// A used-up quota counts as a full disk. EDQUOT is not defined on every platform, hence the guard.
bool isDiskFullError(int systemError) {
    return systemError == ENOSPC
#ifdef EDQUOT
           || systemError == EDQUOT
#endif
        ;
}

// Returns an empty string for an error that is not about write access, which tells the caller to
// use its own message. outcome and retry are put into the middle of a sentence, as in "the driver
// choice was not saved" and "choose again", so they carry no capital or full stop.
std::string unwritableStoreText(const std::string& storeDirectory, int systemError, const std::string& outcome,
                                const std::string& retry) {
    std::string what;
    if (systemError == EROFS)
        what = "is on a read-only file system";
    else if (systemError == EACCES || systemError == EPERM)
        what = "is not writable";
    else
        return {};
    return "The plugin store (" + storeDirectory + ") " + what + ": " + outcome +
           ". Make it writable (or set XDG_DATA_HOME to a writable folder), then " + retry + ".";
}

std::string storeLockPath(const std::string& storeDirectory) { return joinPath(storeDirectory, {".store.lock"}); }

// A failure is reported through the members, so a caller must test locked before it touches the
// store. systemError and message are filled in only when the lock was not taken.
StoreLock::StoreLock(const std::string& lockFilePath, std::optional<std::chrono::milliseconds> wait) {
    locked = lock_.lock(fromUtf8(lockFilePath), wait.value_or(std::chrono::milliseconds(-1)));
    if (locked) return;
    systemError = lock_.errorNumber();
    const std::string number = std::to_string(lock_.errorNumber());
    message = lock_.openFailed() ? "Failed to open the plugin store lock (system error " + number + ")"
                                 : "Failed to lock the plugin store (system error " + number + ")";
}

namespace {

// What a folder holds in all, its files' sizes added up.
std::uintmax_t treeBytes(const fs::path& root) {
    std::uintmax_t total = 0;
    std::error_code ec;
    // An error ends the walk and leaves the sum so far, which is enough for the log text it is
    // used for. Links to folders are not followed, so the sum stays within the tree; a missing
    // root gives 0.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code sizeError;
        // is_regular_file looks through a link to its target, so links need the second test to
        // stay out of the sum.
        if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError) total += size;
        }
    }
    return total;
}

// One path component the store could have made: not empty, no separator, not a dot name.
bool isPlainComponent(const std::string& text) {
    // The length 3 is given so that the NUL character is among those searched for; without it the
    // set would end before it.
    return !text.empty() && text != "." && text != ".." &&
           text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The revision folder a staging folder's record names, or nothing. The record
// is a file on disk like any other: what it names must be a folder the store
// itself would make.
std::optional<std::pair<std::string, std::string>> recordedRevision(const fs::path& stagingFolder, const char* record) {
    // A record is two lines, the plugin id and the revision, each ended by a newline. At most 4096
    // bytes are asked for.
    const auto read = platform::readWholeFile(stagingFolder / record, 4096);
    if (read.status != platform::FileReadStatus::Ok) return std::nullopt;
    const auto firstEnd = read.contents.find('\n');
    if (firstEnd == std::string::npos) return std::nullopt;
    const auto secondEnd = read.contents.find('\n', firstEnd + 1);
    // The second newline must be the last byte. "a\nb\n" has it at index 3 with size 4 and is
    // accepted; "a\nb", as a write cut short would leave it, and a record with more text after it
    // are refused.
    if (secondEnd == std::string::npos || secondEnd + 1 != read.contents.size()) return std::nullopt;
    std::string id = read.contents.substr(0, firstEnd);
    std::string revision = read.contents.substr(firstEnd + 1, secondEnd - firstEnd - 1);
    if (!isPlainComponent(id) || !isPlainComponent(revision)) return std::nullopt;
    return std::make_pair(std::move(id), std::move(revision));
}

// Removes a tree and says how much it held; nothing when it could not be removed whole.
std::optional<std::uintmax_t> removeCounted(const fs::path& path) {
    // Measured before the removal, since afterwards there is nothing to measure. A removal that
    // fails may already have deleted part of the tree.
    const std::uintmax_t bytes = treeBytes(path);
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return std::nullopt;
    return bytes;
}

}  // namespace

// The caller holds the StoreLock and passes a state that was read as valid: without the lock a
// running installation could lose its staging folder, and with an unreadable state finished
// revisions would look unfinished. Each staging folder is handled in a fixed order: put back what
// a repair moved aside, remove a revision that was placed but is not active, then remove the
// staging folder with its records. A step that fails skips the rest, so the records remain for the
// next run.
std::vector<RemovedLeftover> removeUnfinishedInstalls(const std::string& storeDirectory, const StoreState& state) {
    std::vector<RemovedLeftover> removed;
    std::error_code ec;
    // A store without a staging folder sets ec, and the loop body does not run.
    for (fs::directory_iterator it(fromUtf8(joinPath(storeDirectory, {"staging"})), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (const auto moved = recordedRevision(it->path(), kMovedRevisionRecord)) {
            // A repair stopped between moving the damaged folder aside and
            // placing the repaired one: the folder moved aside is the only copy.
            const std::string revisionDir = joinPath(storeDirectory, {"packages", moved->first, moved->second});
            const fs::path aside = it->path() / kMovedAsideFolder;
            std::error_code typeError;
            // symlink_status does not follow links, so even a dangling link at the revision's path
            // counts as something there. Only a clear not_found allows the move; a path that could
            // not be examined does not.
            const bool empty = fs::symlink_status(fromUtf8(revisionDir), typeError).type() == fs::file_type::not_found;
            const bool asideFolder = fs::is_directory(fs::symlink_status(aside, typeError));
            // If the revision folder exists, the copy moved aside is not needed and goes with its
            // staging folder below.
            if (empty && asideFolder) {
                std::error_code moveError;
                fs::rename(aside, fromUtf8(revisionDir), moveError);
                if (moveError) continue;  // never removed while it is the only copy
                removed.push_back({RemovedLeftover::Kind::PutBack, revisionDir, treeBytes(fromUtf8(revisionDir))});
            }
        }
        // The revision first: once its staging folder is gone, nothing says it was never finished.
        if (const auto placed = recordedRevision(it->path(), kPlacedRevisionRecord)) {
            const auto& [id, revision] = *placed;
            const auto active = state.activePackages.find(id);
            const std::string revisionDir = joinPath(storeDirectory, {"packages", id, revision});
            std::error_code typeError;
            const bool folder = fs::is_directory(fs::symlink_status(fromUtf8(revisionDir), typeError));
            // If state.json names the recorded revision, the installation got as far as its state
            // write, so only the staging folder goes. If it names another revision, or none for
            // this plugin, the recorded folder was never put to use and is removed.
            if ((active == state.activePackages.end() || active->second != revision) && folder) {
                const auto bytes = removeCounted(fromUtf8(revisionDir));
                if (!bytes) continue;  // its staging folder keeps the record for the next try
                removed.push_back({RemovedLeftover::Kind::RevisionFolder, revisionDir, *bytes});
            }
        }
        if (const auto bytes = removeCounted(it->path()))
            removed.push_back({RemovedLeftover::Kind::StagingFolder, toUtf8(it->path()), *bytes});
    }
    for (const auto& sibling : platform::removeAbandonedSiblings(fromUtf8(stateFilePath(storeDirectory))))
        removed.push_back({RemovedLeftover::Kind::StateTemporary, toUtf8(sibling.path), sibling.bytes});
    return removed;
}

// Does nothing, without an error, when the store is disabled, missing, locked by another or has an
// invalid state. The leftovers then wait for a later call.
std::vector<RemovedLeftover> removeUnfinishedInstallsAt(const std::string& storeDirectory) {
    if (storeDirectory.empty()) return {};
    const std::string storeDir = normalizePath(storeDirectory);
    std::error_code ec;
    if (!fs::is_directory(fromUtf8(storeDir), ec)) return {};
    // The zero wait keeps the program's start from hanging on a store in use. Whoever holds the
    // lock may be installing, and that staging folder must stay.
    StoreLock storeLock(storeLockPath(storeDir), std::chrono::milliseconds(0));
    if (!storeLock.locked) return {};
    bool valid = false;
    const StoreState state = readStoreState(storeDir, &valid);
    // Which revisions a finished installation left is known only from a readable state.
    if (!valid) return {};
    return removeUnfinishedInstalls(storeDir, state);
}

void logRemovedLeftovers(const std::string& storeDirectory, const std::vector<RemovedLeftover>& removed) {
    // Staging folders are summed up into one line at the end; the other kinds get a line each,
    // because their paths matter to the reader.
    std::size_t staging = 0;
    std::uintmax_t stagingBytes = 0;
    for (const auto& r : removed) {
        switch (r.kind) {
            case RemovedLeftover::Kind::StagingFolder:
                ++staging;
                stagingBytes += r.bytes;
                break;
            case RemovedLeftover::Kind::RevisionFolder:
                log::logInfo("Plugin store: removed " + r.path + " (" + byteSizeText(r.bytes) +
                             "), a revision folder that an installation placed but never recorded in state.json");
                break;
            case RemovedLeftover::Kind::PutBack:
                log::logInfo("Plugin store: put back " + r.path + " (" + byteSizeText(r.bytes) +
                             "), which a repair that did not finish had moved aside; it is used as before the repair");
                break;
            case RemovedLeftover::Kind::StateTemporary:
                log::logInfo("Plugin store: removed " + r.path + " (" + byteSizeText(r.bytes) +
                             "), left by a write of state.json that did not finish");
                break;
        }
    }
    if (staging > 0)
        log::logInfo("Plugin store: removed " + std::to_string(staging) +
                     (staging == 1 ? " staging folder" : " staging folders") +
                     " left by an installation that did not finish, in " + joinPath(storeDirectory, {"staging"}) +
                     " (" + byteSizeText(stagingBytes) + ")");
}

// With a disabled store the directory is empty, nothing is removed and nothing is logged.
void removeStaleStagingAtStart() {
    const std::string& store = core::primaryPluginDirectory();
    logRemovedLeftovers(store, removeUnfinishedInstallsAt(store));
}

namespace {

// The hook and the mutex that guards it live in one function-local static, built at first use.
struct VerificationHook {
    std::mutex mutex;
    std::function<void(const std::string&)> hook;
};
VerificationHook& verificationHook() {
    static VerificationHook hook;
    return hook;
}

}  // namespace

void setRevisionVerificationHookForTesting(std::function<void(const std::string& revisionDir)> hook) {
    // A verification that has already copied the old hook may still call it after this returns.
    std::lock_guard lock(verificationHook().mutex);
    verificationHook().hook = std::move(hook);
}

std::optional<InstalledPackage> verifyInstalledRevision(const std::string& storeDirectory, const std::string& pluginId,
                                                        const std::string& revision) {
    InstalledPackage out;
    out.revisionDir = joinPath(storeDirectory, {"packages", pluginId, revision});
    std::function<void(const std::string&)> hook;
    {
        // The hook is copied and called without the mutex, so it may block or replace itself
        // without a deadlock.
        std::lock_guard lock(verificationHook().mutex);
        hook = verificationHook().hook;
    }
    if (hook) hook(out.revisionDir);
    out.archivePath = joinPath(out.revisionDir, {"archive.orvaneplugin"});
    PackageInspection inspection = inspectPackage(out.archivePath);
    if (!inspection.valid || inspection.manifest.id != pluginId) return std::nullopt;
    // The name contains the start of the archive's hash, so an archive whose bytes changed after
    // installation gives another name and is refused. Unpacked files are not compared here, only
    // the library's presence is checked; installedRevisionDamage can compare them.
    if (revisionName(inspection.manifest.version, inspection.sha256) != revision) return std::nullopt;
    out.entrypointPath = joinPath(out.revisionDir, {inspection.entrypoint});
    std::error_code ec;
    if (!fs::is_regular_file(fromUtf8(out.entrypointPath), ec)) return std::nullopt;
    out.manifest = std::move(inspection.manifest);
    out.revision = revision;
    out.sha256 = std::move(inspection.sha256);
    return out;
}

// storeDirectory must be the normalized path, or the same store would get separate entries under
// each spelling.
std::string verifiedPackageKey(const std::string& storeDirectory, const std::string& pluginId,
                               const std::string& revision) {
    return storeDirectory + "\n" + pluginId + "\n" + revision;
}

// An entry without a value records a failed verification, so a broken revision is not hashed again
// at every read. Read and written with storeMutex().
VerifiedPackageCache& verifiedPackageCache() {
    static VerifiedPackageCache cache;
    return cache;
}

namespace {

using RevisionKey = std::pair<std::string, std::string>;  // id, revision

// The active revisions of `state` the cache does not hold. With storeMutex().
std::vector<RevisionKey> uncachedRevisions(const std::string& storeDir, const StoreState& state) {
    std::vector<RevisionKey> out;
    const auto& cache = verifiedPackageCache();
    // A cached failure counts as held, so it is not listed here.
    for (const auto& [id, revision] : state.activePackages)
        if (cache.count(verifiedPackageKey(storeDir, id, revision)) == 0) out.emplace_back(id, revision);
    return out;
}

// Verifies without the lock (it hashes the archive), then caches the outcome
// unless another thread cached one meanwhile.
void verifyIntoCache(const std::string& storeDir, const std::vector<RevisionKey>& revisions) {
    for (const auto& [id, revision] : revisions) {
        auto verified = verifyInstalledRevision(storeDir, id, revision);
        // The lock lasts for one insertion and is released before the next archive is hashed.
        // emplace keeps an entry that is already there.
        std::lock_guard lock(storeMutex());
        verifiedPackageCache().emplace(verifiedPackageKey(storeDir, id, revision), std::move(verified));
    }
}

}  // namespace

// Works on a copy of the state taken at the start, so an activation that happens during the
// hashing shows only in the next call. Active revisions that failed verification are left out
// without a message; readActivePackages reports them with a reason.
std::vector<InstalledPackage> loadActivePackages(const std::string& storeDirectory) {
    if (storeDirectory.empty()) return {};
    const std::string storeDir = normalizePath(storeDirectory);
    StoreState state;
    std::vector<RevisionKey> missing;
    {
        std::lock_guard lock(storeMutex());
        bool valid = false;
        state = readStoreState(storeDir, &valid);
        missing = uncachedRevisions(storeDir, state);
    }
    verifyIntoCache(storeDir, missing);
    std::lock_guard lock(storeMutex());
    std::vector<InstalledPackage> out;
    const auto& cache = verifiedPackageCache();
    for (const auto& [id, revision] : state.activePackages) {
        // The lock was released since the verification, so the entry is looked up again and may be
        // absent.
        const auto it = cache.find(verifiedPackageKey(storeDir, id, revision));
        if (it != cache.end() && it->second) out.push_back(*it->second);  // NOLINT(bugprone-unchecked-optional-access)
    }
    std::sort(out.begin(), out.end(),
              [](const InstalledPackage& a, const InstalledPackage& b) { return a.manifest.id < b.manifest.id; });
    return out;
}

namespace {

// The damage a comparison of the package's files found, naming each file.
std::string differencesText(const std::string& revisionDir, const std::string& entrypoint,
                            const UnpackedDifferences& differences) {
    std::vector<std::string> parts;
    parts.reserve(differences.missing.size() + differences.differing.size());
    const auto name = [&](const std::string& entry) {
        return (entry == entrypoint ? "its library " : "its file ") + joinPath(revisionDir, {entry});
    };
    for (const auto& entry : differences.missing) parts.push_back(name(entry) + " is missing");
    for (const auto& entry : differences.differing)
        parts.push_back(name(entry) + " differs from the one in its package");
    // Limits the message's length: with five damaged files it names three and adds "and 2 more of
    // its files are missing or differ". Without differences the text stays empty, which callers
    // read as no damage.
    constexpr std::size_t kNamed = 3;
    std::string text;
    for (std::size_t i = 0; i < parts.size() && i < kNamed; ++i) text += (i == 0 ? "" : "; ") + parts[i];
    if (parts.size() > kNamed)
        text += "; and " + std::to_string(parts.size() - kNamed) + " more of its files are missing or differ";
    return text;
}

}  // namespace

// An empty result means no damage was found. The checks go from the outside in, folder, archive,
// identity, then files, and the first that fails gives the text, since each later one relies on
// those before it.
std::string installedRevisionDamage(const std::string& storeDirectory, const std::string& pluginId,
                                    const std::string& revision, bool compareFiles, std::string* archiveSha256) {
    const std::string revisionDir = joinPath(storeDirectory, {"packages", pluginId, revision});
    const std::string archive = joinPath(revisionDir, {"archive.orvaneplugin"});
    std::error_code ec;
    if (!fs::is_directory(fromUtf8(revisionDir), ec)) return "its folder " + revisionDir + " is missing";
    if (!fs::exists(fromUtf8(archive), ec)) return "its archive " + archive + " is missing";
    const PackageInspection inspection = inspectPackage(archive);
    if (!inspection.valid) return "its archive " + archive + " is damaged (" + inspection.message + ")";
    if (inspection.manifest.id != pluginId || revisionName(inspection.manifest.version, inspection.sha256) != revision)
        return "its archive " + archive + " holds another package";
    // Set once the archive is known to belong to this revision, so a caller gets the hash even
    // when damage to the unpacked files is reported below.
    if (archiveSha256 != nullptr) *archiveSha256 = inspection.sha256;
    const std::string library = joinPath(revisionDir, {inspection.entrypoint});
    // The short check covers the library's presence alone and avoids a comparison of every file
    // with the archive.
    if (!compareFiles) {
        if (!fs::is_regular_file(fromUtf8(library), ec)) return "its library " + library + " is missing";
        return {};
    }
    // This reads the archive again, so it can still find it invalid if the file changed since the
    // inspection above.
    const UnpackedDifferences differences = compareUnpackedFiles(archive, revisionDir);
    if (!differences.packageValid) return "its archive " + archive + " is damaged";
    return differencesText(revisionDir, inspection.entrypoint, differences);
}

namespace {

// Why a revision that failed verification cannot be used, found once per
// process like the verification itself. Read and written with storeMutex().
std::map<std::string, std::string>& unusableReasonCache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

}  // namespace

namespace {

// Why a revision that failed verification cannot be used, found without the lock.
std::string unusableReason(const std::string& storeDir, const std::string& id, const std::string& revision) {
    // Passes false for compareFiles, so these are the same checks the verification made and one of
    // them normally names the cause.
    std::string text = installedRevisionDamage(storeDir, id, revision, false);
    // Refused by the verification for a reason its own checks do not name.
    if (text.empty()) text = "its installed revision " + revision + " cannot be verified";
    return text;
}

// Verifies, and for a failure finds why, without the lock; caches both.
void verifyWithReasons(const std::string& storeDir, const std::vector<RevisionKey>& revisions) {
    for (const auto& [id, revision] : revisions) {
        auto verified = verifyInstalledRevision(storeDir, id, revision);
        std::string reason = verified ? std::string() : unusableReason(storeDir, id, revision);
        const std::string key = verifiedPackageKey(storeDir, id, revision);
        // Both caches are filled under one lock, so a reader never sees the failure of this call
        // without its reason. readActivePackages treats a failure without a reason as not yet
        // verified.
        std::lock_guard lock(storeMutex());
        verifiedPackageCache().emplace(key, std::move(verified));
        if (!reason.empty()) unusableReasonCache().emplace(key, std::move(reason));
    }
}

// The thread that verifies what a frame's read found uncached. It runs while
// it has work and ends when it has none.
class BackgroundVerifier {
public:
    // Function-local statics are destroyed in reverse order of their construction. Touching the
    // hook here builds it first, so it still exists while the destructor waits for the worker,
    // which reads it.
    BackgroundVerifier() { (void)verificationHook(); }  // outlives this object
    ~BackgroundVerifier() {
        // A forked child has no such thread, and its copy of the lock may be held.
        if (platform::inForkedChild()) {
            // Destroying a std::thread that is still joinable ends the process, and the child has
            // no thread it could join.
            if (worker_.joinable()) worker_.detach();
            return;
        }
        finish();
    }

    void add(const std::string& storeDir, const RevisionKey& revision) {
        std::lock_guard lock(mutex_);
        // A key stays in pending_ from here until its outcome is cached, so a frame that asks
        // again and again for the same revision queues it once.
        if (!pending_.insert(verifiedPackageKey(storeDir, revision.first, revision.second)).second) return;
        queue_.push_back({storeDir, revision});
        if (running_) return;
        // Joining with mutex_ held does not deadlock: the worker cleared running_ in its last
        // locked section and does not take the mutex again.
        if (worker_.joinable()) worker_.join();  // ended: it cleared running_ as it left
        running_ = true;
        // The new thread first needs mutex_, so it starts on the queue only after this call has
        // returned and released it.
        worker_ = std::thread([this] { run(); });
    }

    // Returns once the queue is empty and the worker has ended. Jobs added while it waits are
    // waited for too, because running_ is cleared only when nothing is left.
    void finish() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !running_; });
        if (worker_.joinable()) worker_.join();
    }

private:
    struct Job {
        std::string storeDir;
        RevisionKey revision;
    };

    void run() {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                // The test for an empty queue and the clearing of running_ share one locked
                // section. Otherwise a job added between them would see a running worker, start
                // none, and stay in the queue.
                if (queue_.empty()) {
                    running_ = false;
                    idle_.notify_all();
                    return;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            verifyWithReasons(job.storeDir, {job.revision});
            std::lock_guard lock(mutex_);
            // Erased only after the outcome is in the cache; the other way round, a read in
            // between would queue the same work again.
            pending_.erase(verifiedPackageKey(job.storeDir, job.revision.first, job.revision.second));
        }
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    std::set<std::string> pending_;  // bounded by the active packages of the stores read
    std::thread worker_;
    bool running_ = false;
};

BackgroundVerifier& backgroundVerifier() {
    static BackgroundVerifier verifier;
    return verifier;
}

// What the last read gave, for a frame to show while a revision is verified.
// With storeMutex().
struct LastRead {
    std::string storeDir;
    ActivePackages packages;
};
// Holds one store at a time: a read of another store replaces it, and the next read of the first
// has nothing to fall back on.
LastRead& lastRead() {
    static LastRead last;
    return last;
}

}  // namespace

// With ActiveRead::Verify the call hashes what is missing and returns a full answer. Otherwise it
// queues the work and answers from the caches and the last read, so a plugin never seen before is
// in neither list until its verification has finished. The caller must not hold storeMutex().
ActivePackages readActivePackages(const std::string& storeDirectory, ActiveRead read) {
    if (storeDirectory.empty()) return {};
    const std::string storeDir = normalizePath(storeDirectory);
    // Both caches are built before backgroundVerifier() is reached below, so they are destroyed
    // after it and its worker can still write to them while the program ends.
    auto& verified = verifiedPackageCache();
    auto& reasons = unusableReasonCache();
    StoreState state;
    std::vector<RevisionKey> missing;
    {
        std::lock_guard lock(storeMutex());
        bool valid = false;
        state = readStoreState(storeDir, &valid);
        missing = uncachedRevisions(storeDir, state);
        // A revision that failed before this process cached why.
        for (const auto& [id, revision] : state.activePackages) {
            const std::string key = verifiedPackageKey(storeDir, id, revision);
            const auto it = verified.find(key);
            // loadActivePackages caches a failure without its reason. Such a revision is verified
            // once more so that the reason gets cached as well.
            if (it != verified.end() && !it->second && reasons.count(key) == 0) missing.emplace_back(id, revision);
        }
    }
    if (read == ActiveRead::Verify) {
        verifyWithReasons(storeDir, missing);
    } else {
        // Constructed before the lock is taken: its thread takes that lock.
        auto& verifier = backgroundVerifier();
        for (const auto& revision : missing) verifier.add(storeDir, revision);
    }
    std::lock_guard lock(storeMutex());
    auto& last = lastRead();
    // The fallback matches by plugin id, not by revision: after an update from 1.1.0 to 1.2.0 the
    // entry for 1.1.0 is shown until 1.2.0 is verified, so the plugin does not vanish from the
    // display for some frames.
    const bool lastIsThisStore = last.storeDir == storeDir;
    ActivePackages out;
    for (const auto& [id, revision] : state.activePackages) {
        const std::string key = verifiedPackageKey(storeDir, id, revision);
        const auto it = verified.find(key);
        const auto reason = reasons.find(key);
        if (it != verified.end() && it->second) {
            out.usable.push_back(*it->second);  // NOLINT(bugprone-unchecked-optional-access): checked just above
        } else if (it != verified.end() && reason != reasons.end()) {
            out.unusable.push_back({id, revision, joinPath(storeDir, {"packages", id, revision}), reason->second});
        } else if (lastIsThisStore) {
            // Not verified yet: what the last read showed of this plugin.
            for (const auto& p : last.packages.usable)
                if (p.manifest.id == id) out.usable.push_back(p);
            for (const auto& p : last.packages.unusable)
                if (p.pluginId == id) out.unusable.push_back(p);
        }
    }
    // The state's map is ordered by id; a manifest's id is the id it is stored under.
    last.storeDir = storeDir;
    // Entries carried over from the last read are saved again, so they last through as many reads
    // as the verification takes.
    last.packages = out;
    return out;
}

void finishBackgroundVerifications() { backgroundVerifier().finish(); }

std::vector<UnusablePackage> unusableActivePackages(const std::string& storeDirectory) {
    return readActivePackages(storeDirectory).unusable;
}

// The reason is a clause that starts in lower case and has no full stop, such as "its archive ...
// is missing"; texts from installedRevisionDamage have to keep that form.
std::string unusablePackageText(const UnusablePackage& package) {
    return "Plugin " + package.pluginId + " is active but cannot be used: " + package.reason +
           ". Install its package again to repair it, or remove it.";
}

void reportUnusableActivePackagesAtStart() {
    for (const auto& package : unusableActivePackages(core::primaryPluginDirectory()))
        log::logError("Plugin store: " + unusablePackageText(package));
}

// An empty typeId removes the choice for this controller type. Neither argument is checked against
// known types or installed plugins, so any other typeId is stored as given.
bool setControllerDriverAt(const std::string& storeDirectory, const std::string& controllerType,
                           const std::string& typeId, std::string* error) {
    if (controllerType.empty()) return fail(error, "Controller type is empty");
    if (storeDirectory.empty()) return fail(error, "Plugin directory is disabled");
    // The store lock alone: it also excludes this process's other threads, and
    // the cache, which storeMutex() guards, is not touched.
    const std::string storeDir = normalizePath(storeDirectory);
    // Prefers the text that tells the user how to make the store writable, and falls back on the
    // given message for other errors.
    const auto unlessUnwritable = [&](int systemError, std::string message) {
        std::string text = unwritableStoreText(storeDir, systemError, "the driver choice was not saved",
                                               "choose again");
        return fail(error, text.empty() ? std::move(message) : std::move(text));
    };
    std::error_code ec;
    // The lock file lies in the store folder, so the folder must exist before the lock is taken.
    if (!platform::createOwnFolders(fromUtf8(storeDir), ec))
        return unlessUnwritable(ec.value(), "Failed to create plugin store: " + ec.message());
    StoreLock storeLock(storeLockPath(storeDir));
    if (!storeLock.locked) return unlessUnwritable(storeLock.systemError, storeLock.message);
    bool valid = false;
    // Read only after the lock is held: a state read earlier could miss another process's change,
    // and writing it back would undo that change.
    StoreState state = readStoreState(storeDir, &valid);
    // Writing over an unreadable file would lose the list of active packages along with the other
    // driver choices.
    if (!valid) return fail(error, "Plugin state.json is invalid; refusing to overwrite it");
    if (typeId.empty())
        state.controllerDrivers.erase(controllerType);
    else
        state.controllerDrivers[controllerType] = typeId;
    std::string writeError;
    // Stays 0 when the state could not be rendered. That matches none of the write-access errors,
    // so writeError is reported as it is.
    int systemError = 0;
    if (writeStoreState(storeDir, state, &writeError, &systemError)) return true;
    return unlessUnwritable(systemError, writeError);
}

bool setControllerDriver(const std::string& controllerType, const std::string& typeId, std::string* error) {
    return setControllerDriverAt(core::primaryPluginDirectory(), controllerType, typeId, error);
}

std::string userPluginDirectory() { return core::primaryPluginDirectory(); }

}  // namespace orvane::plugin

#include "plugin/store_notices.hpp"

#include "core/registry/plugin_directories.hpp"
#include "core/registry/store_state.hpp"
#include "orvane_plugin_api.h"
#include "platform/elf_machine.hpp"
#include "plugin/package_archive.hpp"
#include "plugin/store_layout.hpp"

#include <filesystem>
#include <utility>

namespace orvane::plugin {

namespace {

// `reason` ended as a sentence, and the space before the next.
std::string asSentence(const std::string& reason) {
    if (reason.empty()) return reason;
    const char last = reason.back();
    return reason + (last == '.' || last == '!' || last == '?' ? " " : ". ");
}

}  // namespace

std::string withReinstallWayOut(const std::string& reason) { return asSentence(reason) + kReinstallWayOut; }

namespace {

std::string relativeTo(const std::string& path, const std::string& folder) {
    return isPathInside(path, folder) ? path.substr(folder.size() + 1) : path;
}

// The library the loader's text names: the text before its first ": ", when
// that looks like a library's name or path.
std::string namedLibrary(const std::string& error) {
    const auto colon = error.find(": ");
    if (colon == std::string::npos || colon == 0) return {};
    std::string name = error.substr(0, colon);
    if (name.find(".so") == std::string::npos || name.find(' ') != std::string::npos) return {};
    return name;
}

// A library of the package's on disk, read by its header: the cause when it
// is missing or built for another machine.
std::optional<std::string> fileCause(const std::string& path, const std::string& packageDir) {
    const platform::ElfFileCheck check = platform::checkElfFile(path);
    if (check.kind == platform::ElfFileCheck::Kind::Missing)
        return withReinstallWayOut("Its library " + relativeTo(path, packageDir) + " is missing");
    const platform::ElfTarget here = platform::runningElfTarget();
    if (check.kind != platform::ElfFileCheck::Kind::Elf || check.target == here) return std::nullopt;
    return "Its library " + relativeTo(path, packageDir) + " is built for " + platform::elfTargetName(check.target) +
           "; this machine runs " + platform::elfTargetName(here) +
           ". Remove it, or install a package of it built for this machine.";
}

// A file named `name` anywhere in the package's folder, as a path within it
// (the first by name when there are several); empty when there is none. The
// walk stops after as many entries as a package can hold and then some.
std::string shippedElsewhere(const std::string& name, const std::string& packageDir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(packageDir, fs::directory_options::skip_permission_denied, ec);
    std::string found;
    for (std::size_t seen = 0; !ec && it != fs::recursive_directory_iterator() && seen < 4 * kMaxPackageEntries;
         it.increment(ec), ++seen) {
        if (it->path().filename() != name || !it->is_regular_file(ec)) continue;
        const std::string path = relativeTo(it->path().string(), packageDir);
        if (found.empty() || path < found) found = path;
    }
    return found;
}

// The way out for a library the package does not ship where the loader looks
// for it: installing the same package again cannot mend that.
std::string notBesideText(const std::string& name, const LoadFailure& failure, const std::string& where) {
    return "It needs the library " + name + ", which its package lacks beside its library " +
           relativeTo(failure.library, failure.packageDir) + "; " + where +
           ". Ask its maker for a package that ships " + name + " there, or remove it.";
}

}  // namespace

std::string loadFailureText(const LoadFailure& failure) {
    if (failure.damaged) return withReinstallWayOut(failure.error);
    if (failure.interfaceVersion)
        return "Its library speaks plugin interface version " + std::to_string(*failure.interfaceVersion) +
               "; this program speaks version " + std::to_string(ORVANE_PLUGIN_ABI_VERSION) +
               ". Remove it, or install a package of it built for interface version " +
               std::to_string(ORVANE_PLUGIN_ABI_VERSION) + ".";
    if (failure.opened) return asSentence(failure.error) + kAskMakerWayOut;
    // A symbol or version the program's copy lacks: the shipped copy was passed over.
    const auto& shared = failure.sharedName;
    if (shared && (failure.error.find("undefined symbol") != std::string::npos ||
                   failure.error.find("version `") != std::string::npos)) {
        // Installing again gives the same clash: only another name can mend it.
        return "It ships the library " + shared->name + " (" + relativeTo(shared->shipped, failure.packageDir) +
               "), but the program had already loaded a library of that name (" + shared->loaded +
               "), and the system loader gives a name already loaded to every library that needs it: the plugin "
               "was bound to that copy, not to its own, and did not load (" +
               failure.error + "). Ask its maker to give the shipped library a name of its own (another SONAME) " +
               "or to link it in statically, or remove it.";
    }
    if (auto cause = fileCause(failure.library, failure.packageDir)) return *cause;
    if (const auto& searched = failure.searchPathOnly)
        return notBesideText(searched->name, failure,
                             "the copy in LD_LIBRARY_PATH (" + searched->folder + ") is not taken");
    const std::string named = namedLibrary(failure.error);
    if (!named.empty() && named != failure.library) {
        // A name without a folder is looked for beside the library first.
        const std::string folder = folderOf(failure.library);
        const std::string path = named.find('/') == std::string::npos
                                     ? (folder.empty() ? std::string(".") : folder) + "/" + named
                                     : named;
        if (isPathInside(path, failure.packageDir) &&
            platform::checkElfFile(path).kind != platform::ElfFileCheck::Kind::Missing) {
            if (auto cause = fileCause(path, failure.packageDir)) return *cause;
        } else if (named.find('/') == std::string::npos &&
                   failure.error.find("cannot open shared object file") != std::string::npos) {
            const std::string elsewhere = shippedElsewhere(named, failure.packageDir);
            if (!elsewhere.empty())
                return notBesideText(named, failure,
                                     "its copy at " + elsewhere + " is not where the loader looks for it");
            // Not the package's: a library the system should have.
            return "It needs the library " + named + ", which is not installed on this machine (" + failure.error +
                   "). Install " + named + ", or remove it.";
        }
    }
    return withReinstallWayOut(failure.error);
}

std::string unusableStoreStateText(const std::string& storeDirectory) {
    const std::string store = core::normalizePath(storeDirectory);
    return "the plugin store's state file " + core::stateFilePath(store) +
           " is invalid or unreadable; no plugin is loaded from " + store +
           " (the file is left as it is). Repair it or move it aside, then restart.";
}

std::optional<std::string> unusableStoreStateNotice(const std::string& storeDirectory) {
    if (storeDirectory.empty()) return std::nullopt;
    bool valid = false;
    (void)core::readStoreState(core::normalizePath(storeDirectory), &valid);
    if (valid) return std::nullopt;
    return unusableStoreStateText(storeDirectory);
}

}  // namespace orvane::plugin

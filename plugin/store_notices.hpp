#pragma once
// What the programs say of a store file or an active package they cannot
// use, with the way out. The console, the GUI's log and the Plugins window
// take their words from here, so they say the same.
//
// Threads: any.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/dynamic_library.hpp"

namespace orvane::plugin {

// The way out for an active package that cannot be used or does not load.
inline constexpr const char* kReinstallWayOut = "Install its package again to repair it, or remove it.";
// The way out for a package whose own library refuses it as it was built
// (no entry, a table that fails its checks, an identity other than its
// manifest's): the same package installed again is refused again.
inline constexpr const char* kAskMakerWayOut =
    "Installing the same package again cannot mend this: ask its maker for a corrected package, or remove it.";

// `reason` (the loader's own text, which names the real cause) ended as a
// sentence, then the way out.
std::string withReinstallWayOut(const std::string& reason);

// A library that did not load, as the loader saw it.
struct LoadFailure {
    std::string library;                            // the entry library's path
    std::string packageDir;                         // the revision folder it lies in
    std::string error;                              // the loader's text
    bool opened = false;                            // the library itself loaded; its entry or table failed
    std::optional<std::uint32_t> interfaceVersion;  // the table's, when it is not this program's
    bool damaged = false;  // the installed files differ from the package's: installing again mends that
    // A library it needs that was refused because only LD_LIBRARY_PATH holds it.
    std::optional<platform::DynamicLibrary::SearchPathOnly> searchPathOnly;
    // A library it ships under a name the program had loaded already (it was
    // bound to the program's copy).
    std::optional<platform::DynamicLibrary::SharedName> sharedName;
};

// The cause of a failed load with the way out that works: installing again
// only where that can mend it (a damaged copy); a library that loaded and
// refused itself as built, with asking its maker for a corrected package; a library for another
// machine, another interface version or a system library that is missing
// are named with what does; a library the package does not ship beside the
// one that needs it (it ships it elsewhere, or only LD_LIBRARY_PATH has it)
// with asking its maker for a package that does; a library it ships under a
// name the program has loaded already, with both copies and asking its maker
// for a name of its own or a static link. Where the loader's text names a file, the
// file's own header is read rather than the text trusted.
std::string loadFailureText(const LoadFailure& failure);

// The store's state file cannot be read or parsed: its path, that it is left
// as it is, and the way out.
std::string unusableStoreStateText(const std::string& storeDirectory);

// That text while the store's state file exists and cannot be used; none
// when it is good or missing (a new store).
std::optional<std::string> unusableStoreStateNotice(const std::string& storeDirectory);

}  // namespace orvane::plugin

#pragma once
// The code of every plugin library loaded in this process: which plugin an
// address belongs to. The host's log callback names the plugin whose code
// called it by its return address; a crash or an exit on a thread the plugin
// started itself is named by the code that faulted or called exit. One table
// serves both, with no limit: it grows when a library is loaded (never in a
// signal handler), and a library leaves it before it is closed, since a
// library loaded later may be mapped where it was.
//
// Threads: remember and forget from any thread (one mutex between them);
// the lookups take no lock and allocate nothing (pluginCodeHolding may run in
// a signal handler). An entry, once published, never changes but for its
// `live` flag, and is never freed: a reader may hold it for as long as it runs.
//
// Every library a plugin's package holds is that plugin's code: each object
// loaded from the package's folder (by its real path, so a link out of the
// folder is not the package's), with the plugin's library or by a later
// dlopen, is entered once as the plugin's, and leaves when it is unloaded.
// Objects from anywhere else (the C library, libusb) stay nobody's.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane::plugin {

using CodeRanges = std::vector<std::pair<std::uintptr_t, std::uintptr_t>>;

struct PluginCode {
    std::string pluginId;
    std::string libraryPath;  // the plugin's own library, also for one it ships
    std::string objectPath;   // the loaded object itself, as the loader names it
    bool shipped = false;     // a library of the package besides the plugin's own
    std::uintptr_t imageBase = 0;
    CodeRanges ranges;  // the library's executable segments, [begin, end)
    // The record an end on a thread of its own leaves (crash_record.hpp):
    // empty when the plugin has no store, then none is written.
    std::string recordPath;
    std::string partialRecordPath;
    std::string recordPrefix;  // the record's text up to the call's name
    std::atomic<bool> live{true};

    bool holds(std::uintptr_t address) const;
};

// Remembers the code of a library just loaded (its image starts at
// `imageBase`), for plugin `pluginId`. A library remembered already and not
// forgotten is left as it is.
void rememberPluginCode(const std::string& storeDirectory, const std::string& pluginId, const std::string& libraryPath,
                        std::uintptr_t imageBase, const CodeRanges& codeRanges);
// The library is about to be closed: its code and that of every library its
// package holds leave the table, and later loads from the package are not entered.
void forgetPluginCode(const std::string& libraryPath);

// The plugin whose library `libraryPath` was just loaded from `packageFolder`:
// every object loaded now or later from that folder is its code.
void rememberPackageFolder(const std::string& storeDirectory, const std::string& pluginId,
                           const std::string& libraryPath, const std::string& packageFolder);
// A library was just loaded: those of a remembered package's folder are entered.
void rememberLoadedPackageCode();
// A library was just closed: a library of a package no longer loaded leaves
// the table, since another one may be mapped where it was.
void forgetUnloadedPackageCode();
// Whether a library whose image starts at `imageBase` is remembered now.
bool pluginCodeRemembered(std::uintptr_t imageBase);
// Whether the object at `objectPath` lies in a remembered package's folder
// (by its real path): the program's dlopen resolves names only for such code.
bool inRememberedPackageFolder(const char* objectPath);

// The plugin whose code holds `address`; null when none does. Async-signal-safe.
const PluginCode* pluginCodeHolding(std::uintptr_t address);
// Its id; empty when no plugin's code holds it.
std::string pluginIdOfCode(const void* address);

}  // namespace orvane::plugin

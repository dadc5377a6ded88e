#pragma once
// The code of every plugin library loaded in this process: which plugin an
// address belongs to. The host's log callback names the plugin whose code
// called it by its return address; a crash or an exit on a thread the plugin
// started itself is named by the code that faulted or called exit. One table
// serves both, with no limit: it grows when a library is loaded (never in a
// signal handler).
//
// Threads: remember and forget from any thread (one mutex between them);
// the lookups take no lock and allocate nothing (pluginCodeHolding may run in
// a signal handler). An entry, once published, never changes but for its
// `state`, and is never freed: a reader may hold it for as long as it runs.
//
// Every library a plugin's package holds is that plugin's code: each object
// loaded from the package's folder (by its real path, so a link out of the
// folder is not the package's), with the plugin's library or by a later
// dlopen, is entered once as the plugin's. One the plugin unloads stays its
// code where no other object is mapped now: a thread of the plugin's may
// still run there, and its fault or return lands in those ranges. They are
// let go once another object is loaded over them; the lookup also checks, at
// the time it runs, that no file is mapped at the address (an object the C
// library loads itself never passes our dlopen). Anonymous memory mapped
// there since (a stack, the heap) is no object: the code stays the plugin's.
// The plugin's own library, closed by the host, leaves the table with all its
// package's code.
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
    std::string libraryPath;     // the plugin's own library, also for one it ships
    std::string storeDirectory;  // the store it was installed in; empty: none
    std::string objectPath;      // the loaded object itself, as the loader names it
    bool shipped = false;        // a library of the package besides the plugin's own
    std::uintptr_t imageBase = 0;
    CodeRanges ranges;  // the library's executable segments, [begin, end)
    // The record an end on a thread of its own leaves (crash_record.hpp):
    // empty when the plugin has no store, then none is written.
    std::string recordPath;
    std::string partialRecordPath;
    std::string recordPrefix;  // the record's text up to the call's name
    // Loaded, then Unloaded by the plugin's dlclose, Gone once another object
    // is loaded there or the plugin's library is closed.
    enum class State : unsigned char { Loaded, Unloaded, Gone };
    std::atomic<State> state{State::Loaded};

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
// A library is about to be closed: unloaded code with an object loaded over
// it since (a load the table did not see, by code that is no plugin's) is no
// plugin's any longer, before that object's close empties the place again.
void retireUnloadedCodeUnderLoadedObjects();
// A library was just closed: a library of a package no longer loaded is
// marked unloaded, its ranges kept until another object is loaded there.
void forgetUnloadedPackageCode();
// Whether a library whose image starts at `imageBase` is remembered and loaded now.
bool pluginCodeRemembered(std::uintptr_t imageBase);
// Whether the object at `objectPath` lies in a remembered package's folder
// (by its real path): the program's dlopen resolves names only for such code.
bool inRememberedPackageFolder(const char* objectPath);

// The plugin whose loaded code holds `address`, or whose unloaded code held it
// when no object is mapped there now; null when none does (or when two plugins'
// unloaded code did). Async-signal-safe. The log callback asks the same: code
// no longer mapped cannot call it, so a line is named by loaded code only.
const PluginCode* pluginCodeHolding(std::uintptr_t address);
// The plugin whose loaded code holds `word`, a word read from a thread's
// stack; null when none does. Unloaded code counts at a faulting address
// only: a stack word into it may point at a stack or heap placed there since.
// Async-signal-safe.
const PluginCode* loadedPluginCodeHolding(std::uintptr_t word);
// Its id; empty when no plugin's code holds it.
std::string pluginIdOfCode(const void* address);
// The loaded code of plugin `pluginId`, its own library first; null when none
// is loaded. Takes no lock and allocates nothing.
const PluginCode* loadedPluginCodeOf(const std::string& pluginId);

}  // namespace orvane::plugin

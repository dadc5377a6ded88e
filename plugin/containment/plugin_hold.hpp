#pragma once
// Held plugins. A program that crashed inside a plugin call, or that the
// plugin ended (exit, quick_exit, abort), leaves a record
// (containment/crash_record.hpp); the next start names that plugin and
// holds it. A library whose trial load hung, crashed or exited
// (containment/trial_load.hpp) is held with that reason, and so is one whose
// started process sent the program a stop signal (plugin_children.hpp), or
// whose call closed the program's descriptors (program_descriptors.hpp).
// The hold is kept in the plugin store (".plugin-held", one
// "held <id>	<library>	<call>[	<reason>]" line each), so no later start
// calls the plugin on its own. The console
// program leaves a held plugin out; the GUI lists one whose crash was in a
// controller call (its backend and discovery did not crash) but links none of
// its units on its own, and the operator linking one by hand ends the hold.
// Installing the plugin again, removing it, or asking for it by hand in the
// console (--enable-controller-type <id>) ends it too. A hold whose package is
// no longer installed is dropped at the next start. The package and the
// operator's choices stay as they are.
//
// Threads: any; one process-wide mutex guards the held list and the file.

#include <string>
#include <vector>

#include "platform/file_replace.hpp"
#include "plugin/containment/crash_record.hpp"

namespace orvane::plugin {

struct HeldPlugin {
    std::string pluginId;
    std::string libraryPath;
    std::string call;
    std::string note;    // what the program shows for it
    std::string reason;  // why it is held; empty on lines of older programs (a crash in `call`)
    friend bool operator==(const HeldPlugin&, const HeldPlugin&) = default;
};

// Whether a crash in `call` leaves the plugin's backend and discovery usable
// (a call of one controller).
bool controllerCall(const std::string& call);

// The store's held plugins; a damaged file reads as the entries it has whole.
std::vector<HeldPlugin> readHeldPlugins(const std::string& storeDirectory);
// Adds holds for crashed calls (one per plugin id, the latest call kept).
// A hold is said only once saved: the caller says the failure it returns.
platform::FileReplaceResult holdPlugins(const std::string& storeDirectory,
                                        const std::vector<MarkedPluginCall>& crashed);
// Adds (or replaces) the hold of one plugin; the same.
platform::FileReplaceResult holdPlugin(const std::string& storeDirectory, const HeldPlugin& held);
// Ends the hold of a plugin id in the store and in this process; also for a
// plugin this process did not load.
void releaseHeldPlugin(const std::string& storeDirectory, const std::string& pluginId);
// Drops the holds of plugins that are not among `installedIds`, silently.
void dropHoldsOfRemovedPlugins(const std::string& storeDirectory, const std::vector<std::string>& installedIds);

// What the loader found held at this start (it calls this once per store).
void rememberHeldPlugins(const std::string& storeDirectory, std::vector<HeldPlugin> held);
// The plugins held at this start.
std::vector<HeldPlugin> heldPlugins();
// True: the units of this family (a plugin's typeId is its id) are not
// linked on their own.
bool pluginHeldFromAutoLink(const std::string& typeId);
// The operator linked one of its units by hand: the hold ends.
void releasePluginHold(const std::string& typeId);
// The GUI lists held plugins whose crash was in a controller call; the
// console (the default) leaves every held plugin out.
void setHeldPluginsListed(bool listed);
bool heldPluginsListed();

// The note of a held plugin (why, and exactly how to end the hold), and the
// lines that name a crash or a failed trial load at the start.
std::string heldPluginNote(const std::string& pluginId, const std::string& call, const std::string& reason = {});
// With `holdError` (the hold was not saved) they say that instead of "held".
std::string crashedPluginLine(const MarkedPluginCall& call, const std::string& holdError = {});
std::string trialHeldLine(const std::string& pluginId, const std::string& libraryPath, const std::string& reason,
                          const std::string& holdError = {});
// The call a failed trial load is held for.
inline constexpr const char* kTrialLoadCall = "load";

inline constexpr std::size_t kMaxHeldPlugins = 64;

}  // namespace orvane::plugin

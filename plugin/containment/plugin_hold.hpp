#pragma once
// Plugins held after a crash. A program that crashed inside a plugin call, or
// that the plugin ended (exit, quick_exit, abort), leaves a record
// (containment/plugin_call_marker.hpp); the next start names that plugin and
// holds it: the hold is kept in the plugin store (".plugin-held"), so no
// later start calls the plugin on its own and crashes on it again. The
// console program leaves a held plugin out; the GUI lists one whose crash was
// in a controller call (its backend and discovery did not crash) but links
// none of its units on its own, and the operator linking one by hand ends the
// hold. Installing the plugin again, or removing it, ends it too. The package
// and the operator's choices stay as they are.
//
// Threads: any; one process-wide mutex guards the held list and the file.

#include <string>
#include <vector>

#include "plugin/containment/plugin_call_marker.hpp"

namespace orvane::plugin {

struct HeldPlugin {
    std::string pluginId;
    std::string libraryPath;
    std::string call;
    std::string note;  // what the program shows for it
    friend bool operator==(const HeldPlugin&, const HeldPlugin&) = default;
};

// Whether a crash in `call` leaves the plugin's backend and discovery usable
// (a call of one controller).
bool controllerCall(const std::string& call);

// The store's held plugins; a damaged file reads as the entries it has whole.
std::vector<HeldPlugin> readHeldPlugins(const std::string& storeDirectory);
// Adds holds for crashed calls (one per plugin id, the latest call kept).
void holdPlugins(const std::string& storeDirectory, const std::vector<MarkedPluginCall>& crashed);
// Ends the hold of a plugin id in the store and in this process (whether or
// not the plugin is loaded here).
void releaseHeldPlugin(const std::string& storeDirectory, const std::string& pluginId);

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

// The note of a held plugin, and the line that names a crash at the start.
std::string heldPluginNote(const std::string& call);
std::string crashedPluginLine(const MarkedPluginCall& call);

inline constexpr std::size_t kMaxHeldPlugins = 64;

}  // namespace orvane::plugin

#pragma once
// The processes plugin code started, and the stop signals they send. The
// program's fork, posix_spawn, posix_spawnp, system and popen
// (child_start.c) tell each child they start; one started by plugin code (a
// call that returns into a plugin's library, or any call on a thread inside
// a plugin call) is noted with that plugin, the call it was in and the
// child's start time (so a reused process id is never taken for it).
//
// A stop signal (SIGINT, SIGTERM, SIGHUP) whose sender is such a child, or a
// process one of them started (its parents read from /proc, at most
// kMaxSenderAncestry of them), is not the user's: the program names the
// plugin and the sending process, holds the plugin (plugin_hold.hpp) and
// goes on. A sender that already ended and was reaped counts only when it
// was such a child itself. Anything else (the terminal, the user's shell, a
// service manager, a process of the program's own, a process whose line of
// parents breaks) stays the user's stop, as before.
//
// At most kMaxNotedChildren children are known at once; the oldest is
// forgotten first, and a signal from a forgotten one is the user's.
//
// Threads: children are noted on the thread that started them (in a signal
// handler too: no lock, no allocation, only system calls); the judge runs on
// the program's stop-signal thread (platform/stop_signals.hpp).

#include <cstddef>
#include <optional>
#include <string>

namespace orvane::plugin {

inline constexpr std::size_t kMaxNotedChildren = 256;
inline constexpr int kMaxSenderAncestry = 64;

// From now on the program's stop signals are judged here (once per process).
void judgeStopSignalsFromPluginChildren();

// The plugin whose code started `sender` or the process of the program's
// that `sender` descends from; none when the sender is not known as such.
struct PluginSender {
    std::string pluginId;
    std::string libraryPath;
    std::string storeDirectory;
    std::string call;  // the call its code started it in, or "a thread of its own"
};
std::optional<PluginSender> pluginThatStarted(int sender);

// Forgets every noted child (tests).
void forgetPluginChildren();

}  // namespace orvane::plugin

// For child_start.c: `pid` was just started by code returning to `caller`.
extern "C" void orvane_plugin_child_started(const void* caller, int pid);

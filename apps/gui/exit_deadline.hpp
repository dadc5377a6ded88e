#pragma once
// The one rule of the GUI's exit: from the moment it is asked for (SIGTERM,
// SIGINT, SIGHUP or the window's close), the orderly steps have until
// kOrderlyExitBound, and the process ends with exit code 0 by kExitBackstop
// (live time: a stop of the whole program does not count) whatever still
// runs, plugin code included, after writing kExitBackstopLine to standard
// error. A second signal once the exit is asked for ends the
// process at once. A SIGHUP ignored by whoever started the program (nohup)
// stays ignored. The signals are blocked in every thread from the first
// line of main and taken by one thread (platform/stop_signals.hpp): a
// plugin's handler or SIG_IGN changes nothing, and one that comes before the
// window exists is an orderly exit too.
//
// Little waits to be saved at that point: the state files, the AVB settings
// and the plugin settings are written when they change (each file replaced
// whole), and the link log is appended a whole line at a time; a state file
// whose save failed is tried once more within the orderly steps' bound.
//
// Threads: the signals' thread writes to two pipes; a thread of its own
// wakes the frame loop on a signal, and a watchdog thread ends the process
// at the backstop, taking no lock and allocating nothing from the request
// on (a wake that waits for a lock never holds it). The other functions run
// on the GUI thread.

#include <chrono>
#include <functional>

namespace orvane::gui {

inline constexpr std::chrono::milliseconds kOrderlyExitBound{2200};
inline constexpr std::chrono::milliseconds kExitBackstop{2500};
inline constexpr char kExitBackstopLine[] = "[shutdown] the exit did not finish in 2.5 s; the process ends now\n";

// Blocks SIGTERM, SIGINT and SIGHUP and starts their thread and the
// watchdog; once per process, on the first line of main.
void takeExitSignals();
// `wake` ends the frame loop's wait for input (called from the watchdog's
// thread, never after clearExitWake).
void setExitWake(std::function<void()> wake);
// The wake is not called again (before the window is destroyed).
void clearExitWake();

// A signal asked the program to end.
bool exitRequested();

// The frame loop has ended: the exit is asked for now unless a signal asked
// earlier, and a later signal ends the process at once. Returns the deadline
// of the orderly steps, counted from the request.
std::chrono::steady_clock::time_point beginExit();

// Ends the process with exit code 0 without running any destructor: for
// when something still runs (a thread inside plugin code, a task that did
// not end) that the static objects' destruction would pull from under it.
[[noreturn]] void endProcessNow();

}  // namespace orvane::gui

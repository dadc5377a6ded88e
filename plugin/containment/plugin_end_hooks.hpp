#pragma once
// How a plugin's end of the program is caught and recorded (crash_record.hpp):
// - a fatal signal (a crash, abort, a stack overflow) on a thread inside a
//   plugin call names that call; on a thread the plugin started itself, the
//   plugin whose code faulted, or whose code called what faulted (a return
//   address into it just above the stack pointer), is named "on a thread of
//   its own". Code the plugin unloaded under its thread counts at the
//   faulting address while no other object is mapped there
//   (plugin_code_ranges.hpp): such a thread faults on the fetch of an
//   instruction, so its own address is the one in those ranges. A stack
//   word names loaded code only. A thread the host started, in no call, names nobody: its
//   crash is the host's own, whatever its stack holds;
// - exit and quick_exit: the program provides the `exit` and `quick_exit` a
//   plugin binds to (program_exit.c, linked into the programs). When the
//   caller is inside a plugin call, or the call to exit returns to a
//   plugin's code, the record is written, stdio is flushed and the process
//   ends with the status at once: nothing of the program is torn down first,
//   under threads that still run. Once the program's stop has begun (the
//   user's), a plugin's exit, inside a call or on a thread of its own, is
//   logged as what it was and ends the process with 0, recorded nowhere: the
//   process was ending anyway. Any other caller is the host's own exit:
//   once a library was loaded for a plugin (kept or refused), it too ends the
//   process at once, its output written, so that no destructor or exit
//   handler of plugin code runs unwatched at the end.
// A child forked from the program (platform/forked_child.hpp) is none of
// this: its crash, exit or quick_exit is its own, recorded nowhere. Its exit
// runs the end-time work of each library of plugin code loaded
// (plugin_code_ranges.hpp: its exit handlers, static and other destructors),
// writes its output and ends it, without the program's exit handlers; its
// quick_exit ends it at once.
//
// Threads: install from any thread; the hooks run on the ending thread.

namespace orvane::plugin {

// First thing in main, on the main thread: the process is marked as the
// program's, the hooks are in place for the whole run, the main thread is
// marked as the host's and gets an alternate signal stack, and a stop
// signal from a process plugin code started is judged (plugin_children.hpp).
void installPluginCrashHooks();
// The hooks without the main thread's part (the first plugin call or load
// installs them, for programs that did not).
void installPluginEndHooks();

}  // namespace orvane::plugin

// Called by the program's exit (quick != 0: quick_exit) with the address its
// call returns to. Returns only when the host itself ends the process.
extern "C" void orvane_plugin_program_ends(const void* caller, int status, int quick);

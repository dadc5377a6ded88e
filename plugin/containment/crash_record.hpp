#pragma once
// The one record a program leaves when a plugin ended it: a crash, an abort,
// an exception out of a slot, or an exit or quick_exit from its code.
// ".plugin-calls-crash-<pid>" in the plugin store names the plugin and where
// it was (a call, or a thread of its own). The next start reads it, names
// the plugin and holds it (plugin_hold.hpp). Nothing is written while calls
// run: a program ended from outside (kill, a second signal, the exit
// backstop, power loss) leaves no record and no plugin pays for it. A fault
// the plugin's own handler may still recover from is no crash: nothing is
// written for it until the process is seen to end by it (the fatal-signal
// hook runs only then, platform/fatal_signal.hpp), so a kill from outside
// after a recovery leaves nothing. A record written before the handler ran
// (a signal sent by abort or raise, a handler the host had first) goes once
// its thread is seen running on, and at the host's own end.
//
// One record per process: the first thread to claim it writes it whole
// (under a name of its own, then renamed), and a thread that dies meanwhile
// waits for it; whatever fails after (another thread in the teardown) is a
// consequence. Once the host ends the process itself, no record is written,
// and a child forked from the program never writes one.
//
// Threads: claim and write run on the dying thread and are async-signal-safe:
// the system calls themselves (openat, write, close, renameat2, unlinkat,
// nanosleep), never the program's descriptor hooks, whose lock another
// thread (or a fork) may hold; the rest is for the loader.

#include <cstddef>
#include <string>
#include <vector>

namespace orvane::plugin {

struct MarkedPluginCall {
    std::string pluginId;
    std::string libraryPath;
    std::string call;
    friend bool operator==(const MarkedPluginCall&, const MarkedPluginCall&) = default;
};

// Where a plugin was when it ended the program on a thread it started itself.
inline constexpr const char* kOwnThreadCall = "a thread of its own";
// Records of earlier builds say this instead.
inline constexpr const char* kOwnThreadCallBefore = "its own thread";
// How an end that is not a crash is told: appended to the call's name.
inline constexpr const char* kCalledExit = " (it called exit)";
inline constexpr const char* kCalledQuickExit = " (it called quick_exit)";
inline constexpr const char* kThrewException = " (it threw an exception)";
// Its own fault handler returned without mending the fault, again and again.
inline constexpr const char* kKeptFaulting = " (it kept faulting)";

// The store folder of a package revision folder (<store>/packages/<id>/<revision>).
std::string storeOfRevision(const std::string& revisionDir);

// The record a crash leaves for process `pid`, and the name it is written under first.
std::string pluginCrashRecordPath(const std::string& storeDirectory, int pid);
std::string partialCrashRecordPath(const std::string& recordPath);
// The record's text up to the call's name (then the call, how, and "\n").
std::string crashRecordPrefix(int pid, const std::string& pluginId, const std::string& libraryPath);

// Async-signal-safe. True: this thread writes the record. False: another
// thread wrote it (waited for, bounded), the host ends the process itself,
// or this is a child forked from the program.
bool claimCrashRecord();
// Writes the claimed record from `pieces`, then marks it done.
void writeClaimedCrashRecord(const char* path, const char* partialPath, const char* const* pieces, std::size_t count);
// The thread that wrote the record carried on after its fault (a handler of
// the plugin's own mended it, or jumped out): there was no crash, the record
// goes and a later crash writes its own. Async-signal-safe; nothing when
// this thread wrote none.
void withdrawCrashRecordWrittenHere();
// The thread that wrote the record keeps faulting: the record says so from
// `pieces` (none: it stays as it is), and stays when the host ends the
// process. Async-signal-safe.
void rewriteCrashRecordWrittenHere(const char* partialPath, const char* const* pieces, std::size_t count);
// The host ends the process itself (its own exit, or its end in order): a
// plugin's code that dies in the teardown that follows is no evidence
// against it, and a record whose thread carried on past its fault goes (the
// process did not die of it). Async-signal-safe.
void hostEndsTheProcess();

// The calls that crashed earlier programs on this store, from their records
// (removed as they are read). The per-call notes of earlier builds
// (".plugin-calls", ".plugin-calls-<pid>") and records never finished are
// removed unread: they say what was running, not what crashed.
std::vector<MarkedPluginCall> takeCrashedPluginCalls(const std::string& storeDirectory);

// The text of a record (pure): "pid <n>" then one "call <id>\t<library>\t<call>" per line.
std::string renderPluginCallMarker(int pid, const std::vector<MarkedPluginCall>& calls);
bool parsePluginCallMarker(const std::string& text, int& pid, std::vector<MarkedPluginCall>& calls);

}  // namespace orvane::plugin

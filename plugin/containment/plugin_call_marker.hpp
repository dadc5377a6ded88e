#pragma once
// A way back from a plugin that crashes the program. The thread inside a
// plugin call knows which call it is in (PluginCallHere); when that thread
// dies of a fatal signal (a crash, abort, a stack overflow), an exception
// leaves a slot, or the plugin calls exit or quick_exit, the dying thread
// writes one record, ".plugin-calls-crash-<pid>" in the plugin store, naming
// that plugin and call. A crash on a thread the plugin started itself is
// named by the code it was in ("its own thread"). Two threads that die at
// once leave one whole record. The next start names it
// and holds it (containment/plugin_hold.hpp). Nothing is written while calls
// run: a program ended from outside (kill, a second signal, the exit
// backstop, power loss) leaves no record and no plugin pays for it.
//
// Threads: the record of a thread is its own; the hooks run on the dying
// thread and only open, write and close.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane::plugin {

struct MarkedPluginCall {
    std::string pluginId;
    std::string libraryPath;
    std::string call;
    friend bool operator==(const MarkedPluginCall&, const MarkedPluginCall&) = default;
};

// The store folder of a package revision folder (<store>/packages/<id>/<revision>).
std::string storeOfRevision(const std::string& revisionDir);

// Says, for the thread that makes it, which plugin call it is inside: a crash
// on this thread then leaves a record naming that call alone, so the next
// start holds the plugin that crashed, not every plugin whose call was in
// progress on another thread. Lives on the stack of the calling thread.
class PluginCallHere {
public:
    PluginCallHere(const std::string& storeDirectory, const MarkedPluginCall& call);
    // A thread that makes several calls (a streaming worker): no call until
    // setCall names one.
    PluginCallHere(const std::string& storeDirectory, const std::string& pluginId, const std::string& libraryPath);
    ~PluginCallHere();
    PluginCallHere(const PluginCallHere&) = delete;
    PluginCallHere& operator=(const PluginCallHere&) = delete;

    // Names the slot this thread is in now (a text that lives for the
    // process, such as a literal); null between calls, where a crash is the
    // host's own. Changes the innermost record of this thread, if any.
    static void setCall(const char* call);
    // The slot this thread's innermost record names (null: none).
    static const char* currentCall();
    // The slot this record names now (null: none); any thread may ask.
    const char* call() const { return record_.call.load(std::memory_order_acquire); }

    struct Record {
        std::string pluginId;
        std::string path;
        std::string partialPath;  // written first, then renamed to `path`
        std::string prefix;       // the record's text up to the call's name
        std::string firstCall;
        std::atomic<const char*> call{nullptr};
    };

private:
    Record record_;
    Record* previous_ = nullptr;
};

// Names the slot this thread is in for its scope, then the one named before
// (calls nest: a backend start runs the plugin's setters).
class PluginSlotHere {
public:
    explicit PluginSlotHere(const char* slot) : previous_(PluginCallHere::currentCall()) {
        PluginCallHere::setCall(slot);
    }
    ~PluginSlotHere() { PluginCallHere::setCall(previous_); }
    PluginSlotHere(const PluginSlotHere&) = delete;
    PluginSlotHere& operator=(const PluginSlotHere&) = delete;

private:
    const char* previous_;
};

// First thing in main, on the main thread: the hooks that write the record
// are in place for the whole run, and the main thread gets an alternate
// signal stack. The first plugin call installs the hooks too (without the
// stack), for programs that did not.
void installPluginCrashHooks();

// A loaded plugin library's code (its executable ranges): a crash on a
// thread in no host call (one the plugin started itself) whose faulting
// instruction, or a return address just above its stack pointer, lies there
// leaves a record naming that plugin with the call kOwnThreadCall. Forgotten
// when the library is closed. At most 64 libraries are remembered.
inline constexpr const char* kOwnThreadCall = "its own thread";
void rememberPluginCode(const std::string& storeDirectory, const std::string& pluginId, const std::string& libraryPath,
                        const std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& codeRanges);
void forgetPluginCode(const std::string& libraryPath);

// An exception left plugin slot `slot`: the thread's record names it ("<slot>
// (it threw an exception)"), one line names the plugin, and the program ends
// (abort) inside the call.
[[noreturn]] void pluginThrew(const char* slot) noexcept;

// The one way into a plugin's table: no exception crosses back into the host.
template <class Slot, class... Args>
auto callPluginSlot(const char* name, Slot slot, Args... args) noexcept -> decltype(slot(args...)) {
    try {
        return slot(args...);
    } catch (...) {
        pluginThrew(name);
    }
}

// The record a crash inside a call leaves for process `pid`.
std::string pluginCrashRecordPath(const std::string& storeDirectory, int pid);

// The calls that crashed earlier programs on this store, from their records
// (removed as they are read). The per-call notes of earlier builds
// (".plugin-calls", ".plugin-calls-<pid>") are removed unread: they say what
// was running, not what crashed.
std::vector<MarkedPluginCall> takeCrashedPluginCalls(const std::string& storeDirectory);

// The text of a record (pure): "pid <n>" then one "call <id>\t<library>\t<call>" per line.
std::string renderPluginCallMarker(int pid, const std::vector<MarkedPluginCall>& calls);
bool parsePluginCallMarker(const std::string& text, int& pid, std::vector<MarkedPluginCall>& calls);

}  // namespace orvane::plugin

#pragma once
// Which plugin call a thread is inside. The thread that calls into a plugin
// says so (PluginCallHere): when that thread dies of a fatal signal (a crash,
// abort, a stack overflow), an exception leaves a slot, or the plugin calls
// exit or quick_exit, the dying thread writes the process's one crash record
// (crash_record.hpp) naming that plugin and call, and the next start holds
// it. Ends on threads in no call are named by the plugin's code
// (plugin_end_hooks.hpp).
//
// Threads: the record of a thread is its own; the hooks run on the dying
// thread and only open, write and close.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/fatal_signal.hpp"
#include "plugin/containment/crash_record.hpp"
#include "plugin/containment/lost_descriptors.hpp"
#include "plugin/containment/program_descriptors.hpp"

namespace orvane::plugin {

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
        // Set when the thread keeps faulting inside a call (null: nobody asks).
        std::atomic<bool>* keptFaulting = nullptr;
    };
    // `flag` (it outlives this record) is set when the thread keeps faulting
    // inside a call: its own fault handler returns without mending the fault.
    void tellKeptFaulting(std::atomic<bool>* flag);
    // This thread's innermost record (null: in no host call). Async-signal-safe.
    static const Record* innermost();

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

// Runs on the dying thread: when it is inside a call, writes the record
// naming `slot` (null: the call its record names) followed by `how`. True
// when the thread is inside a call, whether or not it wrote (another thread
// did first, or no store); false between calls and outside any.
bool writeCallRecordHere(const char* how, const char* slot = nullptr);

// An exception left plugin slot `slot`: the thread's record names it ("<slot>
// (it threw an exception)"), one line names the plugin, and the program ends
// (abort) inside the call.
[[noreturn]] void pluginThrew(const char* slot) noexcept;

// After each call into a plugin: a fault this thread handed to a handler of
// the plugin's own is over (the thread runs on: its record goes), and a
// fatal-signal handler set meanwhile (by sigaction, or past it) no longer
// comes before the crash hook (platform/fatal_signal.hpp). After a call
// that sets a plugin up the kernel is asked too (a handler set by the raw
// system call); after a streaming call (a send, the buffer status, the frame
// requirements, the point rate, the output switch) only once per
// kKernelLookEveryMs on that thread, so a streaming call costs no system call
// in the common case.
inline constexpr std::int64_t kKernelLookEveryMs = 1000;
void keepCrashHookFirst(const char* slot);

// The fatal-signal hook's follow-ups (platform::setFatalSignalFollowUps):
// the thread carried on after a fault a plugin's handler took (its record
// goes), and the thread keeps faulting inside its call (the record says so).
void crashRecoveredHere();
void keptFaultingHere(const platform::FatalSignalContext& context);

class CrashHookKeptFirst {
public:
    explicit CrashHookKeptFirst(const char* slot) : slot_(slot) {}
    ~CrashHookKeptFirst() { keepCrashHookFirst(slot_); }
    CrashHookKeptFirst(const CrashHookKeptFirst&) = delete;
    CrashHookKeptFirst& operator=(const CrashHookKeptFirst&) = delete;

private:
    const char* slot_;
};

// The one way into a plugin's table: no exception crosses back into the host.
template <class Slot, class... Args>
auto callPluginSlot(const char* name, Slot slot, Args... args) noexcept -> decltype(slot(args...)) {
    const CrashHookKeptFirst keptFirst(name);
    // Looks after the slot, as the host's code again, for what it closed unseen.
    const SetupSlotLook look(name);
    const PluginCodeOnThread pluginCode;
    try {
        return slot(args...);
    } catch (...) {
        pluginThrew(name);
    }
}

}  // namespace orvane::plugin

#pragma once
// A way back from a plugin that crashes the program. Around the plugin calls
// a crash would take the process with (loading the library, starting its
// backend, discovery) the program keeps a note in the plugin store,
// ".plugin-calls-<pid>", naming each call in progress and this process; each
// program on a store writes only its own. A start that finds a note whose
// process is gone knows which plugins were inside a call when it died: it
// names them and leaves them out once. The package stays installed, so the
// Plugins window can remove it; the next start tries it again. A call the
// program leaves behind on purpose (one that did not return in its time)
// drops its mark then: the program ending later is no crash inside it.
//
// Threads: any; one process-wide mutex guards the list and the notes' writes.

#include <atomic>
#include <string>
#include <vector>

namespace orvane::plugin {

struct MarkedPluginCall {
    std::string pluginId;
    std::string libraryPath;
    std::string call;
    friend bool operator==(const MarkedPluginCall&, const MarkedPluginCall&) = default;
};

// The note of process `pid` in a store folder.
std::string pluginCallMarkerPath(const std::string& storeDirectory, int pid);
// The one shared note earlier builds kept; still read at start.
std::string pluginCallMarkerPath(const std::string& storeDirectory);
// The store folder of a package revision folder (<store>/packages/<id>/<revision>).
std::string storeOfRevision(const std::string& revisionDir);

// Notes one call for its lifetime (nothing when the store folder is empty).
class PluginCallMark {
public:
    PluginCallMark(std::string storeDirectory, MarkedPluginCall call);
    ~PluginCallMark();
    PluginCallMark(const PluginCallMark&) = delete;
    PluginCallMark& operator=(const PluginCallMark&) = delete;

private:
    std::string store_;
    unsigned long long token_ = 0;
};

// Says, for the thread that makes it, which plugin call it is inside: a crash
// on this thread then leaves a record naming that call alone, so the next
// start leaves out the plugin that crashed, not every plugin whose call was
// in progress on another thread. Lives on the stack of the calling thread.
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
        std::string path;
        std::string prefix;  // the note up to the call's name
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

// The record a crash inside a call leaves for process `pid`.
std::string pluginCrashRecordPath(const std::string& storeDirectory, int pid);

// The calls processes that are gone left in the store's notes (where a crash
// record names the call that crashed, that call alone); those notes
// are removed. Notes of processes that still run are left alone.
std::vector<MarkedPluginCall> takeCrashedPluginCalls(const std::string& storeDirectory);

// The text of a note (pure): "pid <n>" then one "call <id>\t<library>\t<call>" per line.
std::string renderPluginCallMarker(int pid, const std::vector<MarkedPluginCall>& calls);
bool parsePluginCallMarker(const std::string& text, int& pid, std::vector<MarkedPluginCall>& calls);

}  // namespace orvane::plugin

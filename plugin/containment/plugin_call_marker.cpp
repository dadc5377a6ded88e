#include "plugin/containment/plugin_call_marker.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/log.hpp"
#include "platform/clock.hpp"
#include "platform/fatal_signal.hpp"
#include "platform/forked_child.hpp"
#include "platform/process_alive.hpp"
#include "plugin/containment/plugin_end_hooks.hpp"

namespace orvane::plugin {

namespace {

// The call the current thread is inside, for the fatal-signal and exit hooks.
thread_local PluginCallHere::Record* callHere = nullptr;

}  // namespace

bool writeCallRecordHere(const char* how, const char* slot) {
    const PluginCallHere::Record* record = callHere;
    if (record == nullptr) return false;
    const char* call = slot != nullptr ? slot : record->call.load(std::memory_order_acquire);
    if (call == nullptr) return false;  // between calls: not the plugin's
    if (record->path.empty() || !claimCrashRecord()) return true;
    const char* pieces[] = {record->prefix.c_str(), call, how, "\n"};
    writeClaimedCrashRecord(record->path.c_str(), record->partialPath.c_str(), pieces, 4);
    return true;
}

PluginCallHere::PluginCallHere(const std::string& storeDirectory, const MarkedPluginCall& call)
    : PluginCallHere(storeDirectory, call.pluginId, call.libraryPath) {
    record_.firstCall = call.call;
    record_.call.store(record_.firstCall.c_str(), std::memory_order_release);
}

PluginCallHere::PluginCallHere(const std::string& storeDirectory, const std::string& pluginId,
                               const std::string& libraryPath) {
    record_.pluginId = pluginId;
    // Without a store the slot is still named (for a call left behind); no record is written.
    if (!storeDirectory.empty()) {
        installPluginEndHooks();
        const int pid = platform::currentProcessId();
        record_.path = pluginCrashRecordPath(storeDirectory, pid);
        record_.partialPath = partialCrashRecordPath(record_.path);
        record_.prefix = crashRecordPrefix(pid, pluginId, libraryPath);
    }
    previous_ = callHere;
    callHere = &record_;
}

PluginCallHere::~PluginCallHere() {
    if (callHere == &record_) callHere = previous_;
}

void PluginCallHere::tellKeptFaulting(std::atomic<bool>* flag) { record_.keptFaulting = flag; }

void PluginCallHere::setCall(const char* call) {
    // The record is this thread's own: only the hooks read it elsewhere.
    if (Record* record = callHere) record->call.store(call, std::memory_order_release);
}

const char* PluginCallHere::currentCall() {
    const Record* record = callHere;
    return record != nullptr ? record->call.load(std::memory_order_acquire) : nullptr;
}

const PluginCallHere::Record* PluginCallHere::innermost() { return callHere; }

namespace {

// The slots a controller's thread calls at the stream's rate: nothing set up there.
bool streamingSlot(const char* slot) {
    // The rate and output calls come while streaming too (a rate change, the
    // operator's output switch), as often as a sender asks.
    static constexpr const char* kStreaming[] = {"send_points",       "send_frame",
                                                 "get_buffer_status", "get_frame_requirements",
                                                 "set_point_rate",    "set_output_enabled"};
    if (slot == nullptr) return false;
    for (const char* streaming : kStreaming)
        if (std::strcmp(slot, streaming) == 0) return true;
    return false;
}

}  // namespace

void keepCrashHookFirst(const char* slot) {
    // A handler set by the raw system call during streaming is put behind
    // the hook within a period: a clock read per call, a look at the kernel
    // per period per streaming thread.
    thread_local std::int64_t askedAtNs = 0;
    const std::int64_t now = platform::steadyClock().nowNs();
    const bool ask = !streamingSlot(slot) || now - askedAtNs >= kKernelLookEveryMs * 1'000'000;
    if (ask) askedAtNs = now;
    platform::keepFatalSignalHookFirst(ask);
}

void crashRecoveredHere() { withdrawCrashRecordWrittenHere(); }

void keptFaultingHere(const platform::FatalSignalContext&) {
    const PluginCallHere::Record* record = callHere;
    const char* call = record != nullptr ? record->call.load(std::memory_order_acquire) : nullptr;
    if (call == nullptr || record->path.empty()) {
        // On a thread of its own: the record stays as it is.
        rewriteCrashRecordWrittenHere(nullptr, nullptr, 0);
        return;
    }
    if (record->keptFaulting != nullptr) record->keptFaulting->store(true, std::memory_order_release);
    const char* pieces[] = {record->prefix.c_str(), call, kKeptFaulting, "\n"};
    rewriteCrashRecordWrittenHere(record->partialPath.c_str(), pieces, 4);
}

void pluginThrew(const char* slot) noexcept {
    // A child forked from the program ends as a plain child would, unnamed.
    if (platform::inForkedChild()) std::abort();
    const PluginCallHere::Record* record = callHere;
    const std::string pluginId = record != nullptr && !record->pluginId.empty() ? record->pluginId : "(unknown)";
    const std::string call = slot != nullptr ? slot : "a call";
    (void)writeCallRecordHere(kThrewException, slot);
    log::logError("Plugin " + pluginId + ": " + call + " threw an exception; the program ends");
    std::fflush(nullptr);
    std::abort();
}

}  // namespace orvane::plugin

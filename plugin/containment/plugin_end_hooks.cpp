#include "plugin/containment/plugin_end_hooks.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <sys/uio.h>
#include <unistd.h>

#include "core/log.hpp"
#include "platform/alt_signal_stack.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/fatal_signal.hpp"
#include "platform/forked_child.hpp"
#include "platform/thread_name.hpp"
#include "plugin/containment/crash_record.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_children.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"

namespace orvane::plugin {

namespace {

// The words just above the stack pointer, read without faulting (a word past
// the stack's end is simply not there): the first that is an address in a
// plugin's loaded code is a return address into it.
const PluginCode* pluginCodeOnStack(std::uintptr_t stackPointer) {
    constexpr std::size_t kWordsPerRead = 256;
    constexpr std::size_t kReads = 8;  // 16 KiB of stack at most
    if (stackPointer == 0) return nullptr;
    std::uintptr_t words[kWordsPerRead];
    for (std::size_t read = 0; read < kReads; ++read) {
        const std::uintptr_t from = stackPointer + read * sizeof(words);
        iovec local{words, sizeof(words)};
        iovec remote{reinterpret_cast<void*>(from), sizeof(words)};  // NOLINT(performance-no-int-to-ptr)
        const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (n <= 0) return nullptr;
        for (std::size_t k = 0; k < static_cast<std::size_t>(n) / sizeof(std::uintptr_t); ++k) {
            if (const PluginCode* code = loadedPluginCodeHolding(words[k])) return code;
        }
        if (static_cast<std::size_t>(n) < sizeof(words)) return nullptr;
    }
    return nullptr;
}

// The host's own program: a fault in it is the host's.
std::atomic<std::uintptr_t> hostBegin{0};
std::atomic<std::uintptr_t> hostEnd{0};

bool inHostImage(std::uintptr_t address) {
    return address >= hostBegin.load(std::memory_order_relaxed) && address < hostEnd.load(std::memory_order_relaxed);
}

// The plugin's code ended the program on a thread in no call.
void writeOwnCodeRecord(const PluginCode& code, const char* how) {
    if (code.recordPath.empty() || !claimCrashRecord()) return;
    const char* pieces[] = {code.recordPrefix.c_str(), kOwnThreadCall, how, "\n"};
    writeClaimedCrashRecord(code.recordPath.c_str(), code.partialRecordPath.c_str(), pieces, 4);
}

void recordCrashHere(const platform::FatalSignalContext& context) {
    // Inside a call, that call; a worker between its calls is the host's.
    if (PluginCallHere::innermost() != nullptr) {
        (void)writeCallRecordHere("");
        return;
    }
    // A thread the host started may hold a plugin's function pointer on its
    // stack (a wait for a call), with no plugin code running.
    if (platform::onHostThread()) return;
    const PluginCode* code = pluginCodeHolding(context.programCounter);
    if (code == nullptr && !inHostImage(context.programCounter)) code = pluginCodeOnStack(context.stackPointer);
    if (code != nullptr) writeOwnCodeRecord(*code, "");
}

void rememberHostImage() {
    if (const auto host = platform::loadedImageHolding(reinterpret_cast<const void*>(&rememberHostImage))) {
        std::uintptr_t begin = UINTPTR_MAX;
        std::uintptr_t end = 0;
        for (const auto& [b, e] : host->codeSegments) {
            begin = std::min(begin, b);
            end = std::max(end, e);
        }
        if (begin < end) {
            hostBegin.store(begin, std::memory_order_relaxed);
            hostEnd.store(end, std::memory_order_relaxed);
        }
    }
}

// The host returns from main: what dies in the teardown after is no evidence.
void hostReturnsFromMain() { hostEndsTheProcess(); }

}  // namespace

void installPluginEndHooks() {
    platform::installFatalSignalHook(recordCrashHere);
    platform::setFatalSignalFollowUps(crashRecoveredHere, keptFaultingHere);
    static std::once_flag once;
    std::call_once(once, [] {
        rememberHostImage();
        // Made now: an exit may ask it from inside a fault handler.
        (void)pluginStopBegun();
        // The program's exit sees every other end by the host (program_exit.c);
        // a return from main goes to the C library's exit directly.
        (void)std::atexit(hostReturnsFromMain);
    });
}

void installPluginCrashHooks() {
    platform::markProgramProcess();
    platform::markHostThread();
    platform::keepAltSignalStackForThisThread();
    installPluginEndHooks();
    // A stop signal that a process plugin code started sent is no stop.
    judgeStopSignalsFromPluginChildren();
}

}  // namespace orvane::plugin

extern "C" void orvane_plugin_program_ends(const void* caller, int status, int quick) {
    using namespace orvane::plugin;
    // A child forked from the program ends as a plain child: the end-time
    // work of plugin code runs there, its output is written. The program's
    // exit handlers and destructors are the program's: run in a process that
    // has none of its threads, they would join what is not there, and they
    // would write the program's files.
    if (orvane::platform::inForkedChild()) {
        // The C library runs quick_exit's handlers all or none: none runs.
        if (quick != 0) std::_Exit(status);
        orvane::platform::endForkedChild(status, pluginCodeRemembered);
    }
    // Called from a fault handler: the process ends by that fault.
    orvane::platform::fatalSignalEndsHere();
    const char* how = quick != 0 ? kCalledQuickExit : kCalledExit;
    const char* exitName = quick != 0 ? "quick_exit" : "exit";
    const PluginCallHere::Record* inCall = PluginCallHere::innermost();
    const char* call = inCall != nullptr ? inCall->call.load(std::memory_order_acquire) : nullptr;
    if (call != nullptr && pluginStopBegun()) {
        // Inside a call while the program was stopping at the user's
        // request: it was ending anyway. Said as what happened, and no end
        // of the program's: nothing is recorded, the stop ends with 0.
        orvane::log::logError("Plugin " + (inCall->pluginId.empty() ? std::string("(unknown)") : inCall->pluginId) +
                              ": it called " + exitName + " inside its " + call +
                              " while the program was stopping; it ended there");
        hostEndsTheProcess();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    bool byPlugin = writeCallRecordHere(how);
    if (!byPlugin) {
        if (const PluginCode* code = pluginCodeHolding(reinterpret_cast<std::uintptr_t>(caller))) {
            if (pluginStopBegun()) {
                // The program was ending at the user's request: the plugin's
                // thread ended it a moment early, whichever thread got there
                // first. Said as that at every run, and no end of the
                // program's: nothing is recorded, the program's stop ends with 0.
                orvane::log::logError("Plugin " + code->pluginId + ": a thread of its own called " + exitName +
                                      " while the program was stopping; it ended there");
                hostEndsTheProcess();
                std::fflush(nullptr);
                std::_Exit(0);
            }
            writeOwnCodeRecord(*code, how);
            byPlugin = true;
        }
    }
    // Tearing the program's statics down under its running threads would
    // only fail in other ways: the process ends here, its output written.
    // So does the host's own exit once a plugin's library was loaded (kept
    // or refused): its destructors and exit handlers, and its threads, would
    // otherwise run on in an exit no one watches.
    if (!byPlugin) hostEndsTheProcess();
    if (byPlugin || pluginCodeMayRun()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
}

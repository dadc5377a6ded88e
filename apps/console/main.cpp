// orvane-link-cli: links every controller it finds and runs until interrupted.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/console/console_options.hpp"
#include "apps/console/console_platform.hpp"
#include "apps/console/console_run.hpp"
#include "core/log.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "core/registry/plugin_directories.hpp"
#include "link/data_folder_claim.hpp"
#include "link/link_runtime.hpp"
#include "link/runtime_logger.hpp"
#include "link/state_file_saves.hpp"
#include "platform/process_spawn.hpp"
#include "platform/stop_signals.hpp"
#include "plugin/containment/crash_record.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/containment/plugin_end_hooks.hpp"
#include "plugin/containment/plugin_hold.hpp"
#include "plugin/plugin_status.hpp"
#include "plugin/store_layout.hpp"

namespace {

// Written by the stop signals' thread.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// How long the last tries of unsaved files may take at the end.
constexpr std::chrono::seconds kLastSavesBound{2};

// Ends the process now, the log written (its lines go out as they come) and
// the console's streams flushed: no static is torn down under a thread that
// may still run plugin code.
[[noreturn]] void endNow(int code) {
    // The program ends itself: a fault a plugin recovered from is no crash.
    orvane::plugin::hostEndsTheProcess();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

// A stop that no terminal asked for is named by its sender.
void sayStopSignalSender(const char* text) { orvane::log::logInfo(std::string("Stop requested: ") + text); }

// The operator named these families by hand: a plugin's hold ends before the
// loader reads the stores (a plugin family's type id is its plugin id), since
// the console cannot install a package again.
std::set<std::string> endHoldsAskedFor(const std::vector<std::string>& typeIds) {
    std::set<std::string> ended;
    if (typeIds.empty()) return ended;
    for (const auto& directory : orvane::core::pluginDirectories()) {
        const std::string store = orvane::core::normalizePath(directory);
        const auto held = orvane::plugin::readHeldPlugins(store);
        for (const auto& id : typeIds) {
            if (std::none_of(held.begin(), held.end(), [&](const auto& h) { return h.pluginId == id; })) continue;
            orvane::plugin::releaseHeldPlugin(store, id);
            ended.insert(id);
            orvane::log::logInfo("Plugin: " + id +
                                 " is no longer held: the operator asked for it with --enable-controller-type");
        }
    }
    return ended;
}

// The families once the plugins were read: the registered ones, and the
// family of every plugin the loader saw, held or failed ones too.
orvane_link::console::ControllerFamilies controllerFamilies() {
    orvane_link::console::ControllerFamilies families;
    for (const auto& type : orvane::core::listControllerTypes()) families.keys.insert(type.controllerType);
    for (const auto& plugin : orvane::plugin::snapshotPluginStatuses()) {
        if (plugin.pluginId.empty() || plugin.controllerType.empty()) continue;
        families.keys.insert(plugin.controllerType);
        families.keyOfPlugin.emplace(plugin.pluginId, plugin.controllerType);
    }
    return families;
}

}  // namespace

int main(int argc, char** argv) {
    orvane::platform::blockStopSignals();  // first: every thread started later keeps them blocked
    orvane::plugin::installPluginCrashHooks();
    // What the program starts (the check helper, Restart now, the file dialog)
    // starts as the program did, not with what a plugin set.
    orvane::platform::startChildrenAsThisProgramStarted();
    orvane_link::LinkOptions options;
    std::vector<std::string> askedFor;
    std::vector<std::string> disabledByHand;
    const int parsed = orvane_link::console::parseCommandLine(argc, argv, options, std::cout, std::cerr, &askedFor,
                                                              &disabledByHand);
    if (parsed != orvane_link::console::ParseRun) return orvane_link::console::exitCodeForParse(parsed);

    orvane::platform::ignoreBrokenPipes();
    orvane::platform::reportStopSignalSenders(sayStopSignalSender);
    orvane_link::console::watchStopSignals(stopRequested);
    orvane_link::console::reportUnusableDataFolder(orvane_link::dataDirectory(), std::cerr);
    orvane_link::console::loadAvbSettingsForConsole();

    auto runtime = std::make_unique<orvane_link::LinkRuntime>();
    runtime->setConsoleEcho(true);
    orvane::plugin::removeStaleStagingAtStart();
    orvane::plugin::reportUnusableActivePackagesAtStart();
    if (orvane_link::claimDataFolder() == orvane_link::DataFolderUse::Shared)
        orvane::log::logInfo(orvane_link::sharedDataFolderText(orvane_link::SecondProgramKeeps::OnlyItsLog));
    const auto holdsEnded = endHoldsAskedFor(askedFor);
    // A key no family has is said once the plugins are read, before any of their families starts.
    const auto sayUnknownKeys = [&] {
        if (disabledByHand.empty() && askedFor.empty()) return;
        for (const auto& line : orvane_link::console::unknownControllerTypeLines(disabledByHand, askedFor, holdsEnded,
                                                                                 controllerFamilies()))
            orvane::log::logError(line);
    };
    orvane_link::console::StopHooks hooks;
    // Every wait for a plugin call ends at the stop; teardown calls get the stop's 2 s.
    hooks.stopBegins = [] { orvane::plugin::beginPluginStop(); };
    hooks.startOutlived = [] {
        // The one line of a stop that did not end in order. No lock is taken
        // and no stream flushed (a thread left in plugin code may hold one):
        // every line so far went out as it came.
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, orvane_link::console::kStopBackstopLine,
                                                      sizeof orvane_link::console::kStopBackstopLine - 1);
        orvane::plugin::hostEndsTheProcess();
        ::_exit(0);
    };
    const auto outcome = orvane_link::console::runUntilStopped(*runtime, options, stopRequested, hooks, sayUnknownKeys);
    const int code = orvane_link::console::exitCodeFor(outcome);
    // A file the run could not save is tried once more; one still unsaved is
    // said to be lost (the log's echo shows it on standard error).
    orvane_link::beginLastStateFileSaves();
    const bool saved = orvane_link::endLastStateFileSaves(std::chrono::steady_clock::now() + kLastSavesBound, false);
    if (!saved) endNow(code);
    // The destructor stops whatever a failed start left behind.
    runtime.reset();
    // A plugin's own threads, or a call left behind, may still run its code.
    if (orvane::plugin::pluginCodeMayRun()) endNow(code);
    return code;
}

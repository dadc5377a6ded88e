// orvane-link-cli: links every controller it finds and runs until interrupted.

#include <atomic>
#include <iostream>
#include <memory>

#include "apps/console/console_options.hpp"
#include "apps/console/console_platform.hpp"
#include "apps/console/console_run.hpp"
#include "link/link_runtime.hpp"
#include "link/runtime_logger.hpp"
#include "plugin/store_layout.hpp"

namespace {

// Written by the signal handler, which may run on any thread.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int) { stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
    orvane_link::LinkOptions options;
    const int parsed = orvane_link::console::parseCommandLine(argc, argv, options, std::cout, std::cerr);
    if (parsed != orvane_link::console::ParseRun) return orvane_link::console::exitCodeForParse(parsed);

    orvane_link::console::installStopSignalHandlers(&onStopSignal);
    orvane_link::console::reportUnusableDataFolder(orvane_link::dataDirectory(), std::cerr);
    orvane_link::console::loadAvbSettingsForConsole();

    auto runtime = std::make_unique<orvane_link::LinkRuntime>();
    runtime->setConsoleEcho(true);
    orvane::plugin::removeStaleStagingAtStart();
    const auto outcome = orvane_link::console::runUntilStopped(*runtime, options, stopRequested);
    // The destructor stops whatever a failed start left behind.
    runtime.reset();
    return orvane_link::console::exitCodeFor(outcome);
}

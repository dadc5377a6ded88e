// orvane-link-cli: links every controller it finds and runs until interrupted.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "apps/console/console_options.hpp"
#include "apps/console/console_platform.hpp"
#include "link/link_runtime.hpp"
#include "platform/clock.hpp"

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int) { stopRequested.store(true); }

// Waits in 200 ms steps until the stop flag is set or `done` returns true.
template <typename Done>
void waitForStop(Done done) {
    auto& clock = orvane::platform::steadyClock();
    while (!stopRequested.load() && !done()) {
        clock.sleepUntil(clock.nowNs() + 200'000'000LL);
    }
}

}  // namespace

int main(int argc, char** argv) {
    orvane_link::LinkOptions options;
    const int parsed = orvane_link::console::parseCommandLine(argc, argv, options, std::cout, std::cerr);
    if (parsed == orvane_link::console::ParseHelp) return 0;
    if (parsed != orvane_link::console::ParseRun) return 1;

    orvane_link::console::installStopSignalHandlers(&onStopSignal);
    orvane_link::console::loadAvbSettingsForConsole();

    auto runtime = std::make_unique<orvane_link::LinkRuntime>();
    runtime->setConsoleEcho(true);

    // The start runs on its own thread so that a signal during a long
    // discovery reaches the runtime as a cancel request.
    auto started = std::async(std::launch::async, [&] { return runtime->startAll(options); });
    auto startFinished = [&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    waitForStop(startFinished);
    if (!startFinished()) {
        runtime->requestStop();
    }
    const bool ok = started.get();
    if (!ok) {
        runtime.reset();
        return stopRequested.load() ? 0 : 1;
    }

    waitForStop([] { return false; });
    runtime->stop();
    runtime.reset();
    return 0;
}

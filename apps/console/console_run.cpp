#include "apps/console/console_run.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "link/link_runtime.hpp"
#include "link/state_file_saves.hpp"
#include "platform/clock.hpp"
#include "platform/file_modes.hpp"
#include "platform/file_replace.hpp"
#include "platform/live_wait.hpp"
#include "platform/thread_name.hpp"

namespace orvane_link::console {

namespace {

constexpr std::int64_t kStopPollNs = 200'000'000;

// The start on a thread of its own, so a stop request reaches it. Every wait
// of the start is bounded and ends on the request; one that outlives the
// request by kStartOutlivesStopMs is left to the hooks.
bool startWatched(LinkRuntime& runtime, const LinkOptions& options, const std::atomic<bool>& stopFlag,
                  const StopHooks& hooks, const std::function<void()>& beforeStart, bool& outlived) {
    auto& clock = orvane::platform::steadyClock();
    auto startDone = std::make_shared<orvane::platform::Interrupt>();
    auto started = std::make_shared<std::atomic<bool>>(false);
    // The hook outlives this call when the start is left behind.
    auto start = [&runtime, &options, first = beforeStart] {
        if (first) first();
        return runtime.startAll(options);
    };
    std::thread starter;
    try {
        starter = std::thread([start, startDone, started] {
            orvane::platform::setCurrentThreadName("console-start");
            started->store(start());
            startDone->raise();
        });
    } catch (const std::system_error&) {
        // No thread to spare: start on this thread; a signal then takes
        // effect once the start has ended.
        return start();
    }
    bool stopSeenOnce = false;
    orvane::platform::LiveMark stopSeen;
    while (!startDone->raised()) {
        // Asked again at every step: a request that reached the runtime just
        // before the start cleared its cancel flag must not be lost.
        if (stopFlag.load()) {
            // Live time: a stop of the whole program (Ctrl+Z) is no time the start outlived the request by.
            // Its steady ceiling still ends a starved program's wait.
            if (!stopSeenOnce) {
                stopSeen = orvane::platform::LiveMark::now(clock);
                stopSeenOnce = true;
                if (hooks.stopBegins) hooks.stopBegins();
            }
            runtime.requestStop();
            if (orvane::platform::boundPassed(clock, stopSeen, kStartOutlivesStopMs * 1'000'000) &&
                hooks.startOutlived) {
                hooks.startOutlived();
                // The hook returned: the start is left to end on its own.
                starter.detach();
                outlived = true;
                return false;
            }
        }
        clock.sleepUntil(clock.nowNs() + (stopSeenOnce ? kStopPollNs / 4 : kStopPollNs), startDone.get());
    }
    starter.join();
    return started->load();
}

}  // namespace

RunOutcome runUntilStopped(LinkRuntime& runtime, const LinkOptions& options, const std::atomic<bool>& stopFlag,
                           const StopHooks& hooks, const std::function<void()>& beforeStart) {
    bool outlived = false;
    if (!startWatched(runtime, options, stopFlag, hooks, beforeStart, outlived)) {
        if (outlived) return RunOutcome::StartCancelled;
        // A cancelled start leaves the link Stopped; any real failure leaves it Failed.
        const bool cancelled = stopFlag.load() && runtime.snapshot().state == LinkState::Stopped;
        return cancelled ? RunOutcome::StartCancelled : RunOutcome::StartFailed;
    }
    auto& clock = orvane::platform::steadyClock();
    // Checked before the first wait, so a signal that came during the start
    // stops the link at once.
    while (!stopFlag.load()) {
        // A file the run could not save (the IDN service ids) is tried again.
        retryUnsavedStateFiles(std::chrono::steady_clock::now());
        clock.sleepUntil(clock.nowNs() + kStopPollNs);
    }
    if (hooks.stopBegins) hooks.stopBegins();
    runtime.stop();
    return RunOutcome::Stopped;
}

bool reportUnusableDataFolder(const std::filesystem::path& dataFolder, std::ostream& err) {
    // The same file the runtime logger appends to, opened the same way.
    const auto logs = dataFolder / "logs";
    std::error_code ec;
    orvane::platform::createOwnFolders(logs, ec);
    std::string why;
    if (!std::filesystem::is_directory(logs)) {
        why = ec ? ec.message() : std::string("not a folder");
    } else if (const auto probe = orvane::platform::appendFileContents(logs / "orvane-link.log", {}); probe.ok) {
        return true;
    } else {
        why = probe.error;  // without blocking: a FIFO in the log's place must not hold the start
    }
    err << "Data folder " << dataFolder.string() << " cannot be used (" << why << "); the log is not kept.\n";
    return false;
}

int exitCodeFor(RunOutcome outcome) { return outcome == RunOutcome::StartFailed ? 1 : 0; }

}  // namespace orvane_link::console

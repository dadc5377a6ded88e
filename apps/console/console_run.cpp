#include "apps/console/console_run.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "link/link_runtime.hpp"
#include "platform/clock.hpp"
#include "platform/file_replace.hpp"
#include "platform/thread_name.hpp"

namespace orvane_link::console {

namespace {

constexpr std::int64_t kStopPollNs = 200'000'000;

bool startWatched(LinkRuntime& runtime, const LinkOptions& options, const std::atomic<bool>& stopFlag) {
    auto& clock = orvane::platform::steadyClock();
    orvane::platform::Interrupt startDone;
    bool started = false;
    std::thread starter;
    try {
        starter = std::thread([&] {
            orvane::platform::setCurrentThreadName("console-start");
            started = runtime.startAll(options);
            startDone.raise();
        });
    } catch (const std::system_error&) {
        // No thread to spare: start on this thread; a signal then takes
        // effect once the start has ended.
        return runtime.startAll(options);
    }
    while (!startDone.raised()) {
        // Asked again at every step: a request that reached the runtime just
        // before the start cleared its cancel flag must not be lost.
        if (stopFlag.load()) runtime.requestStop();
        clock.sleepUntil(clock.nowNs() + kStopPollNs, &startDone);
    }
    starter.join();
    return started;
}

}  // namespace

RunOutcome runUntilStopped(LinkRuntime& runtime, const LinkOptions& options, const std::atomic<bool>& stopFlag) {
    if (!startWatched(runtime, options, stopFlag)) {
        // A cancelled start leaves the link Stopped; any real failure leaves it Failed.
        const bool cancelled = stopFlag.load() && runtime.snapshot().state == LinkState::Stopped;
        return cancelled ? RunOutcome::StartCancelled : RunOutcome::StartFailed;
    }
    auto& clock = orvane::platform::steadyClock();
    // Checked before the first wait, so a signal that came during the start
    // stops the link at once.
    while (!stopFlag.load()) {
        clock.sleepUntil(clock.nowNs() + kStopPollNs);
    }
    runtime.stop();
    return RunOutcome::Stopped;
}

bool reportUnusableDataFolder(const std::filesystem::path& dataFolder, std::ostream& err) {
    // The same file the runtime logger appends to, opened the same way.
    const auto logs = dataFolder / "logs";
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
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

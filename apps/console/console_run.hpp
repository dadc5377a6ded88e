#pragma once
// The console program's run: start the link with every linkable controller,
// wait for a stop request, stop the link.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>

#include "link/link_options.hpp"

namespace orvane_link {
class LinkRuntime;
}

namespace orvane_link::console {

enum class RunOutcome {
    Stopped,         // the link ran and was stopped on request
    StartFailed,     // nothing could be linked, or a host failed
    StartCancelled,  // a stop request arrived while the start was running
};

// Starts the link and returns once `stopFlag` turned true and the link was
// stopped, or once the start ended without a running link. `stopFlag` is
// checked at least every 200 ms; while the start runs, a raised flag cancels
// it through the runtime's cancel flag (a discovery without a time limit
// would never end otherwise).
//
// `hooks.stopBegins` runs once, as soon as the flag is seen (the program's
// plugin waits end there); a start that has not ended kStartOutlivesStopMs
// after that is past every bound of its own, and `hooks.startOutlived` runs
// (the program ends there; the run returns StartCancelled when it returns).
struct StopHooks {
    std::function<void()> stopBegins;
    std::function<void()> startOutlived;
};
inline constexpr std::int64_t kStartOutlivesStopMs = 2500;
// What the program writes to standard error when `startOutlived` ends it: an
// orderly stop never writes it.
inline constexpr char kStopBackstopLine[] = "[shutdown] the stop did not finish in 2.5 s; the process ends now\n";
// `beforeStart`, when set, runs first on the start's thread, where a stop
// request reaches it as it reaches the start (the program loads its plugins
// there).
RunOutcome runUntilStopped(LinkRuntime& runtime, const LinkOptions& options, const std::atomic<bool>& stopFlag,
                           const StopHooks& hooks = {}, const std::function<void()>& beforeStart = {});

// Writes one line to `err` when the log cannot be kept under `dataFolder`
// (not a folder, not writable); the program runs on without it. True when
// the folder is usable.
bool reportUnusableDataFolder(const std::filesystem::path& dataFolder, std::ostream& err);

// 0 for a requested stop, 1 when the link could not be started.
int exitCodeFor(RunOutcome outcome);

}  // namespace orvane_link::console

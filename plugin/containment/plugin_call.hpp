#pragma once
// Calls into a plugin that the host waits for, each within its time. A
// plugin is untrusted code: any of its calls may never return. The host
// thread that needs a call (a start, a scan, a setting change, a stop) runs
// it on a thread of its own through callPluginWithin and waits at most the
// call's time: a stop's 2 s, a scan's bound, a connect's discovery time, and
// never past a stop request; all in live time (platform/clock.hpp), so time
// the whole program was stopped counts for no call, and each also ends at its
// steady-clock ceiling (platform/live_wait.hpp), so a starved program still
// names a hang. A load is judged by the time its thread had instead
// (platform/live_wait.hpp: HangWatch). A call
// still running then is left behind: it is
// named once (plugin, call, controller; "cancelled by the stop" when the stop
// ended the wait), keeps what it uses alive, and the plugin is not called
// again, by any entry point, until it returns. The streaming worker calls its
// plugin itself; its stop is bounded the same way (PluginController::close).
//
// The thread inside a call says which call it is in (PluginCallHere): a crash,
// abort, exit or quick_exit there leaves a record that holds the plugin at the
// next start. Nothing is written while a call runs.
//
// For code that takes a plugin's mutex before calling into it: callPluginWithin
// checks pluginCallStuck itself, so make the call after the mutex is taken.
// Code that calls the plugin on the thread that took the mutex (a helper
// already inside callPluginWithin) checks pluginCallStuck again once it has
// the mutex: a call may have been left behind while it waited.
//
// Threads: any. One process-wide mutex guards the left-behind calls; it is
// never held while a plugin runs.

#include <cstdint>
#include <functional>
#include <string>

namespace orvane::platform {
class Interrupt;
struct HangRule;
enum class HangVerdict;
}  // namespace orvane::platform

namespace orvane::plugin {

// Who is called: the plugin's id and library, and its store folder for a
// crash record (empty: none is written).
struct PluginCallSite {
    std::string pluginId;
    std::string libraryPath;
    std::string storeDirectory;
};

// How long a caller waits: until `deadlineNs` in the live time of the clock
// seam, or until `cancel` (when given) or the program's stop is raised.
struct PluginWait {
    std::int64_t deadlineNs = 0;  // live time (Clock::liveNs)
    const platform::Interrupt* cancel = nullptr;
    // A teardown call (destroy_controller, destroy_backend) is still made
    // after the program's stop began, within the stop's deadline.
    bool teardown = false;
    // A call left behind at its deadline is named only once it has run this
    // long (a scan that ends just after asking is no fault of the plugin's);
    // a later check that finds it still running names it then.
    std::int64_t nameAfterMs = 0;
    // When given, the call is waited for until its thread is judged hung by
    // this rule (by its processor time), not until `deadlineNs`; how it was
    // judged goes to `verdict` (when given).
    const platform::HangRule* hangRule = nullptr;
    platform::HangVerdict* verdict = nullptr;
    // Steady time (Clock::nowNs) the wait ends at however little live time
    // passed (platform::ceilingOf); 0: set from what is left of `deadlineNs`
    // where callPluginWithin or lockWithin begins.
    std::int64_t ceilingNs = 0;
};

// `wait` with its ceiling set (one it has is kept).
PluginWait withCeiling(PluginWait wait);

// The time a teardown call or a worker's stop gets.
inline constexpr std::int64_t kPluginStopCallMs = 2000;
// The time the load of one library (its entry and setting reads) gets.
inline constexpr std::int64_t kPluginLoadCallMs = 5000;

enum class PluginCallOutcome {
    Returned,    // the call ran to its end
    LeftBehind,  // still running; named once; the plugin is not called until it returns
    NotCalled,   // the plugin has a call left behind, the wait was over at once, or no thread could be had
};

// Runs `call` on a thread of its own and waits as `wait` says. `name` is the
// table slot's name ("connect_controller"); the call may name the slot it is
// in as it goes (PluginCallHere::setCall). `call` must own what it uses: it
// may outlive the caller. It is dropped on the call's thread once the call no
// longer counts as left behind (a lock it holds is released only then).
PluginCallOutcome callPluginWithin(const PluginCallSite& site, const char* name, const std::string& controllerId,
                                   const PluginWait& wait, std::function<void()> call);

// Whether `wait` is over at live time `liveNs` (its deadline or ceiling, its
// cancel, the program's stop, or for a teardown the stop's deadline or its
// ceiling).
bool pluginWaitOver(const PluginWait& wait, std::int64_t liveNs);
// The same now.
bool pluginWaitOver(const PluginWait& wait);

// A wait that ends `timeoutMs` from now (for a teardown: no later than the
// program's stop deadline).
PluginWait pluginWaitFor(std::int64_t timeoutMs, const platform::Interrupt* cancel = nullptr, bool teardown = false);

// The program is stopping: every wait for a plugin call that is not a
// teardown ends now, and teardown waits end `teardownMs` from now at the
// latest. Once per process; later calls change nothing.
void beginPluginStop(std::int64_t teardownMs = kPluginStopCallMs);
bool pluginStopBegun();
// The latest live time a teardown call may be waited for (0 before the stop).
std::int64_t pluginStopDeadlineNs();
// Whether the stop's deadline for teardown waits passed (live time or its ceiling).
bool pluginStopDeadlinePassed();
// The interrupt raised by beginPluginStop.
const platform::Interrupt& pluginStopInterrupt();

// Whether the plugin at `libraryPath` has a call left behind that has not
// returned (or a streaming worker let go inside a call): it is not called.
// Names a left-behind call that has now run past its naming time.
bool pluginCallStuck(const std::string& libraryPath);
// A streaming worker of the plugin was let go inside a call (for good).
void reportStuckPluginCall(const std::string& pluginId, const std::string& libraryPath, const std::string& call,
                           const std::string& controllerId);
// Whether any plugin code may be running on a thread the host does not own
// or cannot join: a library was loaded (its own threads), or a call was left
// behind. A program then ends with _Exit after its orderly steps.
bool pluginCodeMayRun();
void notePluginLibraryLoaded();

// The lines naming a call left behind: at its deadline, or when the stop ended the wait.
std::string pluginCallLeftBehindLine(const std::string& pluginId, const std::string& call,
                                     const std::string& controllerId);
std::string pluginCallCancelledLine(const std::string& pluginId, const std::string& call,
                                    const std::string& controllerId);

}  // namespace orvane::plugin

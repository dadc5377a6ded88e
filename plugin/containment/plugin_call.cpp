#include "plugin/containment/plugin_call.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "core/log.hpp"
#include "platform/alt_signal_stack.hpp"
#include "platform/clock.hpp"
#include "platform/live_wait.hpp"
#include "platform/thread_name.hpp"
#include "plugin/containment/lost_descriptors.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/program_descriptors.hpp"

namespace orvane::plugin {

namespace {

// One call on its helper thread, shared with whoever waits for it and, once
// left behind, with the registry until it returns.
struct CallState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool leftBehind = false;
    bool named = false;
    std::int64_t startedNs = 0;  // live time on the clock seam
    std::int64_t startedSteadyNs = 0;
    std::optional<clockid_t> cpuClock;  // the call's thread's, while it runs
    pid_t tid = 0;                      // the call's thread, while it runs
    std::int64_t nameAfterNs = 0;
    std::string pluginId;
    std::string controllerId;
    std::string name;
    // Made and dropped on the helper thread; read under `mutex` while the
    // call runs, for the slot it is in.
    std::unique_ptr<PluginCallHere> here;

    // Called with `mutex` held.
    std::string slot() const {
        const char* in = here ? here->call() : nullptr;
        return in != nullptr ? std::string(in) : name;
    }
};

struct CallRegistry {
    std::mutex mutex;
    // library -> its calls left behind that still run
    std::map<std::string, std::vector<std::shared_ptr<CallState>>> leftBehind;
    std::set<std::string> stuckForGood;  // a streaming worker let go inside a call
    std::set<std::string> named;         // library + call, named once
    std::set<std::string> workerNamed;   // plugin ids whose stuck worker was named
    // Set once any call was left behind: until then the streaming workers'
    // check before each call takes no lock.
    std::atomic<bool> anyLeftBehind{false};
};

CallRegistry& callRegistry() {
    static auto* registry = new CallRegistry;  // never destroyed: calls left behind may end after main
    return *registry;
}

struct StopState {
    platform::Interrupt interrupt;
    std::atomic<std::int64_t> deadlineNs{0};
    std::atomic<std::int64_t> ceilingNs{0};  // steady
    std::atomic<bool> begun{false};
};

StopState& stopState() {
    static auto* state = new StopState;  // read by calls left behind, whenever they end
    return *state;
}

std::atomic<bool>& libraryLoaded() {
    static std::atomic<bool> loaded{false};
    return loaded;
}

}  // namespace

bool pluginWaitOver(const PluginWait& wait) { return pluginWaitOver(wait, platform::steadyClock().liveNs()); }

bool pluginWaitOver(const PluginWait& wait, std::int64_t now) {
    if (wait.cancel != nullptr && wait.cancel->raised()) return true;
    if (wait.teardown) {
        if (pluginStopDeadlinePassed()) return true;
    } else if (stopState().interrupt.raised()) {
        return true;
    }
    // A call judged by its processor time has no deadline of its own (its watch has a ceiling).
    if (wait.hangRule != nullptr) return false;
    if (now >= wait.deadlineNs) return true;
    return wait.ceilingNs != 0 && platform::steadyClock().nowNs() >= wait.ceilingNs;
}

PluginWait withCeiling(PluginWait wait) {
    if (wait.ceilingNs == 0 && wait.hangRule == nullptr) {
        wait.ceilingNs = platform::LiveDeadline::at(platform::steadyClock(), wait.deadlineNs).ceilingNs();
    }
    return wait;
}

bool pluginStopDeadlinePassed() {
    const auto& state = stopState();
    const std::int64_t deadline = state.deadlineNs.load(std::memory_order_acquire);
    if (deadline == 0) return false;
    platform::Clock& clock = platform::steadyClock();
    return clock.liveNs() >= deadline || clock.nowNs() >= state.ceilingNs.load(std::memory_order_acquire);
}

namespace {

// Names a call left behind, once per plugin and slot.
void nameLeftBehind(const std::string& libraryPath, const std::string& pluginId, const std::string& call,
                    const std::string& controllerId, bool cancelled) {
    auto& registry = callRegistry();
    {
        std::lock_guard lock(registry.mutex);
        if (!registry.named.insert(libraryPath + '\n' + call).second) return;
    }
    log::logError(cancelled ? pluginCallCancelledLine(pluginId, call, controllerId)
                            : pluginCallLeftBehindLine(pluginId, call, controllerId));
}

std::string leftRunningLine(const std::string& pluginId, const std::string& call, const std::string& controllerId,
                            const char* what) {
    return "Plugin " + (pluginId.empty() ? std::string("(unknown)") : pluginId) + ": " + call + what +
           (controllerId.empty() ? std::string() : " (controller " + controllerId + ")") +
           "; it is left running and the plugin is not called until it returns";
}

}  // namespace

std::string pluginCallLeftBehindLine(const std::string& pluginId, const std::string& call,
                                     const std::string& controllerId) {
    return leftRunningLine(pluginId, call, controllerId, " did not return in its time");
}

std::string pluginCallCancelledLine(const std::string& pluginId, const std::string& call,
                                    const std::string& controllerId) {
    return leftRunningLine(pluginId, call, controllerId, " was cancelled by the stop");
}

void beginPluginStop(std::int64_t teardownMs) {
    auto& state = stopState();
    if (state.begun.exchange(true, std::memory_order_acq_rel)) return;
    const platform::LiveDeadline deadline(platform::steadyClock(), teardownMs * 1'000'000);
    // The ceiling first: whoever sees the deadline sees its ceiling.
    state.ceilingNs.store(deadline.ceilingNs(), std::memory_order_release);
    state.deadlineNs.store(deadline.deadlineNs(), std::memory_order_release);
    state.interrupt.raise();
}

bool pluginStopBegun() { return stopState().begun.load(std::memory_order_acquire); }

std::int64_t pluginStopDeadlineNs() { return stopState().deadlineNs.load(std::memory_order_acquire); }

const platform::Interrupt& pluginStopInterrupt() { return stopState().interrupt; }

PluginWait pluginWaitFor(std::int64_t timeoutMs, const platform::Interrupt* cancel, bool teardown) {
    PluginWait wait;
    const platform::LiveDeadline deadline(platform::steadyClock(), timeoutMs * 1'000'000);
    wait.deadlineNs = deadline.deadlineNs();
    wait.ceilingNs = deadline.ceilingNs();
    wait.cancel = cancel;
    wait.teardown = teardown;
    return wait;
}

bool pluginCallStuck(const std::string& libraryPath) {
    auto& registry = callRegistry();
    if (!registry.anyLeftBehind.load(std::memory_order_acquire)) return false;
    std::vector<std::shared_ptr<CallState>> running;
    bool stuck = false;
    {
        std::lock_guard lock(registry.mutex);
        if (const auto it = registry.leftBehind.find(libraryPath); it != registry.leftBehind.end()) {
            running = it->second;
        }
        stuck = !running.empty() || registry.stuckForGood.count(libraryPath) != 0;
    }
    // A call left behind before its naming time that still runs past it is named now.
    const std::int64_t now = platform::steadyClock().liveNs();
    for (const auto& call : running) {
        std::unique_lock lock(call->mutex);
        if (call->finished || call->named || now - call->startedNs < call->nameAfterNs) continue;
        call->named = true;
        const std::string slot = call->slot();
        lock.unlock();
        nameLeftBehind(libraryPath, call->pluginId, slot, call->controllerId, false);
    }
    return stuck;
}

void reportStuckPluginCall(const std::string& pluginId, const std::string& libraryPath, const std::string& call,
                           const std::string& controllerId) {
    auto& registry = callRegistry();
    bool first = false;
    {
        std::lock_guard lock(registry.mutex);
        registry.stuckForGood.insert(libraryPath);
        registry.anyLeftBehind.store(true, std::memory_order_release);
        first = registry.workerNamed.insert(pluginId).second;
    }
    if (!first) return;
    log::logError("Plugin " + (pluginId.empty() ? std::string("(unknown)") : pluginId) + ": " +
                  (call.empty() ? std::string("a call") : call) + " did not return" +
                  (controllerId.empty() ? std::string() : " (controller " + controllerId + ")") +
                  "; left running until the program ends");
}

void notePluginLibraryLoaded() {
    keepProgramDescriptorsFromPlugins();
    libraryLoaded().store(true, std::memory_order_release);
}

bool pluginCodeMayRun() {
    if (libraryLoaded().load(std::memory_order_acquire)) return true;
    return callRegistry().anyLeftBehind.load(std::memory_order_acquire);
}

PluginCallOutcome callPluginWithin(const PluginCallSite& site, const char* name, const std::string& controllerId,
                                   const PluginWait& givenWait, std::function<void()> call) {
    platform::Clock& clock = platform::steadyClock();
    const PluginWait wait = withCeiling(givenWait);
    if (pluginCallStuck(site.libraryPath) || pluginWaitOver(wait, clock.liveNs())) return PluginCallOutcome::NotCalled;
    auto state = std::make_shared<CallState>();
    const platform::LiveMark started = platform::LiveMark::now(clock);
    state->startedNs = started.liveNs;
    state->startedSteadyNs = started.steadyNs;
    state->nameAfterNs = wait.nameAfterMs * 1'000'000;
    state->pluginId = site.pluginId;
    state->controllerId = controllerId;
    state->name = name;
    try {
        std::thread([state, site, name, call = std::move(call)] {
            // Named by its call ("plugin-discover"), for a look at a process whose plugin hangs.
            platform::setCurrentThreadName(std::string("plugin-") + name);
            // A stack overflow inside the call still runs the crash hook.
            const platform::AltSignalStack altStack;
            {
                std::lock_guard lock(state->mutex);
                // A crash in the call takes the program with it: this thread's record names it.
                state->here = std::make_unique<PluginCallHere>(site.storeDirectory,
                                                               MarkedPluginCall{site.pluginId, site.libraryPath, name});
                state->cpuClock = platform::currentThreadCpuClock();
                state->tid = platform::currentThreadId();
            }
            {
                // A descriptor of the program's lost during the call is the plugin's doing.
                const ProgramDescriptorsWatch watch(site.pluginId, site.libraryPath, site.storeDirectory, name);
                call();
            }
            bool wasLeftBehind = false;
            {
                std::lock_guard lock(state->mutex);
                state->here.reset();
                state->finished = true;
                state->cpuClock.reset();
                state->tid = 0;
                wasLeftBehind = state->leftBehind;
                state->done.notify_all();
            }
            if (wasLeftBehind) {
                auto& registry = callRegistry();
                std::lock_guard lock(registry.mutex);
                if (const auto it = registry.leftBehind.find(site.libraryPath); it != registry.leftBehind.end()) {
                    std::erase(it->second, state);
                    if (it->second.empty()) registry.leftBehind.erase(it);
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        log::logError("Plugin " + site.pluginId + ": " + name + " was not made: no thread could be started for it");
        return PluginCallOutcome::NotCalled;
    }
    std::unique_lock lock(state->mutex);
    // Looked at every slice: a look seconds late is a stop of the program (live time).
    std::optional<platform::HangWatch> watch;
    if (wait.hangRule != nullptr) watch.emplace(*wait.hangRule, state->startedNs, state->startedSteadyNs);
    bool judgedHung = false;
    for (;;) {
        if (state->finished) return PluginCallOutcome::Returned;
        const std::int64_t now = clock.liveNs();
        if (pluginWaitOver(wait, now)) break;
        if (watch) {
            // Read while the thread is known to run: it clears its clock under this mutex as it ends.
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked on the same line
            const std::int64_t cpu = state->cpuClock ? platform::readCpuClockNs(*state->cpuClock) : -1;
            // A thread not yet started waits for a processor: that counts for nobody.
            const bool running = state->tid != 0;
            const auto sched = running ? platform::readThreadSched(::getpid(), state->tid)
                                       : std::optional<platform::ThreadSched>{platform::ThreadSched{}};
            const platform::HangVerdict verdict = watch->look(
                {cpu, sched ? sched->waitedNs : -1, !running, now, clock.nowNs()});
            if (verdict != platform::HangVerdict::Working) {
                if (wait.verdict != nullptr) *wait.verdict = verdict;
                judgedHung = true;
                break;
            }
        }
        state->done.wait_for(lock, std::chrono::milliseconds(10));
    }
    state->leftBehind = true;
    // The stop (or the caller's cancel) ended the wait before its time: the call was cut short, not late.
    const std::int64_t now = clock.liveNs();
    const bool cancelled = !wait.teardown &&
                           (wait.hangRule != nullptr ? !judgedHung
                                                     : now < wait.deadlineNs && clock.nowNs() < wait.ceilingNs);
    const bool nameNow = cancelled || now - state->startedNs >= state->nameAfterNs;
    state->named = nameNow;
    const std::string slot = state->slot();
    {
        // The helper removes it under the registry's mutex once it sees leftBehind, after this.
        auto& registry = callRegistry();
        std::lock_guard registryLock(registry.mutex);
        registry.leftBehind[site.libraryPath].push_back(state);
        registry.anyLeftBehind.store(true, std::memory_order_release);
    }
    lock.unlock();
    if (nameNow) nameLeftBehind(site.libraryPath, site.pluginId, slot, controllerId, cancelled);
    return PluginCallOutcome::LeftBehind;
}

}  // namespace orvane::plugin

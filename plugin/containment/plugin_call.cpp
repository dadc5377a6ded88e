#include "plugin/containment/plugin_call.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "platform/clock.hpp"
#include "platform/thread_name.hpp"
#include "plugin/containment/plugin_call_marker.hpp"

namespace orvane::plugin {

namespace {

struct CallRegistry {
    std::mutex mutex;
    std::map<std::string, int> leftBehind;  // library -> calls left behind still running
    std::set<std::string> stuckForGood;     // a streaming worker let go inside a call
    std::set<std::string> named;            // plugin id + call, named once
    std::set<std::string> workerNamed;      // plugin ids whose stuck worker was named
    bool anyLeftBehind = false;
};

CallRegistry& callRegistry() {
    static auto* registry = new CallRegistry;  // never destroyed: calls left behind may end after main
    return *registry;
}

struct StopState {
    platform::Interrupt interrupt;
    std::atomic<std::int64_t> deadlineNs{0};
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

// One call on its helper thread, shared with whoever waits for it.
struct CallState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool leftBehind = false;
    std::string libraryPath;
    // Made and dropped on the helper thread; read by the waiter under `mutex`
    // while the call runs, for the slot it is in.
    std::unique_ptr<PluginCallHere> here;
    // Dropped when the call ends or is left behind: a program that ends while
    // a call it left behind still runs did not crash inside it.
    std::unique_ptr<PluginCallMark> mark;
};

}  // namespace

bool pluginWaitOver(const PluginWait& wait, std::int64_t now) {
    if (wait.cancel != nullptr && wait.cancel->raised()) return true;
    if (wait.teardown) {
        const std::int64_t stopDeadline = stopState().deadlineNs.load(std::memory_order_acquire);
        if (stopDeadline != 0 && now >= stopDeadline) return true;
    } else if (stopState().interrupt.raised()) {
        return true;
    }
    return now >= wait.deadlineNs;
}

namespace {

void nameLeftBehind(const PluginCallSite& site, const std::string& call, const std::string& controllerId) {
    auto& registry = callRegistry();
    {
        std::lock_guard lock(registry.mutex);
        if (!registry.named.insert(site.pluginId + '\n' + call).second) return;
    }
    log::logError(pluginCallLeftBehindLine(site.pluginId, call, controllerId));
}

}  // namespace

std::string pluginCallLeftBehindLine(const std::string& pluginId, const std::string& call,
                                     const std::string& controllerId) {
    return "Plugin " + (pluginId.empty() ? std::string("(unknown)") : pluginId) + ": " + call +
           " did not return in its time" +
           (controllerId.empty() ? std::string() : " (controller " + controllerId + ")") +
           "; it is left running and the plugin is not called until it returns";
}

void beginPluginStop(std::int64_t teardownMs) {
    auto& state = stopState();
    if (state.begun.exchange(true, std::memory_order_acq_rel)) return;
    state.deadlineNs.store(platform::steadyClock().nowNs() + teardownMs * 1'000'000, std::memory_order_release);
    state.interrupt.raise();
}

bool pluginStopBegun() { return stopState().begun.load(std::memory_order_acquire); }

std::int64_t pluginStopDeadlineNs() { return stopState().deadlineNs.load(std::memory_order_acquire); }

const platform::Interrupt& pluginStopInterrupt() { return stopState().interrupt; }

PluginWait pluginWaitFor(std::int64_t timeoutMs, const platform::Interrupt* cancel, bool teardown) {
    PluginWait wait;
    wait.deadlineNs = platform::steadyClock().nowNs() + timeoutMs * 1'000'000;
    wait.cancel = cancel;
    wait.teardown = teardown;
    return wait;
}

bool pluginCallStuck(const std::string& libraryPath) {
    auto& registry = callRegistry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.leftBehind.find(libraryPath);
    return (it != registry.leftBehind.end() && it->second > 0) || registry.stuckForGood.count(libraryPath) != 0;
}

void reportStuckPluginCall(const std::string& pluginId, const std::string& libraryPath, const std::string& call,
                           const std::string& controllerId) {
    auto& registry = callRegistry();
    bool first = false;
    {
        std::lock_guard lock(registry.mutex);
        registry.stuckForGood.insert(libraryPath);
        registry.anyLeftBehind = true;
        first = registry.workerNamed.insert(pluginId).second;
    }
    if (!first) return;
    log::logError("Plugin " + (pluginId.empty() ? std::string("(unknown)") : pluginId) + ": " +
                  (call.empty() ? std::string("a call") : call) + " did not return" +
                  (controllerId.empty() ? std::string() : " (controller " + controllerId + ")") +
                  "; left running until the program ends");
}

void notePluginLibraryLoaded() { libraryLoaded().store(true, std::memory_order_release); }

bool pluginCodeMayRun() {
    if (libraryLoaded().load(std::memory_order_acquire)) return true;
    auto& registry = callRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.anyLeftBehind;
}

PluginCallOutcome callPluginWithin(const PluginCallSite& site, const char* name, const std::string& controllerId,
                                   const PluginWait& wait, std::function<void()> call) {
    platform::Clock& clock = platform::steadyClock();
    if (pluginCallStuck(site.libraryPath) || pluginWaitOver(wait, clock.nowNs())) return PluginCallOutcome::NotCalled;
    auto state = std::make_shared<CallState>();
    state->libraryPath = site.libraryPath;
    // A crash in the call takes the program with it: the note lets the next start name this plugin.
    state->mark = std::make_unique<PluginCallMark>(site.storeDirectory,
                                                   MarkedPluginCall{site.pluginId, site.libraryPath, name});
    try {
        std::thread([state, site, name, call = std::move(call)] {
            platform::setCurrentThreadName("plugin-call");
            {
                std::lock_guard lock(state->mutex);
                state->here = std::make_unique<PluginCallHere>(site.storeDirectory,
                                                               MarkedPluginCall{site.pluginId, site.libraryPath, name});
            }
            call();
            bool wasLeftBehind = false;
            {
                std::lock_guard lock(state->mutex);
                state->here.reset();
                state->mark.reset();
                state->finished = true;
                wasLeftBehind = state->leftBehind;
                state->done.notify_all();
            }
            if (wasLeftBehind) {
                auto& registry = callRegistry();
                std::lock_guard lock(registry.mutex);
                if (--registry.leftBehind[site.libraryPath] <= 0) registry.leftBehind.erase(site.libraryPath);
            }
        }).detach();
    } catch (const std::system_error&) {
        log::logError("Plugin " + site.pluginId + ": " + name + " was not made: no thread could be started for it");
        return PluginCallOutcome::NotCalled;
    }
    std::unique_lock lock(state->mutex);
    while (!state->finished && !pluginWaitOver(wait, clock.nowNs())) {
        state->done.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (state->finished) return PluginCallOutcome::Returned;
    state->leftBehind = true;
    state->mark.reset();
    const char* slot = nullptr;
    if (state->here) slot = state->here->call();
    const std::string callName = slot != nullptr ? std::string(slot) : std::string(name);
    {
        auto& registry = callRegistry();
        std::lock_guard registryLock(registry.mutex);
        ++registry.leftBehind[site.libraryPath];
        registry.anyLeftBehind = true;
    }
    lock.unlock();
    nameLeftBehind(site, callName, controllerId);
    return PluginCallOutcome::LeftBehind;
}

}  // namespace orvane::plugin

#include "plugin/plugin_delegate_manager.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/registry/controller_manager_set.hpp"
#include "platform/clock.hpp"
#include "platform/live_wait.hpp"
#include "platform/thread_name.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/program_descriptors.hpp"
#include "plugin/live_settings.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_status.hpp"

namespace orvane::plugin {

void publishLoadedPlugin(const std::shared_ptr<LoadedPlugin>& plugin) {
    if (!plugin) return;
    setPluginLoaded(plugin->libraryPath, plugin->pluginId, plugin->pluginVersion, plugin->controllerType,
                    plugin->displayName, plugin->vendor, plugin->description, plugin->packageDir, plugin->sha256,
                    plugin->readmePath, plugin->licensePath);
}

PluginDelegateManager::PluginDelegateManager(std::shared_ptr<LoadedPlugin> plugin)
    : ControllerManagerBase(plugin ? plugin->controllerType : std::string()), plugin_(std::move(plugin)) {}

PluginDelegateManager::~PluginDelegateManager() {
    ControllerMap live = liveControllers(true);
    for (auto& [key, controller] : live) {
        stopController(*controller);
        onControllerRemoved(key, *controller);
    }
    live.clear();
    clearDiscovered();
}

bool PluginDelegateManager::ensureBackend() { return ensurePluginBackend(plugin_); }

namespace {

// The answer of one discover call, filled by the call when it returns. A
// call the scan's end left behind keeps it; it counts at the next scan.
struct DiscoverAnswer {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool backendReady = false;
    // The call got the plugin's mutex and is inside the plugin (not waiting for it).
    std::atomic<bool> inside{false};
    std::vector<orvane_controller_desc> descriptors;
    std::uint64_t reported = 0;
};

struct DiscoverSlot {
    std::shared_ptr<DiscoverAnswer> current;  // the last call asked (running, left behind or returned)
    std::shared_ptr<DiscoverAnswer> pending;  // a call left behind: its answer waits for the next scan
    // The last answer taken, what it took, and the scan (its deadline) it was for.
    std::shared_ptr<DiscoverAnswer> last;
    std::int64_t lastTookNs = 0;
    std::int64_t lastDeadlineNs = 0;
};

struct DiscoverCalls {
    std::mutex mutex;
    std::map<std::string, DiscoverSlot> byLibrary;
    std::set<std::string> cutReported;
};

DiscoverCalls& discoverCalls() {
    static auto* calls = new DiscoverCalls;  // never destroyed: a call left behind may end after main
    return *calls;
}

// The discover call of a library that is running now (left behind or not).
std::shared_ptr<DiscoverAnswer> runningDiscover(const std::string& libraryPath) {
    auto& calls = discoverCalls();
    std::lock_guard lock(calls.mutex);
    const auto it = calls.byLibrary.find(libraryPath);
    if (it == calls.byLibrary.end() || !it->second.current) return nullptr;
    std::lock_guard callLock(it->second.current->mutex);
    return it->second.current->finished ? nullptr : it->second.current;
}

struct Collected {
    std::vector<orvane_controller_desc> kept;
    std::uint64_t reported = 0;
};

// The plugin may report any number; the host keeps a bounded list.
void collectAtMost(void* user, const orvane_controller_desc* descriptor) {
    const HostCodeOnThread hostCode;
    if (user == nullptr || descriptor == nullptr) return;
    auto& collected = *static_cast<Collected*>(user);
    ++collected.reported;
    if (collected.kept.size() < kMaxControllersPerDiscover) collected.kept.push_back(copyControllerDesc(*descriptor));
}

PluginCallSite callSiteOf(const LoadedPlugin& plugin) {
    return {plugin.pluginId, plugin.libraryPath, storeOfRevision(plugin.packageDir)};
}

struct BackendStart {
    void* backend = nullptr;
    bool created = false;  // create_backend gave a backend (or there is none to create)
    bool ready = false;
    std::string error;
};

// The backend start's plugin calls (create_backend, the plugin settings and,
// when those are refused, destroy_backend), on the thread that makes them;
// the caller holds the plugin's mutex and writes the outcome.
void startBackendCalls(const std::shared_ptr<LoadedPlugin>& loaded, BackendStart& out) {
    LoadedPlugin& plugin = *loaded;
    if (plugin.api->create_backend != nullptr) {
        const orvane_backend_config config{sizeof(orvane_backend_config), plugin.packageDir.c_str(),
                                           plugin.libraryPath.c_str()};
        PluginSlotHere slot("create_backend");
        out.backend = callPluginSlot("create_backend", plugin.api->create_backend, hostApi(), &config);
        if (out.backend == nullptr) return;
    }
    out.created = true;
    if (applyPluginSettings(loaded, out.backend, out.error)) {
        out.ready = true;
        return;
    }
    if (plugin.api->destroy_backend != nullptr) {
        PluginSlotHere slot("destroy_backend");
        callPluginSlot("destroy_backend", plugin.api->destroy_backend, out.backend);
    }
    out.backend = nullptr;
}

// Writes a backend start's outcome; the plugin's mutex is held.
bool takeBackendStart(const std::shared_ptr<LoadedPlugin>& loaded, const BackendStart& start) {
    LoadedPlugin& plugin = *loaded;
    if (!start.created) {
        const std::string message = "create_backend() returned null";
        log::logError("Plugin: " + plugin.libraryPath + " " + message);
        setPluginState(plugin.libraryPath, PluginState::BackendInitFailed, message, plugin.controllerType,
                       plugin.displayName, plugin.pluginId, plugin.pluginVersion);
        return false;
    }
    if (!start.ready) {
        setPluginState(plugin.libraryPath, PluginState::BackendInitFailed, start.error, plugin.controllerType,
                       plugin.displayName, plugin.pluginId, plugin.pluginVersion);
        return false;
    }
    plugin.backend = start.backend;
    plugin.active = true;
    publishLoadedPlugin(loaded);
    return true;
}

// Takes `lock` unless `wait` ends first (its deadline, its cancel, the
// program's stop). A holder may have left a call behind while this waited:
// false then too, with the lock let go, and the plugin is not called.
bool lockWithin(std::unique_lock<std::mutex>& lock, const PluginWait& givenWait, const std::string& libraryPath) {
    const PluginWait wait = withCeiling(givenWait);
    while (!lock.try_lock()) {
        if (pluginWaitOver(wait)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pluginCallStuck(libraryPath)) {
        lock.unlock();
        return false;
    }
    return true;
}

// The backend start for a thread that must not wait past `wait`: the calls run
// on a thread of their own. A plugin mutex held by another caller (each of
// them bounded) is waited for within the same time.
bool startBackendWithin(const std::shared_ptr<LoadedPlugin>& loaded, const PluginWait& wait) {
    std::unique_lock lock(loaded->mutex, std::defer_lock);
    if (!lockWithin(lock, wait, loaded->libraryPath)) return false;
    if (loaded->active) return true;
    auto start = std::make_shared<BackendStart>();
    const PluginCallOutcome outcome = callPluginWithin(callSiteOf(*loaded), "create_backend", {}, wait,
                                                       [loaded, start] { startBackendCalls(loaded, *start); });
    if (outcome != PluginCallOutcome::Returned) return false;
    return takeBackendStart(loaded, *start);
}

// refresh_backend and discover (a backend start first when it is not
// active), on the call's own thread. The plugin's mutex may have been held by
// a call that was left behind while this waited for it: the plugin is then
// not called.
void runDiscover(const std::shared_ptr<LoadedPlugin>& loaded, DiscoverAnswer& answer) {
    Collected collected;
    bool ready = false;
    {
        std::lock_guard lock(loaded->mutex);
        if (!pluginCallStuck(loaded->libraryPath)) {
            answer.inside.store(true, std::memory_order_release);
            ready = loaded->active;
            if (!ready) {
                BackendStart start;
                startBackendCalls(loaded, start);
                ready = takeBackendStart(loaded, start);
            }
        }
        if (ready) {
            if (loaded->api->refresh_backend != nullptr) {
                PluginSlotHere slot("refresh_backend");
                callPluginSlot("refresh_backend", loaded->api->refresh_backend, loaded->backend);
            }
            PluginSlotHere slot("discover");
            callPluginSlot("discover", loaded->api->discover, loaded->backend, collectAtMost,
                           static_cast<void*>(&collected));
        }
    }
    std::lock_guard lock(answer.mutex);
    answer.backendReady = ready;
    answer.descriptors = std::move(collected.kept);
    answer.reported = collected.reported;
    answer.finished = true;
    answer.done.notify_all();
}

void sayCutOnce(const LoadedPlugin& plugin, std::uint64_t reported) {
    {
        auto& calls = discoverCalls();
        std::lock_guard lock(calls.mutex);
        if (!calls.cutReported.insert(plugin.libraryPath).second) return;
    }
    log::logError(controllersLeftOutLine(plugin.pluginId, reported));
}

// The time a start on the calling thread may wait for a plugin: its
// controller start's bound when it has one.
PluginWait startWait() {
    const core::DiscoveryBound* bound = core::currentStartBound();
    PluginWait wait = pluginWaitFor(kPluginStartCallMs);
    if (bound != nullptr) {
        if (bound->deadlineNs != 0) {
            platform::Clock& clock = platform::steadyClock();
            const auto start = platform::LiveDeadline::at(clock, platform::liveDeadlineOf(clock, bound->deadlineNs));
            wait.deadlineNs = std::min(wait.deadlineNs, start.deadlineNs());
            wait.ceilingNs = std::min(wait.ceilingNs, start.ceilingNs());
        }
        wait.cancel = bound->cancel;
    }
    return wait;
}

// Discovery asks every 200 ms: each repeated id is named once per process.
void nameRepeatedIdOnce(const std::string& pluginId, const std::string& id, const std::string& name) {
    static std::mutex mutex;
    static std::set<std::string> named;
    {
        std::lock_guard lock(mutex);
        if (named.size() >= kMaxRefusedIdsNamed || !named.insert(pluginId + '\n' + id).second) return;
    }
    log::logError(repeatedIdLine(pluginId, id, name));
}

}  // namespace

std::string repeatedIdLine(const std::string& pluginId, const std::string& id, const std::string& name) {
    return "Plugin " + pluginId + ": discover reported the controller id \"" + id +
           "\" more than once; only the first is used, \"" + name + "\" is left out";
}

std::string controllersLeftOutLine(const std::string& pluginId, std::uint64_t reported) {
    return "Plugin " + pluginId + ": discover reported " + std::to_string(reported) + " controllers; the first " +
           std::to_string(kMaxControllersPerDiscover) + " are used and the rest are left out";
}

bool pluginDiscoverRunning(const std::string& libraryPath) { return runningDiscover(libraryPath) != nullptr; }

bool pluginDiscoverInside(const std::string& libraryPath) {
    const auto call = runningDiscover(libraryPath);
    return call != nullptr && call->inside.load(std::memory_order_acquire);
}

bool ensurePluginBackend(const std::shared_ptr<LoadedPlugin>& loaded) {
    if (!loaded || loaded->api == nullptr) return false;
    // A call left behind may still run in the plugin: nothing more is asked of it.
    if (pluginCallStuck(loaded->libraryPath)) return false;
    const PluginWait wait = startWait();
    // A discovery of the last scan may still be on its way: waited for within this start's time.
    if (const auto call = runningDiscover(loaded->libraryPath)) {
        std::unique_lock lock(call->mutex);
        while (!call->finished && !pluginWaitOver(wait)) {
            call->done.wait_for(lock, std::chrono::milliseconds(10));
        }
        if (!call->finished) return false;
    }
    return startBackendWithin(loaded, wait);
}

std::vector<orvane_controller_desc> discoverUntil(const std::shared_ptr<LoadedPlugin>& loaded, std::int64_t deadlineNs,
                                                  const platform::Interrupt* cancel, bool& backendReady) {
    backendReady = false;
    if (!loaded || loaded->api == nullptr) return {};
    const auto answerOf = [&](const std::shared_ptr<DiscoverAnswer>& answer) -> std::vector<orvane_controller_desc> {
        if (!answer) return {};
        std::lock_guard lock(answer->mutex);
        backendReady = answer->backendReady;
        return answer->descriptors;
    };
    platform::Clock& clock = platform::steadyClock();
    auto& calls = discoverCalls();
    std::shared_ptr<DiscoverAnswer> late;
    std::shared_ptr<DiscoverAnswer> paced;
    {
        std::lock_guard lock(calls.mutex);
        DiscoverSlot& slot = calls.byLibrary[loaded->libraryPath];
        // What a call left behind at an earlier scan answered since counts
        // now, unless the call asked now answers in time.
        if (slot.pending) {
            std::lock_guard answerLock(slot.pending->mutex);
            if (slot.pending->finished) late = std::exchange(slot.pending, nullptr);
        }
        // A discover that took longer than what is left of this scan is not
        // asked again in it: it would be left behind at the scan's end. Its
        // answer counts for the rest of the scan.
        if (!late && slot.last && slot.lastDeadlineNs == deadlineNs && deadlineNs - clock.nowNs() < slot.lastTookNs) {
            paced = slot.last;
        }
    }
    if (paced) return answerOf(paced);
    // A call left behind still runs: the plugin is not called (named once it ran a while).
    if (pluginCallStuck(loaded->libraryPath)) return answerOf(late);

    auto answer = std::make_shared<DiscoverAnswer>();
    {
        std::lock_guard lock(calls.mutex);
        calls.byLibrary[loaded->libraryPath].current = answer;
    }
    const std::int64_t started = clock.nowNs();
    const PluginWait wait = withCeiling(
        {platform::liveDeadlineOf(clock, deadlineNs), cancel, false, kDiscoverNamedAfterMs});
    const PluginCallOutcome outcome = callPluginWithin(callSiteOf(*loaded), "discover", {}, wait,
                                                       [loaded, answer] { runDiscover(loaded, *answer); });
    if (outcome != PluginCallOutcome::Returned) {
        std::lock_guard lock(calls.mutex);
        DiscoverSlot& slot = calls.byLibrary[loaded->libraryPath];
        if (outcome == PluginCallOutcome::LeftBehind) {
            slot.pending = answer;
        } else if (slot.current == answer) {
            slot.current = nullptr;  // never made: nothing runs
        }
        return answerOf(late);
    }
    {
        std::lock_guard lock(calls.mutex);
        DiscoverSlot& slot = calls.byLibrary[loaded->libraryPath];
        slot.last = answer;
        slot.lastTookNs = clock.nowNs() - started;
        slot.lastDeadlineNs = deadlineNs;
    }
    std::vector<orvane_controller_desc> descriptors = answerOf(answer);
    std::uint64_t reported = 0;
    {
        std::lock_guard lock(answer->mutex);
        reported = answer->reported;
    }
    if (reported > descriptors.size()) sayCutOnce(*loaded, reported);
    return descriptors;
}

std::vector<orvane_controller_desc> discoverWithin(const std::shared_ptr<LoadedPlugin>& loaded, std::int64_t timeoutMs,
                                                   bool& backendReady) {
    // The deadline counts from before the call starts.
    return discoverUntil(loaded, platform::steadyClock().nowNs() + timeoutMs * 1'000'000, nullptr, backendReady);
}

std::vector<std::unique_ptr<core::ControllerInfo>> PluginDelegateManager::discover() {
    std::vector<std::unique_ptr<core::ControllerInfo>> infos;
    if (!plugin_ || plugin_->api == nullptr) return infos;
    std::set<std::string> served;
    for (const auto& entry : liveControllers(false)) served.insert(entry.first);

    // The scan's bound when there is one; never longer than a call's own time.
    platform::Clock& clock = platform::steadyClock();
    const std::int64_t now = clock.nowNs();
    std::int64_t deadline = now + kPluginDiscoverTimeoutMs * 1'000'000;
    const core::DiscoveryBound* bound = core::currentDiscoveryBound();
    if (bound != nullptr && bound->deadlineNs != 0) deadline = std::min(deadline, bound->deadlineNs);
    bool backendReady = false;
    const std::vector<orvane_controller_desc> descriptors = discoverUntil(
        plugin_, deadline, bound != nullptr ? bound->cancel : nullptr, backendReady);
    if (!backendReady) return infos;
    infos.reserve(descriptors.size());
    std::set<std::string> ids;
    for (const auto& descriptor : descriptors) {
        if (!usableControllerId(plugin_->pluginId, descriptor)) continue;
        auto info = std::make_unique<PluginControllerInfo>();
        info->controllerType = plugin_->controllerType;
        info->id = descriptorText(descriptor.id, sizeof descriptor.id);
        info->displayName = descriptorText(descriptor.display_name, sizeof descriptor.display_name);
        // The id is the unit's key: a second unit under it would be served
        // as the first, and both shown linked over one stream.
        if (!ids.insert(info->id).second) {
            nameRepeatedIdOnce(plugin_->pluginId, info->id, info->displayName);
            continue;
        }
        info->maxPointRate = descriptor.max_point_rate;
        if (descriptor.has_endpoint != 0) {
            info->endpoint = core::NetworkEndpoint{descriptorText(descriptor.host, sizeof descriptor.host),
                                                   descriptor.port};
        }
        info->availability = served.count(info->id) != 0 ? ORVANE_AVAILABILITY_ACTIVE
                                                         : descriptorAvailability(descriptor);
        info->descriptor = descriptor;
        infos.push_back(std::move(info));
    }
    return infos;
}

std::shared_ptr<PluginController> PluginDelegateManager::createController(const PluginControllerInfo& info) {
    if (!ensureBackend()) return nullptr;
    void* backend = nullptr;
    {
        // Every holder of the plugin's mutex is bounded: waited for within this start's time.
        std::unique_lock lock(plugin_->mutex, std::defer_lock);
        if (!lockWithin(lock, startWait(), plugin_->libraryPath)) return nullptr;
        backend = plugin_->backend;
    }
    auto controller = PluginController::create(plugin_->api, backend, info.descriptor, plugin_->libraryPath);
    controller->setStoreDirectory(storeOfRevision(plugin_->packageDir));
    return controller;
}

namespace {

struct ControllerStart {
    bool connected = false;
    bool settingsApplied = false;
    bool framesPossible = true;  // the frame requirements leave a frame to send
    std::string error;
};

}  // namespace

core::StartResult PluginDelegateManager::startController(PluginController& controller,
                                                         const PluginControllerInfo& info) {
    // connect_controller, its rate and output calls and the controller
    // settings run on a thread of their own: this start waits at most its
    // bound. A call left behind keeps the controller alive until it returns.
    auto self = controller.shared_from_this();
    auto start = std::make_shared<ControllerStart>();
    const PluginCallOutcome outcome = callPluginWithin(
        controller.callSite(), "connect_controller", info.id, startWait(), [self, start] {
            start->connected = self->connect();
            if (start->connected) start->settingsApplied = applyControllerSettings(*self, start->error);
            // A unit no frame can be made for is not said to be linked.
            if (start->settingsApplied) start->framesPossible = self->frameRequirementsUsable();
        });
    if (outcome != PluginCallOutcome::Returned) {
        if (outcome == PluginCallOutcome::LeftBehind) {
            log::logError("Plugin " + plugin_->pluginId + ": " + info.id +
                          " is left out of this start: its connection did not finish in time");
        }
        return core::kStartFailed;
    }
    if (!start->connected) return core::kStartFailed;
    if (!start->settingsApplied) {
        recordPluginEvent(plugin_->libraryPath, "settings.controller_apply", start->error);
        controller.close();
        return core::kStartFailed;
    }
    if (!start->framesPossible) {
        controller.close();
        return core::kStartFailed;
    }
    registerLiveController(plugin_->pluginId, info.id, self);
    controller.enterFrameMode();
    controller.startThread();
    return core::kStartOk;
}

void PluginDelegateManager::clearDiscovered() {
    if (!plugin_) return;
    // Code of this plugin is still running somewhere: its backend stays.
    if (pluginCallStuck(plugin_->libraryPath) || pluginDiscoverRunning(plugin_->libraryPath)) return;
    LoadedPlugin& plugin = *plugin_;
    // Held by another call (each bounded, but a stop does not wait for it): the backend stays.
    std::unique_lock lock(plugin.mutex, std::try_to_lock);
    if (!lock || !plugin.active) return;
    void* backend = plugin.backend;
    plugin.backend = nullptr;
    plugin.active = false;
    if (plugin.api->destroy_backend == nullptr) return;
    // Left behind, the backend is never freed under it: nothing else is called.
    const auto destroy = plugin.api->destroy_backend;
    (void)callPluginWithin(callSiteOf(plugin), "destroy_backend", {}, pluginWaitFor(kPluginStopCallMs, nullptr, true),
                           [destroy, backend] {
                               PluginSlotHere slot("destroy_backend");
                               callPluginSlot("destroy_backend", destroy, backend);
                           });
}

void PluginDelegateManager::stopController(PluginController& controller) {
    // Bounded: a worker inside a call that never returns is left behind after 2 s.
    controller.close();
}

void PluginDelegateManager::onControllerRemoved(const std::string& /*key*/, PluginController& controller) {
    controller.close();
}

}  // namespace orvane::plugin

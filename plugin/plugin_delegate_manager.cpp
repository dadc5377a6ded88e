#include "plugin/plugin_delegate_manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/registry/controller_manager_set.hpp"
#include "platform/clock.hpp"
#include "platform/thread_name.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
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

// One discovery call on a helper thread, shared by the helper, whoever waits
// for it and the list of calls in flight. A call nobody waits for any more
// is left behind: it holds its own references and ends when the plugin
// returns, if ever; its answer then counts at the next scan.
struct DiscoverCall {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool leftBehind = false;
    bool backendReady = false;
    bool named = false;
    std::int64_t startedNs = 0;  // on the clock seam
    std::vector<orvane_controller_desc> descriptors;
    std::uint64_t reported = 0;
    // The helper's crash record, for the slot it is in (made and dropped by the helper).
    std::unique_ptr<PluginCallHere> here;
    // Dropped when the call ends or is left behind: a program that ends while
    // a call it left behind still runs did not crash inside it.
    std::unique_ptr<PluginCallMark> mark;
};

// Lock order: this list's mutex, then a call's.
struct DiscoverCalls {
    std::mutex mutex;
    // The call running for a library, or one left behind that returned since
    // (its answer waits for the next scan).
    std::map<std::string, std::shared_ptr<DiscoverCall>> byLibrary;
    std::set<std::string> cutReported;
};

DiscoverCalls& discoverCalls() {
    static auto* calls = new DiscoverCalls;  // never destroyed: a call left behind may end after main
    return *calls;
}

std::shared_ptr<DiscoverCall> runningDiscover(const std::string& libraryPath) {
    auto& calls = discoverCalls();
    std::lock_guard lock(calls.mutex);
    const auto it = calls.byLibrary.find(libraryPath);
    if (it == calls.byLibrary.end()) return nullptr;
    std::lock_guard callLock(it->second->mutex);
    return it->second->finished ? nullptr : it->second;
}

struct Collected {
    std::vector<orvane_controller_desc> kept;
    std::uint64_t reported = 0;
};

// The plugin may report any number; the host keeps a bounded list.
void collectAtMost(void* user, const orvane_controller_desc* descriptor) {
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
        out.backend = plugin.api->create_backend(hostApi(), &config);
        if (out.backend == nullptr) return;
    }
    out.created = true;
    if (applyPluginSettings(loaded, out.backend, out.error)) {
        out.ready = true;
        return;
    }
    if (plugin.api->destroy_backend != nullptr) {
        PluginSlotHere slot("destroy_backend");
        plugin.api->destroy_backend(out.backend);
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

// The backend start on a thread that may wait for it (a discovery helper):
// the plugin's mutex is taken here.
bool startBackendHere(const std::shared_ptr<LoadedPlugin>& loaded) {
    std::lock_guard lock(loaded->mutex);
    if (loaded->active) return true;
    if (pluginCallStuck(loaded->libraryPath)) return false;
    BackendStart start;
    startBackendCalls(loaded, start);
    return takeBackendStart(loaded, start);
}

// Takes `lock` unless `wait` ends first (its deadline, its cancel, the program's stop).
bool lockWithin(std::unique_lock<std::mutex>& lock, const PluginWait& wait) {
    platform::Clock& clock = platform::steadyClock();
    while (!lock.try_lock()) {
        if (pluginWaitOver(wait, clock.nowNs())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The backend start for a thread that must not wait past `wait`: the calls run
// on a thread of their own. A plugin mutex held by another caller (each of
// them bounded) is waited for within the same time.
bool startBackendWithin(const std::shared_ptr<LoadedPlugin>& loaded, const PluginWait& wait) {
    std::unique_lock lock(loaded->mutex, std::defer_lock);
    if (!lockWithin(lock, wait)) return false;
    if (loaded->active) return true;
    auto start = std::make_shared<BackendStart>();
    const PluginCallOutcome outcome = callPluginWithin(callSiteOf(*loaded), "create_backend", {}, wait,
                                                       [loaded, start] { startBackendCalls(loaded, *start); });
    if (outcome != PluginCallOutcome::Returned) return false;
    return takeBackendStart(loaded, *start);
}

std::shared_ptr<DiscoverCall> startDiscover(const std::shared_ptr<LoadedPlugin>& loaded) {
    auto call = std::make_shared<DiscoverCall>();
    call->startedNs = platform::steadyClock().nowNs();
    // A crash in the call takes the program with it: the note lets the next start leave this plugin out.
    call->mark = std::make_unique<PluginCallMark>(storeOfRevision(loaded->packageDir),
                                                  MarkedPluginCall{loaded->pluginId, loaded->libraryPath, "discover"});
    auto& calls = discoverCalls();
    {
        std::lock_guard lock(calls.mutex);
        calls.byLibrary[loaded->libraryPath] = call;
    }
    try {
        std::thread([loaded, call] {
            platform::setCurrentThreadName("plugin-discover");
            {
                std::lock_guard lock(call->mutex);
                call->here = std::make_unique<PluginCallHere>(storeOfRevision(loaded->packageDir), loaded->pluginId,
                                                              loaded->libraryPath);
            }
            Collected collected;
            const bool ready = startBackendHere(loaded);
            if (ready) {
                std::lock_guard lock(loaded->mutex);
                if (loaded->api->refresh_backend != nullptr) {
                    PluginSlotHere slot("refresh_backend");
                    loaded->api->refresh_backend(loaded->backend);
                }
                PluginSlotHere slot("discover");
                loaded->api->discover(loaded->backend, collectAtMost, &collected);
            }
            bool leftBehind = false;
            {
                std::lock_guard lock(call->mutex);
                call->here.reset();
                call->mark.reset();
                call->backendReady = ready;
                call->descriptors = std::move(collected.kept);
                call->reported = collected.reported;
                call->finished = true;
                leftBehind = call->leftBehind;
                call->done.notify_all();
            }
            // Its waiter took the answer; a late answer stays for the next scan.
            if (!leftBehind) {
                auto& all = discoverCalls();
                std::lock_guard allLock(all.mutex);
                if (auto it = all.byLibrary.find(loaded->libraryPath);
                    it != all.byLibrary.end() && it->second == call) {
                    all.byLibrary.erase(it);
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(calls.mutex);
        calls.byLibrary.erase(loaded->libraryPath);
        return nullptr;
    }
    return call;
}

// A late answer a call left behind at an earlier scan brought since (none
// when there is none), taken out of the list.
std::shared_ptr<DiscoverCall> takeLateAnswer(const std::string& libraryPath) {
    auto& calls = discoverCalls();
    std::lock_guard lock(calls.mutex);
    const auto it = calls.byLibrary.find(libraryPath);
    if (it == calls.byLibrary.end()) return nullptr;
    std::shared_ptr<DiscoverCall> call = it->second;
    std::lock_guard callLock(call->mutex);
    if (!call->finished) return nullptr;
    calls.byLibrary.erase(it);
    return call;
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
        if (bound->deadlineNs != 0) wait.deadlineNs = std::min(wait.deadlineNs, bound->deadlineNs);
        wait.cancel = bound->cancel;
    }
    return wait;
}

}  // namespace

std::string controllersLeftOutLine(const std::string& pluginId, std::uint64_t reported) {
    return "Plugin " + pluginId + ": discover reported " + std::to_string(reported) + " controllers; the first " +
           std::to_string(kMaxControllersPerDiscover) + " are used and the rest are left out";
}

std::string discoverLeftBehindLine(const std::string& pluginId, const std::string& call) {
    return pluginCallLeftBehindLine(pluginId, call, {});
}

bool pluginDiscoverRunning(const std::string& libraryPath) { return runningDiscover(libraryPath) != nullptr; }

bool ensurePluginBackend(const std::shared_ptr<LoadedPlugin>& loaded) {
    if (!loaded || loaded->api == nullptr) return false;
    // A call that never returned may still run in the plugin: nothing more is asked of it.
    if (pluginCallStuck(loaded->libraryPath)) return false;
    const PluginWait wait = startWait();
    // A discovery of the last scan may still be on its way (one the scan's
    // end left behind too): waited for within this start's time.
    if (const auto call = runningDiscover(loaded->libraryPath)) {
        std::unique_lock lock(call->mutex);
        platform::Clock& clock = platform::steadyClock();
        while (!call->finished && !pluginWaitOver(wait, clock.nowNs())) {
            call->done.wait_for(lock, std::chrono::milliseconds(10));
        }
        if (!call->finished) return false;
    }
    return startBackendWithin(loaded, wait);
}

std::vector<orvane_controller_desc> discoverUntil(const std::shared_ptr<LoadedPlugin>& loaded, std::int64_t deadlineNs,
                                                  const platform::Interrupt* cancel, bool& backendReady) {
    backendReady = false;
    if (!loaded || loaded->api == nullptr || pluginCallStuck(loaded->libraryPath)) return {};
    // What a call left behind at an earlier scan answered since counts now,
    // unless the call asked now answers in time.
    const std::shared_ptr<DiscoverCall> late = takeLateAnswer(loaded->libraryPath);
    std::shared_ptr<DiscoverCall> call = runningDiscover(loaded->libraryPath);
    if (call) {
        std::unique_lock lock(call->mutex);
        if (call->leftBehind) {
            // Its answer counts once it returns; one still running a while after is named.
            const bool name = !call->named &&
                              platform::steadyClock().nowNs() - call->startedNs >= kDiscoverNamedAfterMs * 1'000'000;
            if (name) call->named = true;
            const char* slot = call->here ? call->here->call() : nullptr;
            const std::string slotName = slot != nullptr ? std::string(slot) : std::string("discover");
            lock.unlock();
            if (name) log::logError(discoverLeftBehindLine(loaded->pluginId, slotName));
            return {};
        }
    } else {
        call = startDiscover(loaded);
    }
    const auto lateAnswer = [&]() -> std::vector<orvane_controller_desc> {
        if (!late) return {};
        std::lock_guard lock(late->mutex);
        backendReady = late->backendReady;
        return late->descriptors;
    };
    if (!call) return lateAnswer();
    // The deadline is on the clock seam; the steps are real time.
    platform::Clock& clock = platform::steadyClock();
    const platform::Interrupt& stop = pluginStopInterrupt();
    std::unique_lock lock(call->mutex);
    const PluginWait wait{deadlineNs, cancel, false};
    while (!call->finished && !pluginWaitOver(wait, clock.nowNs())) {
        call->done.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (!call->finished) {
        call->leftBehind = true;
        call->mark.reset();
        // A call the scan's end or a cancel cut short is named once it ran a
        // while: a scan that ends just after asking is no fault of the plugin.
        const bool cutShort = (cancel != nullptr && cancel->raised()) || stop.raised();
        const bool name = !call->named &&
                          (cutShort || clock.nowNs() - call->startedNs >= kDiscoverNamedAfterMs * 1'000'000);
        if (name) call->named = true;
        const char* slot = call->here ? call->here->call() : nullptr;
        const std::string slotName = slot != nullptr ? std::string(slot) : std::string("discover");
        lock.unlock();
        if (name) log::logError(discoverLeftBehindLine(loaded->pluginId, slotName));
        return lateAnswer();
    }
    backendReady = call->backendReady;
    std::vector<orvane_controller_desc> descriptors = call->descriptors;
    const std::uint64_t reported = call->reported;
    lock.unlock();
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
    for (const auto& descriptor : descriptors) {
        if (!usableControllerId(plugin_->pluginId, descriptor)) continue;
        auto info = std::make_unique<PluginControllerInfo>();
        info->controllerType = plugin_->controllerType;
        info->id = descriptorText(descriptor.id, sizeof descriptor.id);
        info->displayName = descriptorText(descriptor.display_name, sizeof descriptor.display_name);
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
        if (!lockWithin(lock, startWait())) return nullptr;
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
                               destroy(backend);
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

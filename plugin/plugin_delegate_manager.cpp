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
#include "plugin/live_settings.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_call_marker.hpp"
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
// returns, if ever.
struct DiscoverCall {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool leftBehind = false;
    bool backendReady = false;
    std::vector<orvane_controller_desc> descriptors;
    std::uint64_t reported = 0;
    // Dropped when the call ends or is left behind: a program that ends while
    // a call it left behind still runs did not crash inside it.
    std::unique_ptr<PluginCallMark> mark;
};

struct DiscoverCalls {
    std::mutex mutex;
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
    return it == calls.byLibrary.end() ? nullptr : it->second;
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

// The backend start itself; the caller made sure no call of this plugin is
// left behind. Without `waitForCalls` a lock held by another call (a setting
// change that may never return) ends it with false.
bool startBackend(const std::shared_ptr<LoadedPlugin>& loaded, bool waitForCalls = true) {
    LoadedPlugin& plugin = *loaded;
    std::unique_lock lock(plugin.mutex, std::defer_lock);
    if (waitForCalls) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return false;
    }
    if (plugin.active) return true;
    if (plugin.api->create_backend != nullptr) {
        const orvane_backend_config config{sizeof(orvane_backend_config), plugin.packageDir.c_str(),
                                           plugin.libraryPath.c_str()};
        plugin.backend = plugin.api->create_backend(hostApi(), &config);
        if (plugin.backend == nullptr) {
            const std::string message = "create_backend() returned null";
            log::logErrorJoined("Plugin: ", plugin.libraryPath, " ", message);
            setPluginState(plugin.libraryPath, PluginState::BackendInitFailed, message, plugin.controllerType,
                           plugin.displayName, plugin.pluginId, plugin.pluginVersion);
            return false;
        }
    }
    std::string error;
    if (applyPluginSettings(loaded, error)) {
        plugin.active = true;
        publishLoadedPlugin(loaded);
        return true;
    }
    setPluginState(plugin.libraryPath, PluginState::BackendInitFailed, error, plugin.controllerType, plugin.displayName,
                   plugin.pluginId, plugin.pluginVersion);
    if (plugin.api->destroy_backend != nullptr) plugin.api->destroy_backend(plugin.backend);
    plugin.backend = nullptr;
    return false;
}

std::shared_ptr<DiscoverCall> startDiscover(const std::shared_ptr<LoadedPlugin>& loaded) {
    auto call = std::make_shared<DiscoverCall>();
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
            const PluginCallHere here(storeOfRevision(loaded->packageDir),
                                      MarkedPluginCall{loaded->pluginId, loaded->libraryPath, "discover"});
            Collected collected;
            const bool ready = startBackend(loaded);
            if (ready) {
                std::lock_guard lock(loaded->mutex);
                if (loaded->api->refresh_backend != nullptr) loaded->api->refresh_backend(loaded->backend);
                loaded->api->discover(loaded->backend, collectAtMost, &collected);
            }
            {
                auto& all = discoverCalls();
                std::lock_guard lock(all.mutex);
                if (auto it = all.byLibrary.find(loaded->libraryPath);
                    it != all.byLibrary.end() && it->second == call) {
                    all.byLibrary.erase(it);
                }
            }
            std::lock_guard lock(call->mutex);
            call->mark.reset();
            call->backendReady = ready;
            call->descriptors = std::move(collected.kept);
            call->reported = collected.reported;
            call->finished = true;
            call->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(calls.mutex);
        calls.byLibrary.erase(loaded->libraryPath);
        return nullptr;
    }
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

}  // namespace

std::string controllersLeftOutLine(const std::string& pluginId, std::uint64_t reported) {
    return "Plugin " + pluginId + ": discover reported " + std::to_string(reported) + " controllers; the first " +
           std::to_string(kMaxControllersPerDiscover) + " are used and the rest are left out";
}

std::string discoverLeftBehindLine(const std::string& pluginId) {
    return "Plugin " + pluginId +
           ": discover did not return in its time; it is left running and the plugin is not called until it "
           "returns";
}

bool pluginDiscoverRunning(const std::string& libraryPath) { return runningDiscover(libraryPath) != nullptr; }

bool ensurePluginBackend(const std::shared_ptr<LoadedPlugin>& loaded) {
    if (!loaded || loaded->api == nullptr) return false;
    // Its mutex is held by a call that may never return: nothing waits for it.
    if (pluginCallStuck(loaded->libraryPath) || pluginDiscoverRunning(loaded->libraryPath)) return false;
    return startBackend(loaded, false);
}

std::vector<orvane_controller_desc> discoverUntil(const std::shared_ptr<LoadedPlugin>& loaded, std::int64_t deadlineNs,
                                                  const platform::Interrupt* cancel, bool& backendReady) {
    backendReady = false;
    if (!loaded || loaded->api == nullptr || pluginCallStuck(loaded->libraryPath)) return {};
    std::shared_ptr<DiscoverCall> call = runningDiscover(loaded->libraryPath);
    if (call) {
        std::lock_guard lock(call->mutex);
        if (call->leftBehind) return {};  // named when it was left; asked again once it returns
    } else {
        call = startDiscover(loaded);
        if (!call) return {};
    }
    // The deadline is on the clock seam; the steps are real time.
    platform::Clock& clock = platform::steadyClock();
    std::unique_lock lock(call->mutex);
    while (!call->finished && clock.nowNs() < deadlineNs && (cancel == nullptr || !cancel->raised())) {
        call->done.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (!call->finished) {
        const bool first = !call->leftBehind;
        call->leftBehind = true;
        call->mark.reset();
        lock.unlock();
        if (first) log::logError(discoverLeftBehindLine(loaded->pluginId));
        return {};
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
    std::vector<orvane_controller_desc> descriptors;
    if (lastAnswer_ && deadline - now < 2 * lastAnswer_->tookNs) {
        // A call now would likely run past the scan's end and be left
        // behind, and the start that follows could not use the plugin: the
        // answer of the poll before stands for this one.
        descriptors = lastAnswer_->descriptors;
        backendReady = true;
    } else {
        descriptors = discoverUntil(plugin_, deadline, bound != nullptr ? bound->cancel : nullptr, backendReady);
        if (backendReady) {
            lastAnswer_ = LastAnswer{descriptors, clock.nowNs() - now};
        } else {
            lastAnswer_.reset();
        }
    }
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
        // Held by a backend call right now: this start does not wait for it.
        std::unique_lock lock(plugin_->mutex, std::try_to_lock);
        if (!lock) return nullptr;
        backend = plugin_->backend;
    }
    return PluginController::create(plugin_->api, backend, info.descriptor, plugin_->libraryPath);
}

core::StartResult PluginDelegateManager::startController(PluginController& controller,
                                                         const PluginControllerInfo& info) {
    if (!controller.connect()) return core::kStartFailed;
    std::string error;
    if (!applyControllerSettings(controller, error)) {
        recordPluginEvent(plugin_->libraryPath, "settings.controller_apply", error);
        controller.close();
        return core::kStartFailed;
    }
    registerLiveController(plugin_->pluginId, info.id, controller.shared_from_this());
    controller.enterFrameMode();
    controller.startThread();
    return core::kStartOk;
}

void PluginDelegateManager::clearDiscovered() {
    if (!plugin_) return;
    // Code of this plugin is still running somewhere: its backend stays.
    if (pluginCallStuck(plugin_->libraryPath) || pluginDiscoverRunning(plugin_->libraryPath)) return;
    LoadedPlugin& plugin = *plugin_;
    // Held by another call (a setting change may never return): the backend stays.
    std::unique_lock lock(plugin.mutex, std::try_to_lock);
    if (!lock || !plugin.active) return;
    if (plugin.api->destroy_backend != nullptr) plugin.api->destroy_backend(plugin.backend);
    plugin.backend = nullptr;
    plugin.active = false;
}

void PluginDelegateManager::stopController(PluginController& controller) {
    // Bounded: a worker inside a call that never returns is left behind after 2 s.
    controller.close();
}

void PluginDelegateManager::onControllerRemoved(const std::string& /*key*/, PluginController& controller) {
    controller.close();
}

}  // namespace orvane::plugin

#include "plugin/plugin_delegate_manager.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.hpp"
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

// One discovery on its own thread, so that a plugin whose discover never
// returns holds up neither the scan nor the program's stop.
struct DiscoverCall {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool backendReady = false;
    std::vector<orvane_controller_desc> descriptors;
};

}  // namespace

bool ensurePluginBackend(const std::shared_ptr<LoadedPlugin>& loaded) {
    if (!loaded || loaded->api == nullptr) return false;
    if (pluginCallStuck(loaded->libraryPath)) return false;
    LoadedPlugin& plugin = *loaded;
    std::lock_guard lock(plugin.mutex);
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

std::vector<orvane_controller_desc> discoverWithin(const std::shared_ptr<LoadedPlugin>& loaded, std::int64_t timeoutMs,
                                                   bool& backendReady) {
    backendReady = false;
    if (!loaded || loaded->api == nullptr || pluginCallStuck(loaded->libraryPath)) return {};
    // The deadline is on the clock seam and counts from before the call starts; the steps are real time.
    platform::Clock& clock = platform::steadyClock();
    const std::int64_t deadline = clock.nowNs() + timeoutMs * 1'000'000;
    auto call = std::make_shared<DiscoverCall>();
    std::thread helper([loaded, call] {
        platform::setCurrentThreadName("plugin-discover");
        std::vector<orvane_controller_desc> found;
        // A crash in here takes the program with it: the note lets the next start leave this plugin out.
        PluginCallMark mark(storeOfRevision(loaded->packageDir), {loaded->pluginId, loaded->libraryPath, "discover"});
        const bool ready = ensurePluginBackend(loaded);
        if (ready) {
            std::lock_guard lock(loaded->mutex);
            if (loaded->api->refresh_backend != nullptr) loaded->api->refresh_backend(loaded->backend);
            loaded->api->discover(loaded->backend, collectControllerDesc, &found);
        }
        std::lock_guard lock(call->mutex);
        call->backendReady = ready;
        call->descriptors = std::move(found);
        call->finished = true;
        call->done.notify_all();
    });
    std::unique_lock lock(call->mutex);
    while (!call->finished && clock.nowNs() < deadline) call->done.wait_for(lock, std::chrono::milliseconds(10));
    if (!call->finished) {
        lock.unlock();
        reportStuckPluginCall(loaded->pluginId, loaded->libraryPath, "discover", {});
        // It holds its own references; it ends with the process if ever.
        helper.detach();
        return {};
    }
    backendReady = call->backendReady;
    auto descriptors = std::move(call->descriptors);
    lock.unlock();
    helper.join();
    return descriptors;
}

std::vector<std::unique_ptr<core::ControllerInfo>> PluginDelegateManager::discover() {
    std::vector<std::unique_ptr<core::ControllerInfo>> infos;
    if (!plugin_ || plugin_->api == nullptr) return infos;
    std::set<std::string> served;
    for (const auto& entry : liveControllers(false)) served.insert(entry.first);

    bool backendReady = false;
    const std::vector<orvane_controller_desc> descriptors = discoverWithin(plugin_, kPluginDiscoverTimeoutMs,
                                                                           backendReady);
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
        std::lock_guard lock(plugin_->mutex);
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
    if (pluginCallStuck(plugin_->libraryPath)) return;
    LoadedPlugin& plugin = *plugin_;
    std::lock_guard lock(plugin.mutex);
    if (!plugin.active) return;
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

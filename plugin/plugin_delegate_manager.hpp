#pragma once
// The controller manager of a plugin's family: starts the plugin's backend on
// first need (create_backend, then the plugin settings), turns the plugin's
// discovered descriptors into PluginControllerInfo records (one per id: a
// later one with an id already seen is left out and named), and connects,
// configures and starts a PluginController for each controller the link wants.
//
// Backend states (kept in the shared LoadedPlugin, under its mutex):
//   inactive (backend null) -> active   ensureBackend succeeded
//   active -> inactive                  clearDiscovered (shutdown, destructor)
// A failed start leaves it inactive; the next discovery tries again.
//
// Threads: discover, createController and startController on the thread that
// scans or starts the link; every call into the plugin goes through
// callPluginWithin (containment/plugin_call.hpp), so it runs on a thread of
// its own that the caller waits for within its bound, and not at all while a
// call of the plugin left behind still runs. shutdown and the destructor on
// the thread that drops the manager set. Lock order: the manager's registry
// mutex is released before the plugin's mutex is taken; the plugin's mutex is
// held across every backend call and never while a controller is connected
// or configured here. Whoever takes the plugin's mutex checks
// pluginCallStuck again once it has it (a holder may have left a call behind
// and let go) before it calls into the plugin.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/registry/controller_manager.hpp"
#include "plugin/loaded_plugin.hpp"
#include "plugin/plugin_controller.hpp"

namespace orvane::platform {
class Interrupt;
}

namespace orvane::plugin {

struct PluginControllerInfo : core::ControllerInfo {
    orvane_controller_desc descriptor{};
};

class PluginDelegateManager : public core::ControllerManagerBase<PluginControllerInfo, PluginController> {
public:
    explicit PluginDelegateManager(std::shared_ptr<LoadedPlugin> plugin);
    ~PluginDelegateManager() override;

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() override;
    // Starts the backend unless it is active; true when it is active afterwards.
    bool ensureBackend();

    const std::shared_ptr<LoadedPlugin>& plugin() const { return plugin_; }

protected:
    std::shared_ptr<PluginController> createController(const PluginControllerInfo& info) override;
    core::StartResult startController(PluginController& controller, const PluginControllerInfo& info) override;
    void clearDiscovered() override;
    void stopController(PluginController& controller) override;
    void onControllerRemoved(const std::string& key, PluginController& controller) override;

private:
    std::shared_ptr<LoadedPlugin> plugin_;
};

// How long a scan waits for a plugin's discover (and the backend start
// before it) when the scan itself has no earlier deadline. A call still
// running then is named once and left behind: the plugin is not called
// again (no discover, backend start or setting) until that call returns.
inline constexpr std::int64_t kPluginDiscoverTimeoutMs = 10000;
// A discover the scan's end leaves behind is named once it has run this long
// (a scan that ends just after asking is no fault of the plugin's).
inline constexpr std::int64_t kDiscoverNamedAfterMs = 250;
// Controllers kept from one discover; the rest are left out with one line.
inline constexpr std::size_t kMaxControllersPerDiscover = 256;
// How long a controller start waits for a plugin's connect (and a backend
// start before it) when the link gives no earlier bound.
inline constexpr std::int64_t kPluginStartCallMs = 5000;

// Starts the backend unless it is active (false for a stuck plugin, one
// whose discover is running, or one inside another call: its mutex is never
// waited for).
bool ensurePluginBackend(const std::shared_ptr<LoadedPlugin>& plugin);
// Whether a discover of the plugin at `libraryPath` is running (a call left
// behind included).
bool pluginDiscoverRunning(const std::string& libraryPath);
// Whether that discover is inside the plugin now (not waiting for its mutex).
bool pluginDiscoverInside(const std::string& libraryPath);
// refresh_backend and discover through callPluginWithin, waited for until
// `deadlineNs` on the clock seam or until `cancel` is raised; `backendReady`
// false when the backend could not start or the call did not finish. A call
// left behind earlier that still runs gives an empty list at once; once it
// returned, its answer is the next one given. A discover that took longer
// than what is left before the same deadline is not asked again: its last
// answer is given (one scan asks a slow plugin once).
std::vector<orvane_controller_desc> discoverUntil(const std::shared_ptr<LoadedPlugin>& plugin, std::int64_t deadlineNs,
                                                  const platform::Interrupt* cancel, bool& backendReady);
// The same with a deadline `timeoutMs` from now and no cancel.
std::vector<orvane_controller_desc> discoverWithin(const std::shared_ptr<LoadedPlugin>& plugin, std::int64_t timeoutMs,
                                                   bool& backendReady);

// The line of a controller left out because the discover reported its id
// for an earlier one already (named once per plugin and id).
std::string repeatedIdLine(const std::string& pluginId, const std::string& id, const std::string& name);
// The line of a discover that reported too many controllers.
std::string controllersLeftOutLine(const std::string& pluginId, std::uint64_t reported);

// The status record of a plugin whose backend became active: Loaded, no error.
void publishLoadedPlugin(const std::shared_ptr<LoadedPlugin>& plugin);

}  // namespace orvane::plugin

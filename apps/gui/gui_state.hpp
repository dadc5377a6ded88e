#pragma once
// GuiState: what the GUI program keeps for its lifetime, shared by reference
// with its windows, and the operations the windows call on it: the three task
// launchers, the discovery-settings change and the apply step that turns the
// user's choices into a start, update or stop of the link.
//
// Threads: everything here runs on the main thread. Each background task runs
// on a thread of its own, calls exactly one LinkRuntime operation on copies of
// what it was given, and is seen by the main thread only through its future.
// At most one task runs at a time. The plugin scan at start is a task of its
// own beside them: loading runs plugin code that may never return, so the main
// thread lists the controller types from the registry's published list, which
// never waits for the scan.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/gui/app_window.hpp"
#include "apps/gui/avb_setup_window.hpp"
#include "apps/gui/background_task.hpp"
#include "apps/gui/gui_state_files.hpp"
#include "apps/gui/setting_editor.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "link/link_runtime.hpp"
#include "plugin/containment/plugin_hold.hpp"
#include "virtual_controller/host.hpp"

namespace orvane::gui {

// What the plugin scan at start brings back: the plugins held after a crash
// inside one of their calls, and the families whose units the apply step must
// not link on its own (a plugin family's typeId is its plugin id).
struct PluginScanOutcome {
    std::vector<orvane::plugin::HeldPlugin> held;
    IdSet heldFromAutoLink;
};

struct GuiState {
    explicit GuiState(orvane_link::LinkRuntime& runtime) : runtime(runtime) {}

    AppWindow window;
    AvbSetupState avbSetup;
    orvane_link::LinkRuntime& runtime;
    orvane_link::LinkOptions options;
    IdSet editedDisabledTypes;
    IdSet enabledControllerIds;
    HostRoutes hostRoutes;

    std::future<bool> scanFuture;
    std::future<bool> startFuture;
    std::future<void> stopFuture;
    std::shared_ptr<BackgroundTask<PluginScanOutcome>> pluginScan;
    bool scanBusy = false;
    bool startBusy = false;
    bool stopBusy = false;
    bool applyPending = false;
    bool rescanPending = false;
    bool settingsOpen = false;
    bool logsOpen = false;
    bool pluginsOpen = false;
    bool avbSetupOpen = false;

    // An exception that escaped the last task: the link shows Failed with it
    // until the next task is launched.
    std::string taskFailure;

    // Computed afresh in every frame.
    orvane_link::LinkSnapshot snapshot;
    std::vector<orvane_link::virtual_controller::VirtualControllerHostInfo> hosts;
    std::vector<orvane::core::ControllerTypeInfo> controllerTypes;
    std::unordered_map<std::string, const orvane_link::LinkStatus*> linkByControllerId;
    std::size_t linkableCount = 0;
    bool allLinked = false;
    std::string defaultHostName;
    bool pluginsFocusRequest = false;
    // One setting-editor context per plugin controller shown in Settings,
    // keyed by registration id, a line feed and controller id.
    std::unordered_map<std::string, PluginPanelState> controllerPanelStates;
    // "Restart now" was pressed; the frame loop acts on it after the frame.
    bool restartRequested = false;
    // Known once the plugin scan has ended.
    std::vector<orvane::plugin::HeldPlugin> heldPlugins;
    IdSet heldFromAutoLink;
    // A second program asks again for the data folder at most this often.
    std::chrono::steady_clock::time_point nextDataFolderTry{};

    // The plugin scan counts as a task: no start before the held families are known.
    bool anyTaskRunning() const { return scanBusy || startBusy || stopBusy || pluginScan != nullptr; }
    bool linkRunning() const {
        return snapshot.state == orvane_link::LinkState::Running || snapshot.state == orvane_link::LinkState::Stopping;
    }

    const orvane_link::virtual_controller::VirtualControllerHostInfo* findHostById(const std::string& id) const;
    std::string hostLabel(const std::string& id) const;
    // The controller's own route when it names a registered host, else empty.
    std::string usableRoute(const std::string& controllerId) const;
    std::string routeOrDefaultHost(const std::string& controllerId) const;
    std::size_t countEnabledLinkable() const;
};

IdSet linkableEnabledControllers(const orvane_link::LinkSnapshot& snapshot, const IdSet& enabledControllerIds);
// The same without the rows of a family in `heldFromAutoLink`: what the apply
// step links on its own.
IdSet linkableEnabledControllers(const orvane_link::LinkSnapshot& snapshot, const IdSet& enabledControllerIds,
                                 const IdSet& heldFromAutoLink);

// Start-up steps 4 to 8: options from the defaults, the store's driver
// choices, the default host and the state files.
void loadGuiChoices(GuiState& gui);

// Start-up: loads the plugins on a task of its own (after telling the plugin
// system that held plugins are listed here, not linked on their own); the
// frame loop takes its outcome in collectFinishedTasks. `scan` replaces the
// plugin system's scan (tests).
void startPluginScan(GuiState& gui, std::function<PluginScanOutcome()> scan = {});
void scanTask(GuiState& gui);
void startLinkTask(GuiState& gui, IdSet selection);
void stopLinkTask(GuiState& gui);
void applyDiscoverySettings(GuiState& gui);

// Frame steps 1 to 6: collect finished tasks, take the snapshot and lists,
// repair stored choices, build the per-frame lookups.
void collectFinishedTasks(GuiState& gui);
void refreshFrameValues(GuiState& gui);

// A second program takes the data folder once the other program has ended
// (one try a second, no wait), takes over the choices that program left,
// logs when, and saves changes from then on.
void pollDataFolderClaim(GuiState& gui, std::chrono::steady_clock::time_point now);

// Every file of choices in the data folder read again, as at start: what it
// holds replaces the choices made here (a file that cannot be read gives the
// defaults and is held, as at start), and the link is applied again from them.
void takeOverSavedChoices(GuiState& gui);

// AVB Setup must not change the setup: a task runs, a rescan is pending or an
// AVB controller is linked.
bool avbSetupBusy(const GuiState& gui);

// What the apply step does, as a pure decision over its inputs.
enum class ApplyAction { Nothing, Stop, Start, Scan, ClearApply };
ApplyAction decideApplyAction(bool anyTaskRunning, bool rescanPending, bool applyPending, bool linkRunning,
                              bool selectionEmpty);
void runApplyStep(GuiState& gui);

// One whole frame's content between beginFrame and endFrame.
void drawGuiFrame(GuiState& gui);

// The operator switched a held family's unit on by hand: its hold ends.
void releaseHeldFamily(GuiState& gui, const std::string& typeId);

// Exit steps 1 to 3: request a stop, wait for every task until `deadline`,
// and stop the link once they have all ended. False when a task still runs
// at the deadline: the link is then not stopped under it, and the caller
// must end the process without destroying what the task uses.
bool shutDownLink(GuiState& gui,
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// A requested restart: stops the link, tries the unsaved files once more,
// then starts the new copy. True when it started (this copy must exit now;
// what is still unsaved is said to be lost). Otherwise, or when a save still
// runs at the deadline (no copy is started under it), the Plugins window
// shows why, the unsaved files are tried again as before, and the link
// starts again through the apply step.
bool restartIfRequested(GuiState& gui, const std::function<bool(std::string&)>& startNewCopy);

}  // namespace orvane::gui

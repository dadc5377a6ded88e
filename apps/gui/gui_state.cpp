#include "apps/gui/gui_state.hpp"

#include <chrono>
#include <exception>

#include "apps/gui/exit_deadline.hpp"
#include "apps/gui/item_rects.hpp"
#include "apps/gui/link_overview_window.hpp"
#include "apps/gui/plugins_window.hpp"
#include "apps/gui/settings_window.hpp"
#include "core/log.hpp"
#include "core/registry/controller_drivers.hpp"
#include "drivers/avb/avb_runtime.hpp"
#include "link/data_folder_claim.hpp"
#include "platform/thread_name.hpp"
#include "plugin/store_layout.hpp"

namespace orvane::gui {

using orvane_link::LinkState;

const orvane_link::virtual_controller::VirtualControllerHostInfo* GuiState::findHostById(const std::string& id) const {
    for (const auto& host : hosts) {
        if (host.id == id) return &host;
    }
    return nullptr;
}

std::string GuiState::hostLabel(const std::string& id) const {
    if (id.empty()) return "Virtual Controller";
    const auto* host = findHostById(id);
    return host != nullptr ? host->displayName : id;
}

std::string GuiState::usableRoute(const std::string& controllerId) const {
    const auto it = hostRoutes.find(controllerId);
    if (it == hostRoutes.end() || it->second.empty() || findHostById(it->second) == nullptr) return {};
    return it->second;
}

std::string GuiState::routeOrDefaultHost(const std::string& controllerId) const {
    std::string route = usableRoute(controllerId);
    return route.empty() ? options.virtualControllerId : route;
}

std::size_t GuiState::countEnabledLinkable() const {
    std::size_t n = 0;
    for (const auto& row : snapshot.controllers) {
        if (row.linkable && enabledControllerIds.count(row.id) != 0) ++n;
    }
    return n;
}

IdSet linkableEnabledControllers(const orvane_link::LinkSnapshot& snapshot, const IdSet& enabledControllerIds) {
    return linkableEnabledControllers(snapshot, enabledControllerIds, {});
}

IdSet linkableEnabledControllers(const orvane_link::LinkSnapshot& snapshot, const IdSet& enabledControllerIds,
                                 const IdSet& heldFromAutoLink) {
    IdSet ids;
    for (const auto& row : snapshot.controllers) {
        if (!row.linkable || enabledControllerIds.count(row.id) == 0) continue;
        if (heldFromAutoLink.count(row.typeId) != 0) continue;
        ids.insert(row.id);
    }
    return ids;
}

namespace {

// The choices the data folder holds replace those in memory, at start and
// when this program takes the folder over. True when the disabled families
// changed: discovery must then be applied again.
bool readSavedChoices(GuiState& gui) {
    const orvane_link::LinkOptions defaults;
    std::string host = defaults.virtualControllerId;
    if (const auto registered = orvane_link::virtual_controller::defaultVirtualControllerHost()) host = registered->id;
    if (auto stored = loadDefaultHost(); !stored.empty()) host = std::move(stored);
    gui.options.virtualControllerId = std::move(host);
    IdSet families = loadDisabledControllerTypes(defaults.disabledControllerTypes);
    const bool familiesChanged = families != gui.options.disabledControllerTypes || families != gui.editedDisabledTypes;
    gui.editedDisabledTypes = families;
    gui.options.disabledControllerTypes = std::move(families);
    gui.enabledControllerIds = loadEnabledControllers();
    gui.hostRoutes = loadHostRoutes();
    return familiesChanged;
}

// The AVB settings file read again over what this program chose while it was
// second; true when the selections or Half X/Y banks changed.
bool rereadAvbSetup(AvbSetupState& state) {
    const auto selections = orvane::avb::selectedInterfaces();
    const auto halfXy = orvane::avb::halfXyBanks();
    // A load leaves memory as it is when there is no file: none is none chosen.
    orvane::avb::setSelectedInterfaces({});
    orvane::avb::setHalfXyBanks({});
    loadAvbSetup(state);
    state.lastRefresh = 0;
    return orvane::avb::selectedInterfaces() != selections || orvane::avb::halfXyBanks() != halfXy;
}

// Discovery applied again after the families changed, now or once the
// running task ends.
void applyDiscoveryChange(GuiState& gui) {
    if (!gui.anyTaskRunning() && !gui.rescanPending) {
        gui.applyPending = false;
        if (gui.linkRunning()) {
            gui.rescanPending = true;
        } else {
            scanTask(gui);
        }
        return;
    }
    gui.applyPending = true;
    if (gui.startBusy) gui.runtime.requestStop();
}

}  // namespace

void loadGuiChoices(GuiState& gui) {
    gui.options = orvane_link::LinkOptions{};
    gui.options.controllerDrivers = orvane::core::currentControllerDrivers();
    readSavedChoices(gui);
}

void takeOverSavedChoices(GuiState& gui) {
    const bool familiesChanged = readSavedChoices(gui);
    const bool avbChanged = rereadAvbSetup(gui.avbSetup);
    if (familiesChanged || avbChanged) {
        applyDiscoveryChange(gui);
        return;
    }
    // The apply step links what the files say, as after the scan at start.
    gui.applyPending = true;
    if (gui.startBusy) gui.runtime.requestStop();
}

void startPluginScan(GuiState& gui, std::function<PluginScanOutcome()> scan) {
    if (!scan) {
        // Held plugins whose crash was in a controller call are loaded and
        // listed here; the apply step leaves their units alone.
        orvane::plugin::setHeldPluginsListed(true);
        scan = [] {
            orvane::core::ensurePluginDirectoriesScanned();
            // After the scan, whose verification of the store it reuses: the
            // first frame never waits for packages to be hashed.
            orvane::plugin::reportUnusableActivePackagesAtStart();
            PluginScanOutcome outcome;
            outcome.held = orvane::plugin::heldPlugins();
            for (const auto& held : outcome.held) {
                if (orvane::plugin::pluginHeldFromAutoLink(held.pluginId))
                    outcome.heldFromAutoLink.insert(held.pluginId);
            }
            return outcome;
        };
    }
    gui.pluginScan = BackgroundTask<PluginScanOutcome>::start("the plugin scan", std::move(scan));
}

void releaseHeldFamily(GuiState& gui, const std::string& typeId) {
    if (gui.heldFromAutoLink.erase(typeId) == 0) return;
    orvane::plugin::releasePluginHold(typeId);
    std::erase_if(gui.heldPlugins, [&](const auto& held) { return held.pluginId == typeId; });
}

void scanTask(GuiState& gui) {
    gui.taskFailure.clear();
    auto& runtime = gui.runtime;
    gui.scanFuture = std::async(std::launch::async, [&runtime, options = gui.options] {
        orvane::platform::setCurrentThreadName("gui-scan");
        return runtime.scan(options);
    });
    gui.scanBusy = true;
}

void startLinkTask(GuiState& gui, IdSet selection) {
    if (selection.empty()) return;
    orvane_link::LinkOptions options = gui.options;
    options.hostBindings.clear();
    for (const auto& id : selection) {
        const std::string host = gui.routeOrDefaultHost(id);
        if (host.empty()) continue;
        options.hostBindings.push_back({id, host, {}, gui.options.virtualControllerOptions});
    }
    gui.taskFailure.clear();
    auto& runtime = gui.runtime;
    gui.startFuture = std::async(std::launch::async,
                                 [&runtime, options = std::move(options), selection = std::move(selection)] {
                                     orvane::platform::setCurrentThreadName("gui-start");
                                     return runtime.start(options, selection);
                                 });
    gui.startBusy = true;
}

void stopLinkTask(GuiState& gui) {
    gui.taskFailure.clear();
    auto& runtime = gui.runtime;
    gui.stopFuture = std::async(std::launch::async, [&runtime] {
        orvane::platform::setCurrentThreadName("gui-stop");
        runtime.stop();
    });
    gui.stopBusy = true;
}

void applyDiscoverySettings(GuiState& gui) {
    gui.options.disabledControllerTypes = gui.editedDisabledTypes;
    saveDisabledControllerTypes(gui.options.disabledControllerTypes);
    applyDiscoveryChange(gui);
}

namespace {

template <typename T>
bool ready(const std::future<T>& f) {
    return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Takes a finished task's result; an exception that escaped it is kept as the
// link's failure instead of ending the program.
template <typename T>
void takeResult(GuiState& gui, std::future<T>& f) {
    try {
        f.get();
    } catch (const std::exception& e) {
        gui.taskFailure = e.what();
    } catch (...) {
        gui.taskFailure = "unknown error";
    }
}

}  // namespace

void collectFinishedTasks(GuiState& gui) {
    if (gui.pluginScan) {
        if (auto outcome = gui.pluginScan->take()) {
            gui.pluginScan.reset();
            gui.heldPlugins = std::move(outcome->held);
            gui.heldFromAutoLink = std::move(outcome->heldFromAutoLink);
        }
    }
    if (ready(gui.scanFuture)) {
        takeResult(gui, gui.scanFuture);
        gui.scanBusy = false;
        gui.applyPending = true;
    }
    if (ready(gui.startFuture)) {
        takeResult(gui, gui.startFuture);
        gui.startBusy = false;
        gui.rescanPending = false;
    }
    if (ready(gui.stopFuture)) {
        takeResult(gui, gui.stopFuture);
        gui.stopBusy = false;
    }
}

void refreshFrameValues(GuiState& gui) {
    gui.snapshot = gui.runtime.snapshot();
    if (!gui.taskFailure.empty() && gui.snapshot.state != LinkState::Running) {
        gui.snapshot.state = LinkState::Failed;
        gui.snapshot.statusText = "Failed";
        gui.snapshot.lastError = gui.taskFailure;
    }
    gui.hosts = orvane_link::virtual_controller::listVirtualControllerHosts();
    // Never the scanning listing: a plugin's load may hold its mutex for good.
    gui.controllerTypes = orvane::core::publishedControllerTypes();

    if (gui.options.virtualControllerId.empty() || gui.findHostById(gui.options.virtualControllerId) == nullptr) {
        const auto host = orvane_link::virtual_controller::defaultVirtualControllerHost();
        gui.options.virtualControllerId = host ? host->id : std::string();
    }

    // Stored choices that cannot be used now stay as they are, in memory and
    // in their files: a route to a host type that is not registered (a plugin
    // host not loaded this run) serves by the default host, and the enabled
    // id of a unit the last scan did not find links again once it is back.

    gui.linkByControllerId.clear();
    for (const auto& link : gui.snapshot.links) gui.linkByControllerId[link.id] = &link;
    gui.linkableCount = 0;
    bool allLinkableLinked = true;
    for (const auto& row : gui.snapshot.controllers) {
        if (!row.linkable) continue;
        ++gui.linkableCount;
        if (gui.linkByControllerId.count(row.id) == 0) allLinkableLinked = false;
    }
    gui.allLinked = gui.linkableCount > 0 && gui.snapshot.state == LinkState::Running && allLinkableLinked;
    gui.defaultHostName = gui.hostLabel(gui.options.virtualControllerId);
}

bool avbSetupBusy(const GuiState& gui) {
    if (gui.anyTaskRunning() || gui.rescanPending) return true;
    for (const auto& link : gui.snapshot.links) {
        if (link.controllerType == "AVB") return true;
    }
    return false;
}

ApplyAction decideApplyAction(bool anyTaskRunning, bool rescanPending, bool applyPending, bool linkRunning,
                              bool selectionEmpty) {
    if (anyTaskRunning) return ApplyAction::Nothing;
    // A rescan discovers once the link is down and links from what it found:
    // the rows before it miss a unit that came back or a family turned on.
    if (rescanPending) return linkRunning ? ApplyAction::Stop : ApplyAction::Scan;
    if (!applyPending) return ApplyAction::Nothing;
    if (!selectionEmpty) return ApplyAction::Start;
    return linkRunning ? ApplyAction::Stop : ApplyAction::ClearApply;
}

void runApplyStep(GuiState& gui) {
    IdSet selection = linkableEnabledControllers(gui.snapshot, gui.enabledControllerIds, gui.heldFromAutoLink);
    switch (decideApplyAction(gui.anyTaskRunning(), gui.rescanPending, gui.applyPending, gui.linkRunning(),
                              selection.empty())) {
        case ApplyAction::Nothing: break;
        case ApplyAction::Stop:
            // A pending rescan stops first; the stop leaves applyPending for the start after it.
            if (!gui.rescanPending) gui.applyPending = false;
            stopLinkTask(gui);
            break;
        case ApplyAction::Start:
            gui.applyPending = false;
            startLinkTask(gui, std::move(selection));
            break;
        case ApplyAction::Scan:
            // The scan's end sets applyPending: the start takes its selection from the new rows.
            gui.rescanPending = false;
            gui.applyPending = false;
            scanTask(gui);
            break;
        case ApplyAction::ClearApply: gui.applyPending = false; break;
    }
}

void pollDataFolderClaim(GuiState& gui, std::chrono::steady_clock::time_point now) {
    if (now < gui.nextDataFolderTry) return;
    gui.nextDataFolderTry = now + std::chrono::seconds(1);
    if (orvane_link::claimDataFolder() != orvane_link::DataFolderUse::Shared) return;
    if (!orvane_link::takeDataFolderIfFree()) return;
    takeOverSavedChoices(gui);
    orvane::log::logInfo(dataFolderTakenOverText());
}

void drawGuiFrame(GuiState& gui) {
    clearItemRects();
    collectFinishedTasks(gui);
    pollDataFolderClaim(gui, std::chrono::steady_clock::now());
    retryUnsavedStateFiles(std::chrono::steady_clock::now());
    refreshFrameValues(gui);
    drawLinkOverviewWindow(gui);
    gui.pluginsFocusRequest = false;
    if (gui.settingsOpen) drawSettingsWindow(gui);
    if (gui.logsOpen) drawLinkLogsWindow(gui);
    const bool avbEnabled = gui.editedDisabledTypes.count("AVB") == 0;
    if (showAvbSetupWindow(gui.avbSetupOpen, gui.avbSetup, avbSetupBusy(gui), avbEnabled)) applyDiscoverySettings(gui);
    runApplyStep(gui);
    showPluginsWindow(gui);
}

namespace {

// Waits until `deadline` for a task and takes its result; false when it still runs.
template <typename T>
bool endLinkTask(GuiState& gui, std::future<T>& f, bool& busy, std::chrono::steady_clock::time_point deadline) {
    if (!f.valid()) return true;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        f.wait();
    } else if (f.wait_until(deadline) != std::future_status::ready) {
        return false;
    }
    takeResult(gui, f);
    busy = false;
    return true;
}

}  // namespace

bool shutDownLink(GuiState& gui, std::chrono::steady_clock::time_point deadline) {
    gui.runtime.requestStop();
    bool ended = endLinkTask(gui, gui.scanFuture, gui.scanBusy, deadline);
    ended = endLinkTask(gui, gui.startFuture, gui.startBusy, deadline) && ended;
    ended = endLinkTask(gui, gui.stopFuture, gui.stopBusy, deadline) && ended;
    if (!ended) return false;
    gui.runtime.stop();
    return true;
}

bool restartIfRequested(GuiState& gui, const std::function<bool(std::string&)>& startNewCopy) {
    if (!gui.restartRequested) return false;
    gui.restartRequested = false;
    // The new copy must find the devices and ports free; a task that does not
    // end in time is left to the exit that follows a started copy.
    const auto deadline = std::chrono::steady_clock::now() + kOrderlyExitBound;
    // The new copy reads the choices at its start: the last tries come first.
    beginLastStateFileSaves();
    shutDownLink(gui, deadline);
    std::string error;
    // A save still under way would write into a folder the new copy holds.
    if (finishLastStateFileSaves(deadline)) {
        // The new copy must find the data folder free too; this one saves no
        // more choices once it has started it.
        orvane_link::releaseDataFolder();
        if (startNewCopy(error)) {
            sayUnsavedStateFilesLost();
            return true;
        }
        orvane_link::claimDataFolder();
    } else {
        error = "a choice is still being saved to the data folder; restart again once it is saved.";
    }
    auto& panel = pluginsWindowPanelState();
    panel.message = "Restart failed: " + error;
    panel.messageIsError = true;
    gui.applyPending = true;
    return false;
}

}  // namespace orvane::gui

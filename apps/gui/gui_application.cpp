#include "apps/gui/gui_application.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>

#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include "apps/gui/desktop_actions.hpp"
#include "apps/gui/exit_deadline.hpp"
#include "apps/gui/gui_state.hpp"
#include "apps/gui/item_rects.hpp"
#include "apps/gui/link_overview_window.hpp"
#include "apps/gui/plugins_window.hpp"
#include "core/log.hpp"
#include "link/data_folder_claim.hpp"
#include "platform/thread_locale.hpp"
#include "plugin/containment/lost_descriptors.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/plugin_loader.hpp"
#include "plugin/store_layout.hpp"

namespace orvane::gui {

namespace {

// With ORVANE_GUI_TEST_LAYOUT set, "first frame" is printed once the first
// frame is drawn, each controller row's power button is printed, and again
// whenever it moves, so a whole-program test can click it with real input
// events, each change of a row's traffic animation ("row <id> traffic 1" or
// 0), of its unit's state word ("row <id> state Reconnecting"), of its
// virtual controller card's host line ("row <id> host IDN · Service ID 1"),
// of where its host badge is ("row <id> badge <x> <y>"), and the service id a
// host tooltip shows while it is shown ("row <id> tooltip service id 1").
// The Plugins window reports each change of its install button's centre, of
// a plugin row's state and error ("plugin <id> error <text>"), of its
// message, of its restart notice, of the store's notice ("plugins store
// <notice>") and of the held plugins' notes it draws ("plugins held <note>");
// the state file notices are printed whenever they change, and where they
// are drawn.
// With ORVANE_GUI_TEST_ITEMS set to a comma-separated list of name prefixes,
// each change of a named item's rectangle whose name begins with one of them
// is printed ("item <name> <x0> <y0> <x1> <y1>"). A failure of the link that
// the window shows above the rows is printed when it changes ("link failed
// <error>").
class LayoutReport {
public:
    LayoutReport() : on_(std::getenv("ORVANE_GUI_TEST_LAYOUT") != nullptr) {
        const char* items = std::getenv("ORVANE_GUI_TEST_ITEMS");
        for (std::string rest = items != nullptr ? items : ""; !rest.empty();) {
            const auto comma = rest.find(',');
            if (comma != 0) itemPrefixes_.push_back(rest.substr(0, comma));
            rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        }
        setShownTextsWanted(on_ && !itemPrefixes_.empty());
    }
    void afterFrame(const GuiState& gui) {
        if (!on_) return;
        if (!firstFrameReported_) std::printf("first frame\n");
        const bool failed = gui.snapshot.state == orvane_link::LinkState::Failed && !gui.snapshot.lastError.empty();
        if (const std::string shown = failed ? gui.snapshot.lastError : std::string(); shown != linkFailure_) {
            linkFailure_ = shown;
            if (failed) std::printf("link failed %s\n", shown.c_str());
        }
        firstFrameReported_ = true;
        reportItems();
        for (const auto& [id, g] : lastDrawnRows()) {
            // A notice above the rows moves them: the button is reported where it is now.
            const ImVec2 p = g.powerCentre();
            const std::string power = std::to_string(static_cast<int>(p.x)) + " " +
                                      std::to_string(static_cast<int>(p.y));
            if (powerAt_[id] != power) std::printf("row %s power %s\n", id.c_str(), (powerAt_[id] = power).c_str());
            const ImVec2 b = g.hostBadgeCentre();
            const std::string badge = std::to_string(static_cast<int>(b.x)) + " " +
                                      std::to_string(static_cast<int>(b.y));
            if (badgeAt_[id] != badge) std::printf("row %s badge %s\n", id.c_str(), (badgeAt_[id] = badge).c_str());
            if (reported_.insert(id).second) {
                // Where the controller card writes the unit's name.
                std::printf("row %s name %d %d %d %d\n", id.c_str(), static_cast<int>(g.rightMin.x + 12),
                            static_cast<int>(g.rightMin.y + 4), static_cast<int>(g.rightMax.x - 56),
                            static_cast<int>(g.rightMax.y - 4));
            }
            const bool traffic = rowHasTraffic(id);
            reportRowState(id);
            reportHostLine(id);
            if (traffic != (traffic_.count(id) != 0)) {
                if (traffic) {
                    traffic_.insert(id);
                } else {
                    traffic_.erase(id);
                }
                std::printf("row %s traffic %d\n", id.c_str(), traffic ? 1 : 0);
            }
        }
        const auto& tooltip = lastShownServiceIdTooltip();
        if (tooltip != tooltip_) {
            tooltip_ = tooltip;
            if (tooltip) std::printf("row %s tooltip service id %s\n", tooltip->first.c_str(), tooltip->second.c_str());
        }
        reportPlugins();
        auto notices = stateFileNotices();
        for (auto& saved : stateFileSavedNotices()) notices.push_back(std::move(saved));
        if (notices != notices_) {
            notices_ = std::move(notices);
            for (const auto& notice : notices_) std::printf("notice %s\n", notice.c_str());
        }
        if (const auto at = itemRect("state-file-notices")) {
            const std::string rect = std::to_string(static_cast<int>(at->min.x)) + " " +
                                     std::to_string(static_cast<int>(at->min.y)) + " " +
                                     std::to_string(static_cast<int>(at->max.x)) + " " +
                                     std::to_string(static_cast<int>(at->max.y));
            if (rect != noticesAt_) std::printf("notices at %s\n", (noticesAt_ = rect).c_str());
        }
        std::fflush(stdout);
    }

private:
    void reportItems() {
        for (const auto& prefix : itemPrefixes_) {
            for (const auto& [name, r] : itemRectsWithPrefix(prefix)) {
                const std::string at = std::to_string(static_cast<int>(r.min.x)) + " " +
                                       std::to_string(static_cast<int>(r.min.y)) + " " +
                                       std::to_string(static_cast<int>(r.max.x)) + " " +
                                       std::to_string(static_cast<int>(r.max.y));
                if (items_[name] != at) std::printf("item %s %s\n", name.c_str(), (items_[name] = at).c_str());
                if (!r.shown.empty() && shown_[name] != r.shown)
                    std::printf("shows %s %s\n", name.c_str(), (shown_[name] = r.shown).c_str());
            }
        }
    }
    void reportRowState(const std::string& id) {
        for (const auto& [rowId, word] : lastDrawnRowStates()) {
            if (rowId != id) continue;
            if (states_[id] != word) std::printf("row %s state %s\n", id.c_str(), word.c_str());
            states_[id] = word;
        }
    }
    void reportHostLine(const std::string& id) {
        for (const auto& [rowId, line] : lastDrawnRowHostLines()) {
            if (rowId == id && hostLines_[id] != line) std::printf("row %s host %s\n", id.c_str(), line.c_str());
            if (rowId == id) hostLines_[id] = line;
        }
    }
    void reportPlugins() {
        if (const auto install = itemRect("plugins-install")) {
            const std::string at = std::to_string(static_cast<int>(install->centre().x)) + " " +
                                   std::to_string(static_cast<int>(install->centre().y));
            if (at != installAt_) std::printf("plugins install %s\n", (installAt_ = at).c_str());
        }
        const PluginPanelState& panel = pluginsWindowPanelState();
        for (const auto& row : panel.lastRows) {
            const std::string key = row.pluginId.empty() ? row.path : row.pluginId;
            const std::string word = orvane::plugin::pluginStateWord(row.state);
            if (pluginStates_[key] != word) std::printf("plugin %s state %s\n", key.c_str(), word.c_str());
            pluginStates_[key] = word;
            const std::string error = row.lastError.value_or(std::string());
            if (pluginErrors_[key] != error) std::printf("plugin %s error %s\n", key.c_str(), error.c_str());
            pluginErrors_[key] = error;
        }
        if (panel.message != message_) std::printf("plugins message %s\n", (message_ = panel.message).c_str());
        if (panel.lastStoreNotice != storeNotice_)
            std::printf("plugins store %s\n", (storeNotice_ = panel.lastStoreNotice).c_str());
        if (panel.lastHeldNotes != heldNotes_) {
            heldNotes_ = panel.lastHeldNotes;
            for (const auto& note : heldNotes_) std::printf("plugins held %s\n", note.c_str());
        }
        if (panel.restartNeeded != restartNeeded_) {
            restartNeeded_ = panel.restartNeeded;
            std::printf("plugins restart %d\n", restartNeeded_ ? 1 : 0);
        }
    }

    bool on_;
    bool firstFrameReported_ = false;
    std::vector<std::string> itemPrefixes_;
    std::map<std::string, std::string> shown_;
    std::map<std::string, std::string> items_;
    std::set<std::string> reported_;
    std::map<std::string, std::string> powerAt_;
    std::set<std::string> traffic_;
    std::map<std::string, std::string> states_;
    std::map<std::string, std::string> hostLines_;
    std::map<std::string, std::string> badgeAt_;
    std::optional<std::pair<std::string, std::string>> tooltip_;
    std::string installAt_;
    std::map<std::string, std::string> pluginStates_;
    std::map<std::string, std::string> pluginErrors_;
    std::string message_;
    std::vector<std::string> heldNotes_;
    std::string storeNotice_;
    bool restartNeeded_ = false;
    std::vector<std::string> notices_;
    std::string noticesAt_;
    std::string linkFailure_;
};

// With ORVANE_GUI_TEST_OPEN set to a comma-separated list of "settings",
// "logs", "plugins" and "avb", those windows open at start, and each open
// window's close box and then "windows shown <width> <height>" are printed
// once they have been drawn, and again after each change of the main window's
// size, so a whole-program test can take a screenshot of them.
class OpenAtStart {
public:
    explicit OpenAtStart(GuiState& gui) {
        const char* list = std::getenv("ORVANE_GUI_TEST_OPEN");
        if (list == nullptr) return;
        on_ = true;
        const std::string names = std::string(",") + list + ",";
        const auto has = [&](const char* name) {
            return names.find(std::string(",") + name + ",") != std::string::npos;
        };
        gui.settingsOpen = has("settings");
        gui.logsOpen = has("logs");
        gui.pluginsOpen = has("plugins");
        gui.avbSetupOpen = has("avb");
    }
    void afterFrame() {
        if (!on_) return;
        const ImVec2 size = ImGui::GetMainViewport()->Size;
        if (size.x != size_.x || size.y != size_.y) {
            size_ = size;
            frames_ = 0;
        }
        // New windows size themselves over their first frames.
        if (++frames_ != 5) return;
        // Each open window's close box, as ImGui places it at the right of the title bar.
        const ImGuiStyle& style = ImGui::GetStyle();
        const float box = ImGui::GetFontSize();
        for (const auto& [name, title] : kTitles) {
            const ImGuiWindow* w = ImGui::FindWindowByName(title);
            if (w == nullptr || !w->WasActive) continue;
            const float x0 = w->Pos.x + w->Size.x - 2 * style.FramePadding.x - box;
            std::printf("window %s close %d %d %d %d\n", name, static_cast<int>(x0), static_cast<int>(w->Pos.y),
                        static_cast<int>(x0 + box + 2 * style.FramePadding.x),
                        static_cast<int>(w->Pos.y + box + 2 * style.FramePadding.y));
        }
        std::printf("windows shown %d %d\n", static_cast<int>(size_.x), static_cast<int>(size_.y));
        std::fflush(stdout);
    }

private:
    static constexpr std::pair<const char*, const char*> kTitles[] = {{"settings", "\xef\x80\x93  Settings"},
                                                                      {"logs", "Link Logs"},
                                                                      {"plugins", "\xef\x81\x95  Plugins"},
                                                                      {"avb", "AVB Setup"}};
    bool on_ = false;
    int frames_ = 0;
    ImVec2 size_{0, 0};
};

// Waits until `deadline` for the plugin scan; false when its thread is still
// inside a plugin's load.
bool endPluginScan(GuiState& gui, std::chrono::steady_clock::time_point deadline) {
    if (!gui.pluginScan) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (!gui.pluginScan->waitFor(std::max(left, std::chrono::milliseconds(0)))) {
        orvane::log::logError("[shutdown] the plugin scan did not finish; the program ends without it");
        return false;
    }
    gui.pluginScan->take();
    gui.pluginScan.reset();
    return true;
}

// What the runtime's destruction and the window's keep of the orderly
// steps' time: the plugin teardown calls end by then.
constexpr std::chrono::milliseconds kAfterTeardown{200};

// The exit after the last frame, every wait within the one deadline: every
// wait for a plugin call but a teardown ends now; ends the file dialog and
// waits for the plugin tasks, which use plugins the link's stop may unload,
// and for the plugin scan; stops the link after every link task; destroys
// the window. False when a task still runs, or the window was left to the
// end of the process: the process must then end without destructors.
bool exitInOrder(GuiState& gui, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    orvane::plugin::beginPluginStop(std::max<std::int64_t>((left - kAfterTeardown).count(), 0));
    bool ended = endPluginTasks(gui, std::max(left, std::chrono::milliseconds(0)));
    ended = endPluginScan(gui, deadline) && ended;
    ended = shutDownLink(gui, deadline) && ended;
    clearExitWake();
    // A plugin's load left behind may keep the system loader's lock, which
    // the window's teardown takes (GL unloads its driver): the window is
    // left to the end of the process.
    if (orvane::plugin::pluginLoadLeftBehind()) return false;
    destroyAppWindow(gui.window);
    return ended;
}

}  // namespace

bool frameChanged(const GuiState& gui, std::size_t& shownDigest) {
    const std::size_t digest = shownSnapshotDigest(gui.snapshot);
    const bool newSnapshot = digest != shownDigest;
    shownDigest = digest;
    return newSnapshot || gui.anyTaskRunning() || gui.applyPending || gui.rescanPending || gui.restartRequested ||
           ImGui::IsAnyItemActive() || ImGui::IsAnyMouseDown();
}

bool runFrame(GuiState& gui, FramePacer& pacer, std::size_t& shownDigest) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Dear ImGui formats and reads numbers with the C library: in the classic
    // locale, set again each frame, whatever a plugin did to this thread's.
    platform::useClassicLocale();
    if (!beginFrame(gui.window)) return false;
    drawGuiFrame(gui);
    const bool changed = frameChanged(gui, shownDigest);
    endFrame(gui.window);
    const auto plan = pacer.afterFrame(start, Clock::now(), changed, overviewAnimating());
    if (plan.sleep > Clock::duration::zero()) std::this_thread::sleep_for(plan.sleep);
    if (plan.waitForEvents > Clock::duration::zero()) {
        const auto waitStart = Clock::now();
        glfwWaitEventsTimeout(std::chrono::duration<double>(plan.waitForEvents).count());
        pacer.afterWait(Clock::now() - waitStart, plan.waitForEvents);
    }
    return true;
}

namespace {

// A plugin's code may close the display connection past the program's close
// (the system call made directly); Xlib then ends the program (exit 1). The
// hold of the plugin that lost the program its descriptors is saved and said
// before that. Xlib's own handler (its line, its end) follows.
using DisplayLostHandler = int (*)(void* display);
using DisplayDescriptor = int (*)(void* display);
DisplayLostHandler xlibDisplayLost = nullptr;
DisplayDescriptor xlibConnectionNumber = nullptr;

constexpr std::int64_t kSettleBeforeDisplayEndMs = 2000;

int onDisplayLost(void* display) {
    const int connection = xlibConnectionNumber != nullptr ? xlibConnectionNumber(display) : -1;
    orvane::plugin::settleLostProgramDescriptors(kSettleBeforeDisplayEndMs, connection);
    return xlibDisplayLost != nullptr ? xlibDisplayLost(display) : 0;
}

void settleHoldsBeforeTheDisplayEnds() {
    // Only where GLFW runs on X: its Xlib is already loaded.
    void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (x11 == nullptr) return;
    using SetHandler = DisplayLostHandler (*)(DisplayLostHandler);
    const void* found = ::dlsym(x11, "XSetIOErrorHandler");
    SetHandler set = nullptr;
    std::memcpy(&set, &found, sizeof set);
    const void* number = ::dlsym(x11, "XConnectionNumber");
    std::memcpy(&xlibConnectionNumber, &number, sizeof xlibConnectionNumber);
    if (set != nullptr) xlibDisplayLost = set(onDisplayLost);
    // The handle is kept: Xlib stays loaded while GLFW uses it.
}

}  // namespace

int runGuiApplication() {
    takeExitSignals();
    // A signal before the window exists: nothing was started that needs a stop.
    if (exitRequested()) return 0;
    AppWindow window;
    if (!createAppWindow(window, AppWindowConfig{"Orvane Link", 800, 900, -1, -1})) return 1;
    settleHoldsBeforeTheDisplayEnds();
    // SIGTERM, SIGINT and SIGHUP close the window like the user would, so the link
    // stops in order; the frame loop's wait for input ends at once.
    setExitWake([] { glfwPostEmptyEvent(); });

    AvbSetupState avbSetup;
    loadAvbSetup(avbSetup);
    int result = 0;
    {
        orvane_link::LinkRuntime runtime;
        orvane::plugin::removeStaleStagingAtStart();
        if (orvane_link::claimDataFolder() == orvane_link::DataFolderUse::Shared)
            orvane::log::logError(orvane_link::sharedDataFolderText());
        GuiState gui(runtime);
        gui.window = window;
        gui.avbSetup = std::move(avbSetup);
        loadGuiChoices(gui);
        LayoutReport layout;
        OpenAtStart openAtStart(gui);
        FramePacer pacer;
        std::size_t shownDigest = 0;
        bool scansStarted = false;
        for (;;) {
            if (exitRequested()) glfwSetWindowShouldClose(gui.window.glfwWindow, GLFW_TRUE);
            if (!runFrame(gui, pacer, shownDigest)) break;
            layout.afterFrame(gui);
            // No plugin library is loaded before the window and its GL are
            // set up and drawn once: the system's own libraries that GL setup
            // loads never wait behind a plugin's load.
            if (!scansStarted) {
                scansStarted = true;
                startPluginScan(gui);
                scanTask(gui);
            }
            openAtStart.afterFrame();
            if (restartIfRequested(gui, startNewInstance)) break;
        }
        // From here on one deadline bounds every wait; a later signal ends the process at once.
        const auto deadline = beginExit();
        // Choices that could not be saved are tried once more while the link stops.
        beginLastStateFileSaves();
        const bool ended = exitInOrder(gui, deadline);
        const bool saved = endLastStateFileSaves(deadline);
        // Something still runs code and data of this program (or a plugin's):
        // neither the runtime nor the static objects are destroyed under it.
        if (!ended || !saved) endProcessNow();
    }
    // A plugin's own threads, or a call left behind, may still run its code:
    // the static objects are not destroyed under it.
    if (orvane::plugin::pluginCodeMayRun()) endProcessNow();
    return result;
}

}  // namespace orvane::gui

/*
 * Draws the Plugins window and runs its slow work, the file dialog and the package install, as
 * background tasks that are polled while the panel is drawn. Pressing the install button opens the
 * dialog, a later frame takes the choice and starts the install, and a later one turns its outcome
 * into the panel's message and restart flag. The panel state carries the tasks, rows and messages
 * between frames. Remove runs within the frame and leaves the plugin ids for showPluginsWindow,
 * which drops their hold notes. At shutdown endPluginTasks cancels the dialog and waits for the
 * tasks up to one shared deadline.
 */
#include "apps/gui/plugins_window.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <imgui.h>

#include "apps/gui/desktop_actions.hpp"
#include "apps/gui/gui_state.hpp"
#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugin_bridge.hpp"
#include "core/log.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "core/registry/plugin_directories.hpp"
#include "platform/process_spawn.hpp"
#include "plugin/store_notices.hpp"

namespace orvane::gui {

namespace {

const ImU32 kWarningRed = IM_COL32(230, 110, 110, 255);
const ImU32 kAmber = IM_COL32(230, 180, 70, 255);
const ImU32 kGreen = IM_COL32(60, 200, 90, 255);
const ImU32 kGrey = IM_COL32(150, 150, 150, 255);

// The text goes through "%s" because messages can hold a percent sign, which ImGui would otherwise
// read as a format.
void wrappedColoured(ImU32 colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

// "/tmp/a.pkg" gives "a.pkg"; a path without a slash comes back whole, and one that ends in a
// slash gives an empty name.
std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Checking and unpacking a package can take seconds: it runs as a task and
// the panel shows its progress until it is done.
void install(PluginPanelState& state, const std::string& path) {
    // One install at a time: a request made while one runs is dropped, and the running one keeps
    // its name and start time.
    if (state.installing) return;
    state.installingName = fileNameOf(path);
    state.installStarted = std::chrono::steady_clock::now();
    state.message.clear();
    // The task gets its own copies of the path and the store directory, since it outlives the
    // frame that started it. The directory is looked up here, on the calling thread, when the
    // lambda is made.
    state.installing = BackgroundTask<StoreOutcome>::start(
        "the plugin install", [path, store = orvane::core::primaryPluginDirectory()] {
            // Never written over: the refusal names the file and the way out.
            if (auto notice = orvane::plugin::unusableStoreStateNotice(store)) return StoreOutcome{false, *notice};
            return installPluginFromPath(path);
        });
}

// Takes a finished install's outcome; true while one still runs.
bool pollInstall(PluginPanelState& state) {
    // False means either that nothing was running or that the outcome was taken just now; in both
    // cases the store can be listed again.
    if (!state.installing) return false;
    std::optional<StoreOutcome> result = state.installing->take();
    if (!result) return true;
    // Frees the slot, without which install() would refuse every later package.
    state.installing.reset();
    state.messageIsError = !result->ok;
    // A failure names the file, so the user knows which one to look at.
    state.message = result->ok ? result->message : "Could not install " + state.installingName + ": " + result->message;
    // Only ever set, not cleared: a later install that needs no restart must not hide an earlier
    // change that does.
    if (result->restartRequired) state.restartNeeded = true;
    return false;
}

// Where no dialog program runs, the window offers a path field instead.
struct PathField {
    bool shown = false;
    // Starts zeroed, so the field is empty at first. It holds up to 4095 bytes and the terminating
    // null.
    std::array<char, 4096> text{};
};

PathField& pathField() {
    static PathField field;
    return field;
}

PackageChooser& chooserOverride() {
    static PackageChooser chooser;
    return chooser;
}

std::string& dialogProgram() {
    static std::string program = "zenity";
    return program;
}

// Ends the open dialog's process (and what it started) from the GUI thread.
std::shared_ptr<orvane::platform::RunCancel>& dialogCancel() {
    static std::shared_ptr<orvane::platform::RunCancel> cancel;
    return cancel;
}

// The dialog runs as a task, so frames (and a SIGTERM) go on while it is
// open; its choice is taken by pollFileDialog in a later frame.
std::optional<std::string> choosePluginPackage() {
    // An override answers at once, in the same frame, and no task or dialog is started.
    if (chooserOverride()) return chooserOverride()();
    auto& state = pluginsWindowPanelState();
    // A further request while a dialog is open starts no second one.
    if (!state.choosing) {
        // Each dialog gets a fresh cancel object, so an earlier cancel cannot end a new dialog.
        // The task holds a share of it as well, which keeps the raw pointer passed to
        // openFileDialog valid while the dialog runs.
        auto cancel = std::make_shared<orvane::platform::RunCancel>();
        dialogCancel() = cancel;
        state.choosing = BackgroundTask<FileChoice>::start(
            "the file dialog", [program = dialogProgram(), pattern = pluginPackagePattern(), cancel] {
                return openFileDialog("Choose an Orvane plugin to install", {pattern}, program, cancel.get());
            });
    }
    // The caller sees no path on this route, even when the dialog has just been started;
    // pollFileDialog starts the install once there is a choice.
    return std::nullopt;
}

// Waits until `deadline` for the task, then takes its result; false when it still runs.
template <typename T>
bool endTask(std::shared_ptr<BackgroundTask<T>>& task, std::chrono::steady_clock::time_point deadline) {
    // No task counts as ended.
    if (!task) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    // A deadline already passed gives a negative rest, say -300 ms, which is raised to 0: a task
    // that has finished is still collected, and one that has not is reported without more waiting.
    if (!task->waitFor(std::max(left, std::chrono::milliseconds(0)))) {
        orvane::log::logError("[shutdown] " + task->name() + " did not finish; the program ends without it");
        return false;
    }
    // The result is dropped, so an install that ends here leaves no message in the panel.
    task->take();
    task.reset();
    return true;
}

// Each wait is a statement of its own, so a task that overruns does not keep the others from being
// collected and logged. The deadline is shared: with 2 s in all, a dialog that takes 1.5 s leaves
// 0.5 s for the other two.
bool endPanelTasks(PluginPanelState& state, std::chrono::steady_clock::time_point deadline) {
    const bool choosing = endTask(state.choosing, deadline);
    const bool installing = endTask(state.installing, deadline);
    const bool applying = endTask(state.applying, deadline);
    return choosing && installing && applying;
}

// True while the dialog is open.
bool pollFileDialog(PluginPanelState& state) {
    if (!state.choosing) return false;
    std::optional<FileChoice> choice = state.choosing->take();
    if (!choice) return true;
    state.choosing.reset();
    // Nothing sets `shown` back, so once a dialog could not run the path field stays for the rest
    // of the run.
    if (choice->outcome == FileChoice::Outcome::Unavailable) pathField().shown = true;
    if (choice->outcome == FileChoice::Outcome::Chosen && !choice->path.empty()) install(state, choice->path);
    return false;
}

// Plugins whose hold Remove ended in this frame; the window drops their notes.
std::vector<std::string>& holdsEndedByRemove() {
    // Filled while the rows are drawn and emptied by showPluginsWindow after the panel returns.
    // The detour is needed because the panel gets the held list as const and cannot erase from it.
    static std::vector<std::string> ended;
    return ended;
}

// A removed plugin is no longer held: installed again later, it starts
// afresh, and no start says it is held meanwhile.
void endHoldOnRemove(const std::string& pluginId) {
    if (pluginId.empty()) return;
    // Noted before the store is read: the window may still show a note for a hold that the store
    // no longer lists.
    holdsEndedByRemove().push_back(pluginId);
    const std::string store = orvane::core::normalizePath(orvane::core::primaryPluginDirectory());
    const auto held = orvane::plugin::readHeldPlugins(store);
    // Without a stored hold there is nothing to release, and the log line below would be untrue.
    if (std::none_of(held.begin(), held.end(), [&](const auto& h) { return h.pluginId == pluginId; })) return;
    orvane::plugin::releaseHeldPlugin(store, pluginId);
    orvane::log::logInfo("Plugin: " + pluginId + " is no longer held: it was removed");
}

void drawPathField(PluginPanelState& state) {
    auto& field = pathField();
    if (!field.shown) return;
    ImGui::TextDisabled("No file dialog is available: type the package's path.");
    // A negative width leaves that many pixels free at the right edge, here 100 for the 90 pixel
    // button and the gap.
    ImGui::SetNextItemWidth(-100);
    ImGui::InputText("##package-path", field.text.data(), field.text.size());
    noteLastItem("plugins-path-field");
    ImGui::SameLine();
    // The condition is read once, here. EndDisabled runs in any case, so the pair stays balanced
    // even when the button below starts an install.
    ImGui::BeginDisabled(static_cast<bool>(state.installing));
    if (ImGui::Button("Install", ImVec2(90, 0))) {
        // strnlen stops at the buffer's end, so the read stays within the array.
        const std::string path(field.text.data(), ::strnlen(field.text.data(), field.text.size()));
        if (!path.empty()) install(state, path);
    }
    noteLastItem("plugins-path-install");
    ImGui::EndDisabled();
}

}  // namespace

// Used for both the row's dot and the state word, so the two agree. A state not named here,
// including one added later, comes out grey.
ImU32 pluginStateColour(orvane::plugin::PluginState state) {
    using orvane::plugin::PluginState;
    switch (state) {
        case PluginState::Loaded: return kGreen;
        case PluginState::FailedToLoad:
        case PluginState::ValidationFailed:
        case PluginState::BackendInitFailed: return kWarningRed;
        case PluginState::PendingRestart:
        case PluginState::RemovedRestartRequired:
        case PluginState::Held: return kAmber;
        default: return kGrey;
    }
}

// An empty value draws nothing, not even its label, so callers can pass optional fields without
// checking them.
void labelledValue(const char* label, const std::string& value) {
    if (value.empty()) return;
    ImGui::TextDisabled("%s", label);
    ImGui::SameLine();
    ImGui::TextWrapped("%s", value.c_str());
}

std::string pluginEventLine(const orvane::plugin::PluginEvent& event) {
    // Event times count ten million ticks to the second: 50'000'000 becomes 5. The fraction is cut
    // off, as the line shows whole seconds.
    const auto seconds = static_cast<std::time_t>(event.time / 10'000'000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // "23:59:59" needs 8 characters and a null, so 16 bytes leave room to spare.
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(clock) + "  " + event.code + ": " + event.message;
}

namespace {

void drawPluginSettings(const std::string& pluginId, PluginPanelState& state) {
    const auto views = listPluginSettingViews(pluginId);
    // Returns before the heading, so a plugin without settings shows no empty "Settings" part.
    if (views.empty()) return;
    ImGui::Spacing();
    ImGui::TextDisabled("Settings");
    drawSettingsEditor(views, pluginId, "", state);
}

}  // namespace

// The order matters. A finished install is collected first, so that the rows read next already
// include it; the dialog is polled before the install button, which it disables; and the install
// is polled again before the progress and message lines, because one may have started in between.
void drawPluginManagerPanel(PluginPanelState& state, const PluginPanelCallbacks& callbacks,
                            const PluginPanelOptions& options, const std::vector<orvane::plugin::HeldPlugin>& held) {
    // Holds for the start of the frame only. An install begun further down does not change it, so
    // code that needs the present state looks at state.installing.
    const bool installing = pollInstall(state);
    // An install holds the store while it unpacks: the rows of the last
    // frame stand in until it is done.
    if (!installing) state.lastRows = listPluginRows();
    // Only a change made in this run asks for a restart: a row that waits
    // for the start's plugin scan is not one.
    const auto& rows = state.lastRows;
    ImGui::TextDisabled("User plugin directory:");
    ImGui::SameLine();
    ImGui::TextWrapped("%s", userPluginDirectoryText().c_str());
    wrappedColoured(kWarningRed,
                    "Plugins are unsigned native code with the same access as Orvane. Publisher names are "
                    "unverified; only install packages you trust.");
    ImGui::TextDisabled("Packages are loaded at startup. Install/remove/driver changes may require a restart.");
    // A store whose state file cannot be read hides every package: said here
    // as the console says it, read afresh with the rows.
    if (!installing) {
        const auto notice = orvane::plugin::unusableStoreStateNotice(orvane::core::primaryPluginDirectory());
        state.lastStoreNotice = notice ? "Plugin: " + *notice : std::string();
    }
    if (!state.lastStoreNotice.empty()) {
        wrappedColoured(kWarningRed, state.lastStoreNotice);
        noteLastItem("plugins-store-notice");
    }
    // Rebuilt in each drawn frame, so it holds just the notes on screen now.
    state.lastHeldNotes.clear();
    for (const auto& plugin : held) {
        // A hold without a note of its own gets one made from its fields: id "p" and call "start"
        // give "Plugin p is held after a crash in start."
        const std::string& note = !plugin.note.empty()
                                      ? plugin.note
                                      : "Plugin " + plugin.pluginId + " is held after a crash in " + plugin.call + ".";
        wrappedColoured(kWarningRed, note);
        noteLastItem("plugin-held:" + plugin.pluginId);
        state.lastHeldNotes.push_back(note);
    }
    if (state.restartNeeded) {
        // The button needs both the option and a callback; the amber text appears without them
        // too, so the user still learns that a restart is due.
        if (options.allowRestart && callbacks.restart) {
            if (ImGui::Button("Restart now", ImVec2(130, 0))) callbacks.restart();
            noteLastItem("plugins-restart");
            ImGui::SameLine();
        }
        wrappedColoured(kAmber, "Restart the app for plugin changes to take effect.");
    }
    ImGui::Separator();
    // The dialog's task is kept in the Plugins window's own state. A panel drawn with another
    // state skips the poll and shows no waiting text.
    const bool choosing = &state == &pluginsWindowPanelState() && pollFileDialog(state);
    if (options.allowInstall && callbacks.chooseFile) {
        ImGui::BeginDisabled(installing || choosing);
        // The press is kept and acted on after EndDisabled, so noteLastItem sees the button itself
        // and the callback runs outside the disabled block.
        const bool pressed = ImGui::Button("Install new plugin...", ImVec2(190, 0));
        noteLastItem("plugins-install");
        ImGui::EndDisabled();
        if (pressed) {
            // A path comes back here only from a chooser that answers at once; the task-based
            // dialog returns none and its choice arrives through pollFileDialog.
            if (const auto path = callbacks.chooseFile(); path && !path->empty()) install(state, *path);
        }
        if (choosing) {
            ImGui::SameLine();
            ImGui::TextDisabled("Waiting for the file dialog...");
            noteLastItem("plugins-choosing");
        }
        drawPathField(state);
    }
    // Polled a second time so that an install started in this frame shows its progress at once.
    // One that finished since the first poll shows its message now, while the rows follow in the
    // next frame.
    if (pollInstall(state)) {
        // Whole seconds, rounded down: 2.9 s shows as "2 s".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                              state.installStarted);
        wrappedColoured(kAmber, "Installing " + state.installingName + "... checking and unpacking (" +
                                    std::to_string(seconds.count()) + " s)");
        noteLastItem("plugins-installing");
    }
    if (!state.message.empty()) wrappedColoured(state.messageIsError ? kWarningRed : kAmber, state.message);
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::TextDisabled("User plugins");
    bool anyUser = false, anyOther = false;
    // Rows with a nonzero otherDirectory are only noted in this pass and drawn under their own
    // heading in the second, which keeps the list's order within both groups.
    for (const auto& row : rows) {
        if (row.otherDirectory != 0) {
            anyOther = true;
            continue;
        }
        anyUser = true;
        drawPluginRow(row, state, callbacks, options);
    }
    // Not while the store's state cannot be read: its packages are there.
    if (!anyUser && state.lastStoreNotice.empty()) ImGui::TextDisabled("No user-installed plugins found.");
    if (anyOther) {
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
        ImGui::TextDisabled("Other plugins found at startup");
        for (const auto& row : rows) {
            if (row.otherDirectory != 0) drawPluginRow(row, state, callbacks, options);
        }
    }
}

// Draws one row: dot, label, buttons at the right and, when opened, the details. The row comes
// from the list read earlier, so the effect of Remove on it shows only after the next listing.
void drawPluginRow(const orvane::plugin::PluginListEntry& row, PluginPanelState& state,
                   const PluginPanelCallbacks& callbacks, const PluginPanelOptions& options) {
    // All rows use the same widget names ("plugin", "Reveal", "Remove"), so the path is what keeps
    // their ImGui IDs apart.
    ImGui::PushID(row.path.c_str());
    const bool reveal = options.allowReveal && static_cast<bool>(callbacks.openPath);
    // An unusable package can be removed even when its path is gone. state.installing is read
    // directly, so Remove also disappears in the frame in which an install starts.
    const bool remove = options.allowRemove && row.removable && (row.pathExists || row.unusable) && !state.installing;
    // With buttons on the line, the label and dot sit level with the buttons' text.
    const float lift = (reveal || remove) ? ImGui::GetStyle().FramePadding.y : 0.0f;
    if (reveal || remove) ImGui::AlignTextToFramePadding();
    const float f = ImGui::GetFontSize();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // The circle goes straight to the draw list and takes no layout space, so the Dummy below
    // reserves it. With a 16 pixel font the radius is 6.08 and the reserved width 2 * 6.08 + 4 =
    // 16.16.
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 0.38f * f, p.y + lift + 0.5f * f), 0.38f * f,
                                                pluginStateColour(row.state), 24);
    ImGui::Dummy(ImVec2(2 * 0.38f * f + 4, f));
    ImGui::SameLine();
    // The first non-empty of name, file name and path, so a package whose name is unknown still
    // gets a label.
    const std::string& label = !row.name.empty() ? row.name : !row.fileName.empty() ? row.fileName : row.path;
    const bool open = ImGui::TreeNode("plugin", "%s", label.c_str());
    noteLastItem("plugin-row:" + row.path);
    if (reveal || remove) {
        ImGui::SameLine();
        // The buttons' total width, used to align them right: with both and a spacing of 8 it is
        // 74 + 86 + 8 = 168. It must match the sizes given to the buttons below.
        float width = (reveal ? 74.0f : 0.0f) + (remove ? 86.0f : 0.0f);
        if (reveal && remove) width += ImGui::GetStyle().ItemSpacing.x;
        const float right = ImGui::GetWindowContentRegionMax().x - width;
        // In a narrow window or after a long label the cursor is already past that point; the
        // buttons then follow the label instead of being drawn over it.
        if (right > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(right);
        if (reveal) {
            if (ImGui::Button("Reveal", ImVec2(74, 0))) callbacks.openPath(row.path);
            noteLastItem("plugin-reveal:" + row.path);
            if (remove) ImGui::SameLine();
        }
        if (remove) {
            if (ImGui::Button("Remove", ImVec2(86, 0))) {
                const StoreOutcome result = removePlugin(row.pluginId);
                if (result.ok) {
                    // Only after a successful removal: a plugin that is still installed must stay
                    // held.
                    endHoldOnRemove(row.pluginId);
                    orvane::log::logInfo("Plugin: " + row.pluginId + " removed: " + result.message);
                }
                state.messageIsError = !result.ok;
                state.message = result.ok ? result.message : "Remove failed: " + result.message;
                if (result.restartRequired) state.restartNeeded = true;
            }
            noteLastItem("plugin-remove:" + row.path);
        }
    }
    if (open) {
        ImGui::Indent();
        ImGui::TextDisabled("State:");
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, pluginStateColour(row.state));
        ImGui::TextUnformatted(orvane::plugin::pluginStateWord(row.state));
        ImGui::PopStyleColor();
        labelledValue("Plugin ID:", row.pluginId);
        labelledValue("Version:", row.version);
        labelledValue("Publisher (unverified):", row.vendor);
        labelledValue("Controller type:", row.controllerType);
        labelledValue("Package revision:", row.sha256);
        labelledValue("Path:", row.path);
        if (!row.description.empty()) {
            ImGui::Spacing();
            ImGui::TextWrapped("%s", row.description.c_str());
        }
        if (callbacks.openPath && (row.readmePath || row.licensePath)) {
            ImGui::Spacing();
            if (row.readmePath) {
                if (ImGui::Button("README")) callbacks.openPath(*row.readmePath);
                noteLastItem("plugin-readme:" + row.path);
            }
            if (row.licensePath) {
                // Puts the two buttons on one line, but only if a README button was drawn for it
                // to follow.
                if (row.readmePath) ImGui::SameLine();
                if (ImGui::Button("License")) callbacks.openPath(*row.licensePath);
                noteLastItem("plugin-license:" + row.path);
            }
        }
        if (row.lastError) wrappedColoured(kWarningRed, "Error: " + *row.lastError);
        if (row.restartRequired) wrappedColoured(kAmber, "Restart required for this change to take effect.");
        // Settings are drawn only for a loaded plugin, and only when there is an id to ask for
        // them with.
        if (row.state == orvane::plugin::PluginState::Loaded && !row.pluginId.empty()) {
            drawPluginSettings(row.pluginId, state);
        }
        if (options.showRuntimeErrors && !row.events.empty()) {
            ImGui::Spacing();
            ImGui::TextDisabled("Runtime errors");
            for (const auto& event : row.events) ImGui::BulletText("%s", pluginEventLine(event).c_str());
        }
        ImGui::Unindent();
        ImGui::TreePop();
    }
    ImGui::PopID();
}

PluginPanelState& pluginsWindowPanelState() {
    static PluginPanelState state;
    return state;
}

void setPackageChooserForTesting(PackageChooser chooser) { chooserOverride() = std::move(chooser); }

void setFileDialogProgramForTesting(const std::string& program) {
    // An empty name restores the default program.
    dialogProgram() = program.empty() ? "zenity" : program;
}

bool endPluginTasks(GuiState& gui, std::chrono::milliseconds bound) {
    // Comes before the waits, since an open dialog would otherwise last until the user closes it
    // and could use up the whole bound. The pointer is null if no dialog was ever started.
    if (const auto& cancel = dialogCancel()) cancel->cancel();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = endPanelTasks(pluginsWindowPanelState(), deadline);
    // The call stands left of `&& ended` on purpose: the other way round, one overrun would skip
    // the tasks of every controller panel after it.
    for (auto& [key, state] : gui.controllerPanelStates) ended = endPanelTasks(state, deadline) && ended;
    return ended;
}

void showPluginsWindow(GuiState& gui) {
    // While the window is closed this function polls nothing, so a finished dialog or install
    // waits until the panel is drawn again.
    if (!gui.pluginsOpen) return;
    fitNextWindow("\xef\x81\x95  Plugins", ImVec2(720, 520));
    if (gui.pluginsFocusRequest) ImGui::SetNextWindowFocus();
    if (!ImGui::Begin("\xef\x81\x95  Plugins", &gui.pluginsOpen)) {  // U+F055
        // ImGui wants End after every Begin, also when Begin returns false for a collapsed window.
        ImGui::End();
        return;
    }
    PluginPanelCallbacks callbacks;
    callbacks.chooseFile = choosePluginPackage;
    // Only sets a flag, so the frame is drawn to its end before anything acts on the restart.
    callbacks.restart = [&gui] { gui.restartRequested = true; };
    callbacks.openPath = [](const std::string& path) {
        std::string error;
        openPathInShell(path, error);
    };
    drawPluginManagerPanel(pluginsWindowPanelState(), callbacks, PluginPanelOptions{}, gui.heldPlugins);
    // A hold that Remove ended takes its notes with it.
    for (const auto& id : holdsEndedByRemove()) {
        // Runs after the panel has returned, because the panel reads this same vector through a
        // reference while it draws.
        std::erase_if(gui.heldPlugins, [&](const auto& h) { return h.pluginId == id; });
    }
    // Without this, a hold that later arises for the same plugin would lose its note as well.
    holdsEndedByRemove().clear();
    ImGui::End();
}

}  // namespace orvane::gui

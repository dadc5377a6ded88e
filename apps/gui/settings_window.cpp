/*
 * Draws the Settings and Link Logs windows from GuiState and turns clicks into flags, stored
 * choices and an edited set of disabled families. Settings runs from the default host through the
 * buttons for other windows to a scrolling list of controller families, with a driver combo where
 * a family does not have exactly one registration. Family and driver changes go through
 * applyDiscoverySettings, while a new host sets applyPending. Widgets are noted by name right
 * after drawing, because the note refers to ImGui's last item.
 */
#include "apps/gui/settings_window.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <imgui.h>

#include "apps/gui/gui_state.hpp"
#include "apps/gui/imgui_compat.hpp"
#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugin_bridge.hpp"
#include "core/registry/controller_drivers.hpp"

namespace orvane::gui {

namespace {

const ImVec4 kRed(0.95f, 0.34f, 0.34f, 1.0f);
const ImVec4 kGreen(0.24f, 0.78f, 0.35f, 1.0f);

// Applies to the item drawn last, so it has to follow its widget before anything else is drawn.
void tooltipIfAny(const std::string& text) {
    if (!text.empty()) compat::setItemTooltip(text.c_str());
}

void drawHostChoice(GuiState& gui) {
    drawSectionHeading(gui.window, "Virtual Controller");
    ImGui::AlignTextToFramePadding();
    ImGui::TextDisabled("Default");
    ImGui::SameLine();
    if (gui.hosts.empty()) {
        ImGui::TextColored(kRed, "None registered");
        return;
    }
    const auto* current = gui.findHostById(gui.options.virtualControllerId);
    // A configured host that is not registered is shown by its id, so the user still sees what is
    // set.
    const std::string preview = current != nullptr ? current->displayName : gui.options.virtualControllerId;
    ImGui::BeginDisabled(gui.anyTaskRunning() || gui.rescanPending);
    ImGui::SetNextItemWidth(260);
    const bool hostListOpen = ImGui::BeginCombo("##settings-virtual-controller-host", preview.c_str());
    // Once BeginCombo returns true, drawing goes on inside the popup, so the combo's own rectangle
    // is noted only while the list is closed.
    if (!hostListOpen) noteLastItem("default-host");
    if (hostListOpen) {
        for (const auto& host : gui.hosts) {
            const bool selected = host.id == gui.options.virtualControllerId;
            if (ImGui::Selectable(host.displayName.c_str(), selected)) {
                gui.options.virtualControllerId = host.id;
                saveDefaultHost(host.id);
                gui.applyPending = true;
            }
            noteLastItem("default-host:" + host.id);
            tooltipIfAny(host.description);
            if (selected) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    // `current` was looked up before the combo, so in the frame of a new choice this still
    // describes the previous host.
    if (current != nullptr && !current->description.empty()) ImGui::TextWrapped("%s", current->description.c_str());
}

void drawWindowButtons(GuiState& gui) {
    ImGui::Spacing();
    drawSectionHeading(gui.window, "Windows");
    if (ImGui::Button("Logs", ImVec2(120, 0))) gui.logsOpen = true;
    ImGui::SameLine();
    if (ImGui::Button("\xef\x81\x95  Plugins", ImVec2(140, 0))) {  // U+F055
        gui.pluginsOpen = true;
        // Setting pluginsOpen again changes nothing for a window that is already open, so the
        // click also leaves a focus request.
        gui.pluginsFocusRequest = true;
    }
    ImGui::SameLine();
    if (ImGui::Button("AVB Setup", ImVec2(140, 0))) gui.avbSetupOpen = true;
    ImGui::Separator();
    ImGui::Spacing();
}

using Registrations = std::vector<const orvane::core::ControllerTypeInfo*>;

void drawDriverChoice(GuiState& gui, const std::string& family, const Registrations& regs,
                      const orvane::core::ControllerDriverChoices& choices, bool busy) {
    ImGui::SameLine();
    ImGui::TextUnformatted(family.c_str());
    ImGui::SameLine(180);
    // The stored choice wins if its type is still registered. Otherwise the first registration
    // marked as default is shown, and without one the combo asks for a choice. A stored id whose
    // plugin is gone thus falls back to the built-in driver on screen, without changing what is
    // stored.
    const orvane::core::ControllerTypeInfo* current = nullptr;
    if (const auto it = choices.find(family); it != choices.end()) {
        for (const auto* r : regs) {
            if (r->typeId == it->second) current = r;
        }
    }
    if (current == nullptr) {
        for (const auto* r : regs) {
            if (r->isDefault) {
                current = r;
                break;
            }
        }
    }
    ImGui::BeginDisabled(busy);
    ImGui::SetNextItemWidth(-1);
    // Every family uses the id "##driver"; they stay apart only because the caller has pushed the
    // family name on the ID stack.
    const bool driverListOpen = ImGui::BeginCombo("##driver", current != nullptr ? current->displayName.c_str()
                                                                                 : "Choose a driver");
    if (!driverListOpen) noteLastItem("driver:" + family);
    if (driverListOpen) {
        for (const auto* r : regs) {
            const std::string label = r->displayName + (r->isDefault ? " (built-in)" : " (plugin)");
            const bool selected = r == current;
            if (ImGui::Selectable(label.c_str(), selected)) {
                std::string error;
                // Stored first: the option in memory and the discovery settings change only after
                // the store succeeds, so a failure leaves both as they were.
                if (storeControllerDriver(family, r->typeId, error)) {
                    gui.options.controllerDrivers[family] = r->typeId;
                    applyDiscoverySettings(gui);
                }
            }
            noteLastItem("driver:" + family + ":" + r->typeId);
            tooltipIfAny(r->description);
            if (selected) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
}

void drawFamilies(GuiState& gui) {
    drawSectionHeading(gui.window, "Controller Discovery");
    // Locks only the driver combos; the checkboxes and "Enable All" react while a task runs too.
    const bool busy = gui.anyTaskRunning() || gui.rescanPending;
    if (!gui.editedDisabledTypes.empty()) {
        if (ImGui::Button("\xef\x80\x8c  Enable All", ImVec2(150, 0))) {  // U+F00C
            gui.editedDisabledTypes.clear();
            applyDiscoverySettings(gui);
        }
        noteLastItem("enable-all");
    }
    ImGui::Spacing();
    // A size of zero takes the space left in the window, so this list has to come last. EndChild
    // is due whatever the call returns.
    compat::beginBorderedChild("ControllerDiscoverySettings", ImVec2(0, 0), ImGuiWindowFlags_AlwaysVerticalScrollbar);
    if (gui.controllerTypes.empty()) ImGui::TextDisabled("No controller managers registered.");

    // Groups registrations by family, in name order so that rows do not jump between frames;
    // entries without a family are left out. The pointers lead into gui.controllerTypes, which
    // must not change before the loop ends, not even through applyDiscoverySettings.
    std::map<std::string, Registrations> families;
    for (const auto& info : gui.controllerTypes) {
        if (!info.controllerType.empty()) families[info.controllerType].push_back(&info);
    }
    const auto choices = orvane::core::currentControllerDrivers();
    for (const auto& [family, regs] : families) {
        ImGui::PushID(family.c_str());
        // The set holds the disabled families, so the checkbox is its inverse and a family seen
        // for the first time starts enabled.
        bool enabled = gui.editedDisabledTypes.count(family) == 0;
        const bool changed = ImGui::Checkbox("##enabled", &enabled);
        noteLastItem("family:" + family);
        if (changed) {
            if (enabled) {
                gui.editedDisabledTypes.erase(family);
            } else {
                gui.editedDisabledTypes.insert(family);
            }
            applyDiscoverySettings(gui);
        }
        // With one registration there is nothing to choose, so its name stands in place of a
        // combo: name "Alpha Manager" in family "Alpha" reads "Alpha Manager (Alpha)", and an
        // empty name reads "Alpha" alone.
        if (regs.size() == 1) {
            const auto* r = regs.front();
            const std::string label = r->displayName.empty() ? family : r->displayName;
            ImGui::SameLine();
            ImGui::TextUnformatted(label.c_str());
            tooltipIfAny(r->description);
            if (label != family) {
                ImGui::SameLine();
                ImGui::TextDisabled("(%s)", family.c_str());
            }
        } else {
            drawDriverChoice(gui, family, regs, choices, busy);
        }
        ImGui::PopID();
    }
    drawPluginControllerSettings(gui);
    ImGui::EndChild();
}

}  // namespace

void drawSectionHeading(AppWindow& window, const std::string& title) {
    // Without a heading font the title uses the current one; the pop tests the same condition, so
    // the font stack stays balanced.
    if (window.headingFont != nullptr) ImGui::PushFont(window.headingFont);
    ImGui::TextUnformatted(title.c_str());
    if (window.headingFont != nullptr) ImGui::PopFont();
}

// Does not test settingsOpen itself; the window's close button clears it. End is called even when
// Begin returns false, as ImGui requires.
void drawSettingsWindow(GuiState& gui) {
    fitNextWindow("\xef\x80\x93  Settings", ImVec2(620, 500));
    if (ImGui::Begin("\xef\x80\x93  Settings", &gui.settingsOpen, ImGuiWindowFlags_NoCollapse)) {
        drawHostChoice(gui);
        drawWindowButtons(gui);
        drawFamilies(gui);
    }
    ImGui::End();
}

void drawStateFileNotices() {
    const auto notices = stateFileNotices();
    const auto saved = stateFileSavedNotices();
    if (notices.empty() && saved.empty()) return;
    const ImVec2 first = ImGui::GetCursorScreenPos();
    ImGui::PushStyleColor(ImGuiCol_Text, kRed);
    for (const auto& notice : notices) ImGui::TextWrapped("%s", notice.c_str());
    ImGui::PopStyleColor();
    ImGui::PushStyleColor(ImGuiCol_Text, kGreen);
    for (const auto& notice : saved) ImGui::TextWrapped("%s", notice.c_str());
    ImGui::PopStyleColor();
    // The rectangle runs from the start of the first line to the lower right corner of the last.
    // The early return above ensures that a line was drawn, so the last item is one of these
    // notices.
    noteItem("state-file-notices", first, ImGui::GetItemRectMax());
}

void drawLinkLogsWindow(GuiState& gui) {
    fitNextWindow("Link Logs", ImVec2(900, 420));
    if (ImGui::Begin("Link Logs", &gui.logsOpen, ImGuiWindowFlags_NoCollapse)) {
        ImGui::TextDisabled("Recent runtime messages. This window stays open while you keep working.");
        // Said here too: a scan clears the recent messages, not these.
        drawStateFileNotices();
        ImGui::Separator();
        compat::beginBorderedChild("LogsWindowContent", ImVec2(0, 0));
        // Read before the lines are drawn: a user at the end follows new lines, while one who has
        // scrolled up keeps the place.
        const bool atBottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
        const auto& lines = gui.snapshot.logLines;
        if (lines.empty()) {
            ImGui::TextDisabled("No logs yet.");
        } else {
            // Long lines wrap at the window's edge rather than run out of sight.
            ImGui::PushTextWrapPos(0.0f);
            const ImVec2 first = ImGui::GetCursorScreenPos();
            float right = first.x;
            for (const auto& line : lines) {
                // Matched by text, so every repeat of the last error turns red. The check for an
                // empty error keeps blank lines from matching when there is none.
                const bool error = !gui.snapshot.lastError.empty() && line == gui.snapshot.lastError;
                if (error) ImGui::PushStyleColor(ImGuiCol_Text, kRed);
                ImGui::TextUnformatted(line.c_str());
                if (error) ImGui::PopStyleColor();
                // Lines differ in width, so the widest one gives the right edge of the noted
                // rectangle.
                right = std::max(right, ImGui::GetItemRectMax().x);
            }
            ImGui::PopTextWrapPos();
            noteItem("log-lines", first, ImVec2(right, ImGui::GetItemRectMax().y));
            if (atBottom) ImGui::SetScrollHereY(1.0f);
        }
        ImGui::EndChild();
    }
    ImGui::End();
}

}  // namespace orvane::gui

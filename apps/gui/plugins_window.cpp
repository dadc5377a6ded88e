#include "apps/gui/plugins_window.hpp"

#include <array>
#include <cstring>

#include <imgui.h>

#include "apps/gui/desktop_actions.hpp"
#include "apps/gui/gui_state.hpp"
#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugin_bridge.hpp"

namespace orvane::gui {

namespace {

const ImU32 kWarningRed = IM_COL32(230, 110, 110, 255);
const ImU32 kAmber = IM_COL32(230, 180, 70, 255);

void wrappedColoured(ImU32 colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

void install(PluginPanelState& state, const std::string& path) {
    const StoreOutcome result = installPluginFromPath(path);
    state.messageIsError = !result.ok;
    state.message = result.message;
    if (result.restartRequired) state.restartNeeded = true;
}

// Where no dialog program runs, the window offers a path field instead.
struct PathField {
    bool shown = false;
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

std::optional<std::string> choosePluginPackage() {
    if (chooserOverride()) return chooserOverride()();
    const FileChoice choice = openFileDialog("Choose a Orvane plugin to install", {pluginPackagePattern()});
    if (choice.outcome == FileChoice::Outcome::Unavailable) pathField().shown = true;
    if (choice.outcome != FileChoice::Outcome::Chosen || choice.path.empty()) return std::nullopt;
    return choice.path;
}

void drawPathField(PluginPanelState& state) {
    auto& field = pathField();
    if (!field.shown) return;
    ImGui::TextDisabled("No file dialog is available: type the package's path.");
    ImGui::SetNextItemWidth(-100);
    ImGui::InputText("##package-path", field.text.data(), field.text.size());
    noteLastItem("plugins-path-field");
    ImGui::SameLine();
    if (ImGui::Button("Install", ImVec2(90, 0))) {
        const std::string path(field.text.data(), ::strnlen(field.text.data(), field.text.size()));
        if (!path.empty()) install(state, path);
    }
    noteLastItem("plugins-path-install");
}

}  // namespace

void drawPluginManagerPanel(PluginPanelState& state, const PluginPanelCallbacks& callbacks,
                            const PluginPanelOptions& options) {
    ImGui::TextDisabled("User plugin directory:");
    ImGui::SameLine();
    ImGui::TextWrapped("%s", userPluginDirectoryText().c_str());
    wrappedColoured(kWarningRed,
                    "Plugins are unsigned native code with the same access as Orvane. Publisher names are "
                    "unverified; only install packages you trust.");
    ImGui::TextDisabled("Packages are loaded at startup. Install/remove/driver changes may require a restart.");
    if (state.restartNeeded) {
        if (options.allowRestart && callbacks.restart) {
            if (ImGui::Button("Restart now", ImVec2(130, 0))) callbacks.restart();
            noteLastItem("plugins-restart");
            ImGui::SameLine();
        }
        wrappedColoured(kAmber, "Restart the app for plugin changes to take effect.");
    }
    ImGui::Separator();
    if (options.allowInstall && callbacks.chooseFile) {
        const bool pressed = ImGui::Button("Install new plugin...", ImVec2(190, 0));
        noteLastItem("plugins-install");
        if (pressed) {
            if (const auto path = callbacks.chooseFile(); path && !path->empty()) install(state, *path);
        }
        drawPathField(state);
    }
    if (!state.message.empty()) wrappedColoured(state.messageIsError ? kWarningRed : kAmber, state.message);
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::TextDisabled("User plugins");
    ImGui::TextDisabled("No user-installed plugins found.");
}

PluginPanelState& pluginsWindowPanelState() {
    static PluginPanelState state;
    return state;
}

void setPackageChooserForTesting(PackageChooser chooser) { chooserOverride() = std::move(chooser); }

void showPluginsWindow(GuiState& gui) {
    if (!gui.pluginsOpen) return;
    ImGui::SetNextWindowSize(ImVec2(720, 520), ImGuiCond_FirstUseEver);
    if (gui.pluginsFocusRequest) ImGui::SetNextWindowFocus();
    if (!ImGui::Begin("\xef\x81\x95  Plugins", &gui.pluginsOpen)) {  // U+F055
        ImGui::End();
        return;
    }
    PluginPanelCallbacks callbacks;
    callbacks.chooseFile = choosePluginPackage;
    callbacks.restart = [&gui] { gui.restartRequested = true; };
    callbacks.openPath = [](const std::string& path) {
        std::string error;
        openPathInShell(path, error);
    };
    drawPluginManagerPanel(pluginsWindowPanelState(), callbacks, PluginPanelOptions{});
    ImGui::End();
}

}  // namespace orvane::gui

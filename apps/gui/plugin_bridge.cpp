/*
 * Passes the GUI's plugin requests to the plugin system and turns the results into the GUI's own
 * outcome structs. Settings are listed and sent through replaceable functions: while an override
 * is set, the call goes to it and does not reach the plugin system. A change whose result comes
 * back with `running` set is asked about again through takeLateSettingOutcome. The controller
 * section is drawn from the current snapshot, and its per-controller panel state lives in GuiState
 * from one frame to the next.
 */
#include "apps/gui/plugin_bridge.hpp"

#include <imgui.h>

#include "apps/gui/gui_state.hpp"
#include "apps/gui/item_rects.hpp"
#include "apps/gui/setting_editor.hpp"
#include "apps/gui/settings_window.hpp"
#include "plugin/live_settings.hpp"
#include "plugin/package_inspection.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"

namespace orvane::gui {

namespace {

// Returned by reference so that the setter can assign through it. An empty std::function tests as
// false, which is how the callers know that no override is set.
SettingSender& senderOverride() {
    static SettingSender sender;
    return sender;
}

ControllerSettingsLister& listerOverride() {
    static ControllerSettingsLister lister;
    return lister;
}

PluginSettingsLister& pluginListerOverride() {
    static PluginSettingsLister lister;
    return lister;
}

}  // namespace

bool storeControllerDriver(const std::string& family, const std::string& typeId, std::string& error) {
    return orvane::plugin::setControllerDriver(family, typeId, &error);
}

void drawPluginControllerSettings(GuiState& gui) {
    bool headingShown = false;
    for (const auto& row : gui.snapshot.controllers) {
        const auto views = listControllerSettingViews(row.typeId, row.id);
        if (views.empty()) continue;
        // The heading waits for the first controller that has settings, so no heading stands over
        // an empty section.
        if (!headingShown) {
            ImGui::Separator();
            ImGui::Spacing();
            drawSectionHeading(gui.window, "Plugin Controller Settings");
            headingShown = true;
        }
        // Serves as both the ImGui ID and the index of the kept panel state. The newline keeps the
        // two parts apart: "ab" with "c" and "a" with "bc" would otherwise share one key.
        const std::string key = row.typeId + "\n" + row.id;
        // Every tree node here has the same ImGui label, "controller", so this pushed ID is what
        // keeps their open states apart.
        ImGui::PushID(key.c_str());
        const std::string label = row.name + " (" + row.controllerType + ")";
        const bool open = ImGui::TreeNodeEx("controller", ImGuiTreeNodeFlags_SpanAvailWidth, "%s", label.c_str());
        // Must come before the body is drawn, since the body's widgets would then be the last
        // item.
        noteLastItem("controller-settings:" + row.id);
        if (open) {
            auto& state = gui.controllerPanelStates[key];
            drawControllerSettingsSection(row.typeId, row.id, state);
            if (!state.message.empty()) {
                ImGui::TextColored(state.messageIsError ? ImVec4(1.0f, 0.35f, 0.35f, 1.0f)
                                                        : ImVec4(0.35f, 0.80f, 0.45f, 1.0f),
                                   "%s", state.message.c_str());
            }
            // TreePop belongs to an open node only, while PopID matches the PushID of every row
            // drawn.
            ImGui::TreePop();
        }
        ImGui::PopID();
    }
}

StoreOutcome installPluginFromPath(const std::string& packagePath) {
    const auto r = orvane::plugin::installPluginPackage(packagePath);
    return {r.ok, r.message, r.restartRequired};
}

StoreOutcome removePlugin(const std::string& pluginId) {
    const auto r = orvane::plugin::deactivatePluginPackage(pluginId);
    return {r.ok, r.message, r.restartRequired};
}

std::vector<orvane::plugin::PluginListEntry> listPluginRows() { return orvane::plugin::listPlugins(); }

std::vector<orvane::plugin::SettingView> listPluginSettingViews(const std::string& pluginId) {
    if (pluginListerOverride()) return pluginListerOverride()(pluginId);
    return orvane::plugin::listPluginSettings(pluginId);
}

void setPluginSettingsListerForTesting(PluginSettingsLister lister) { pluginListerOverride() = std::move(lister); }

std::vector<orvane::plugin::SettingView> listControllerSettingViews(const std::string& registrationId,
                                                                    const std::string& controllerId) {
    if (listerOverride()) return listerOverride()(registrationId, controllerId);
    // A plugin family's registration id is its plugin id; built-in families have no settings.
    return orvane::plugin::listControllerSettings(registrationId, controllerId);
}

void setControllerSettingsListerForTesting(ControllerSettingsLister lister) { listerOverride() = std::move(lister); }

SettingOutcome sendSettingValue(const std::string& pluginId, const std::string& controllerId, const std::string& key,
                                const std::string& value) {
    if (senderOverride()) return senderOverride()(pluginId, controllerId, key, value);
    const auto r = controllerId.empty() ? orvane::plugin::setPluginSetting(pluginId, key, value)
                                        : orvane::plugin::setControllerSetting(pluginId, controllerId, key, value);
    return {r.ok, r.message, r.running};
}

std::optional<SettingOutcome> takeLateSettingOutcome(const std::string& pluginId, const std::string& controllerId,
                                                     const std::string& key) {
    // An override's changes never reached the plugin system, so there is no late result to ask it
    // for.
    if (senderOverride()) return std::nullopt;
    const auto r = orvane::plugin::takeLateSettingResult(pluginId, controllerId, key);
    if (!r) return std::nullopt;
    // A late result is final, so `running` is false and the caller has nothing more to wait for.
    return SettingOutcome{r->ok, r->message, false};
}

void setSettingSenderForTesting(SettingSender sender) { senderOverride() = std::move(sender); }

std::string userPluginDirectoryText() { return orvane::plugin::userPluginDirectory(); }

// The extension is expected without its dot: "zip" would give "*.zip".
std::string pluginPackagePattern() { return "*." + orvane::plugin::pluginPackageExtension(); }

}  // namespace orvane::gui

#pragma once
// The setting editor: typed plugin and controller settings as widgets over
// text drafts, kept beside the value last seen (the baseline) so that an
// outside change replaces an untouched draft and an edited one survives until
// it is applied. Values cross every boundary as text.
//
// Threads: main thread only; an apply calls into the plugin system, which
// takes its own locks while the frame waits.

#include <string>
#include <unordered_map>
#include <vector>

#include "plugin/setting_definitions.hpp"

namespace orvane::gui {

// One editing context of the plugin panel and the setting editor.
struct PluginPanelState {
    std::string message;
    bool messageIsError = false;
    bool restartNeeded = false;
    std::unordered_map<std::string, std::string> drafts;
    std::unordered_map<std::string, std::string> baselines;
};

using SettingViews = std::vector<orvane::plugin::SettingView>;

// id, line feed, controller id (empty for plugin settings), line feed, key.
std::string makeSettingKey(const std::string& id, const std::string& controllerId, const std::string& key);

// 17 significant digits in the classic locale, so every double reads back exactly.
std::string formatSettingDouble(double value);

// The draft of a setting after taking in the view's current value.
std::string syncSettingDraft(const orvane::plugin::SettingView& view, const std::string& key, PluginPanelState& state);

void drawSettingWidget(const orvane::plugin::SettingView& view, const std::string& pluginId,
                       const std::string& controllerId, PluginPanelState& state);
bool hasPendingSettingChanges(const SettingViews& views, const std::string& pluginId, const std::string& controllerId,
                              PluginPanelState& state);
void applySettingDrafts(const SettingViews& views, const std::string& pluginId, const std::string& controllerId,
                        PluginPanelState& state);
void drawSettingsEditor(const SettingViews& views, const std::string& pluginId, const std::string& controllerId,
                        PluginPanelState& state);
void drawControllerSettingsSection(const std::string& registrationId, const std::string& controllerId,
                                   PluginPanelState& state);

}  // namespace orvane::gui

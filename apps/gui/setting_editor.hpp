#pragma once
// The setting editor: typed plugin and controller settings as widgets over
// text drafts, kept beside the value last seen (the baseline) so that an
// outside change replaces an untouched draft and an edited one survives until
// it is applied. Values cross every boundary as text.
//
// Threads: main thread only. An apply runs as a background task (a plugin's
// setter may take long or never return); the editor shows "applying…" and
// takes the outcome in a later frame.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/gui/background_task.hpp"
#include "apps/gui/desktop_actions.hpp"
#include "apps/gui/plugin_bridge.hpp"
#include "plugin/setting_definitions.hpp"

namespace orvane::gui {

// A change whose setter was still running when its apply ended: its outcome
// replaces the panel's message once the setter returns.
struct LateSetting {
    std::string pluginId;
    std::string controllerId;
    std::string key;
    std::string label;
};

// One editing context of the plugin panel and the setting editor.
// What an apply task brings back: the drafts it applied (key and value),
// and the refusal that stopped it.
struct SettingApplyOutcome {
    std::vector<std::pair<std::string, std::string>> applied;
    std::optional<std::string> refusal;  // "<label>: <reason>"
    std::optional<std::string> later;    // "<label>: <message>" of a value the controller gets later
    std::optional<LateSetting> running;  // the change whose setter is still running
};

struct PluginPanelState {
    std::string message;
    bool messageIsError = false;
    bool restartNeeded = false;
    std::unordered_map<std::string, std::string> drafts;
    std::unordered_map<std::string, std::string> baselines;
    // Work in progress off the frame loop (at most one of each).
    std::shared_ptr<BackgroundTask<SettingApplyOutcome>> applying;
    std::string applyingScope;  // plugin id, line feed, controller id
    std::optional<LateSetting> waitingLate;
    std::shared_ptr<BackgroundTask<StoreOutcome>> installing;
    std::string installingName;
    std::chrono::steady_clock::time_point installStarted;
    std::shared_ptr<BackgroundTask<FileChoice>> choosing;
    std::vector<orvane::plugin::PluginListEntry> lastRows;  // the rows drawn last
    std::vector<std::string> lastHeldNotes;                 // the held plugins' notes drawn last
    std::string lastStoreNotice;                            // the store's notice drawn last (empty: none)
};

// Takes a finished apply's outcome into the state; true while one still runs.
bool pollSettingApply(PluginPanelState& state);
// Waits (bounded) for a running apply and takes its outcome; for callers that
// must have it now (tests, a closing window).
bool finishSettingApply(PluginPanelState& state, std::chrono::milliseconds timeout = std::chrono::seconds(10));

using SettingViews = std::vector<orvane::plugin::SettingView>;

// id, line feed, controller id (empty for plugin settings), line feed, key.
std::string makeSettingKey(const std::string& id, const std::string& controllerId, const std::string& key);

// The shortest text that reads back as the same double, in the classic locale.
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

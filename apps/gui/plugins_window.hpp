#pragma once
// The Plugins window and its plugin manager panel: the user plugin folder,
// the safety notice, installing and removing packages, one row per plugin
// with its state, documents, errors and settings, and the restart notice.
// The panel reaches the desktop only through the callbacks it is given, so
// tests inject them.
//
// Threads: main thread only. The file dialog and installing run as
// background tasks (frames go on meanwhile); removing runs in the frame.

#include <chrono>
#include <functional>

#include <imgui.h>
#include <optional>
#include <string>
#include <vector>

#include "apps/gui/setting_editor.hpp"
#include "plugin/containment/plugin_hold.hpp"
#include "plugin/plugin_list.hpp"

namespace orvane::gui {

struct GuiState;

// Any callback may be absent; its feature is then not shown.
struct PluginPanelCallbacks {
    std::function<std::optional<std::string>()> chooseFile;
    std::function<void()> restart;
    std::function<void(const std::string&)> openPath;
};

struct PluginPanelOptions {
    bool allowInstall = true;
    bool allowRemove = true;
    bool allowRestart = true;
    bool allowReveal = true;
    bool showRuntimeErrors = true;
};

// `held`: the plugins held after a crash inside one of their calls, each
// shown with its note (what happened and how to get it back).
void drawPluginManagerPanel(PluginPanelState& state, const PluginPanelCallbacks& callbacks,
                            const PluginPanelOptions& options,
                            const std::vector<orvane::plugin::HeldPlugin>& held = {});
void drawPluginRow(const orvane::plugin::PluginListEntry& row, PluginPanelState& state,
                   const PluginPanelCallbacks& callbacks, const PluginPanelOptions& options);

// A row's state colour: green loaded, red for each failure, amber while a
// restart is needed, grey otherwise.
ImU32 pluginStateColour(orvane::plugin::PluginState state);
// One runtime event as the row lists it: local "HH:MM:SS", two spaces, code, ": ", message.
std::string pluginEventLine(const orvane::plugin::PluginEvent& event);

// The Plugins window's context, kept for the whole run.
PluginPanelState& pluginsWindowPanelState();

// The window's package chooser; tests replace it (an empty function restores
// the zenity dialog).
using PackageChooser = std::function<std::optional<std::string>()>;
void setPackageChooserForTesting(PackageChooser chooser);
// The dialog program the default chooser runs (empty: zenity).
void setFileDialogProgramForTesting(const std::string& program);

// At exit, before the link and the plugins are stopped: ends the open file
// dialog's process and waits until `bound` has passed for the Plugins
// window's and the Settings window's tasks (dialog, install, setting apply).
// False when one still runs: the caller must then not let the program's
// static objects be destroyed under it.
bool endPluginTasks(GuiState& gui, std::chrono::milliseconds bound);

// Called in every frame; draws while gui.pluginsOpen is set. "Restart now"
// sets gui.restartRequested; the frame loop does the rest.
void showPluginsWindow(GuiState& gui);

}  // namespace orvane::gui

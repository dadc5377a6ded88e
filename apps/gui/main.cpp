// The GUI program orvane-link.
#include <string>

#include "apps/gui/exit_deadline.hpp"
#include "apps/gui/gui_application.hpp"
#include "core/log.hpp"
#include "platform/process_spawn.hpp"
#include "platform/stop_signals.hpp"
#include "plugin/containment/plugin_end_hooks.hpp"

int main() {
    // A stop that no terminal asked for is named by its sender.
    orvane::platform::reportStopSignalSenders(
        [](const char* text) { orvane::log::logInfo(std::string("Stop requested: ") + text); });
    orvane::gui::takeExitSignals();  // first: every thread started later keeps the stop signals blocked
    orvane::plugin::installPluginCrashHooks();
    // What the program starts (the check helper, Restart now, the file dialog)
    // starts as the program did, not with what a plugin set.
    orvane::platform::startChildrenAsThisProgramStarted();
    orvane::platform::ignoreBrokenPipes();
    return orvane::gui::runGuiApplication();
}

// The GUI program orvane-link.
#include "apps/gui/exit_deadline.hpp"
#include "apps/gui/gui_application.hpp"
#include "platform/stop_signals.hpp"
#include "plugin/containment/plugin_end_hooks.hpp"

int main() {
    orvane::gui::takeExitSignals();  // first: every thread started later keeps the stop signals blocked
    orvane::plugin::installPluginCrashHooks();
    orvane::platform::ignoreBrokenPipes();
    return orvane::gui::runGuiApplication();
}

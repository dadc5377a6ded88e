// The GUI program orvane-link.
#include "apps/gui/gui_application.hpp"
#include "plugin/containment/plugin_call_marker.hpp"

int main() {
    orvane::plugin::installPluginCrashHooks();
    return orvane::gui::runGuiApplication();
}

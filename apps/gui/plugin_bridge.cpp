#include "apps/gui/plugin_bridge.hpp"

namespace orvane::gui {

bool storeControllerDriver(const std::string&, const std::string&, std::string& error) {
    error = "the plugin store is not available";
    return false;
}

void drawPluginControllerSettings(GuiState&) {}

}  // namespace orvane::gui

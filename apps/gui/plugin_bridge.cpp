#include "apps/gui/plugin_bridge.hpp"

#include "platform/folders.hpp"

namespace orvane::gui {

bool storeControllerDriver(const std::string&, const std::string&, std::string& error) {
    error = "the plugin store is not available";
    return false;
}

void drawPluginControllerSettings(GuiState&) {}

StoreOutcome installPluginFromPath(const std::string&) {
    return {false, "The plugin store is not available in this build.", false};
}

std::string userPluginDirectoryText() {
    return orvane::platform::pluginDirectoryPath(orvane::platform::processEnvironment()).string();
}

std::string pluginPackagePattern() { return "*.orvaneplugin"; }

}  // namespace orvane::gui

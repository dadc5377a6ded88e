#include "apps/gui/avb_setup_window.hpp"

#include "drivers/avb/avb_settings.hpp"

namespace orvane::gui {

bool showAvbSetupWindow(bool& open, AvbSetupState&, bool, bool) {
    open = false;
    return false;
}

void loadAvbSetup(AvbSetupState& state) { orvane::avb::loadAvbSettings(orvane::avb::avbSettingsPath(), state.errorText); }

}  // namespace orvane::gui

#include "apps/gui/avb_setup_window.hpp"

namespace orvane::gui {

bool showAvbSetupWindow(bool& open, AvbSetupState&, bool, bool) {
    open = false;
    return false;
}

void loadAvbSetup(AvbSetupState&) {}

}  // namespace orvane::gui

#include "apps/gui/gui_application.hpp"

namespace orvane::gui {

int runGuiApplication() { return 1; }

}  // namespace orvane::gui

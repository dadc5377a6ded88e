#include "apps/gui/plugins_window.hpp"

namespace orvane::gui {

void showPluginsWindow(bool& open, bool) { open = false; }

}  // namespace orvane::gui

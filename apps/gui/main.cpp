// The GUI program orvane-link.
#include "apps/gui/gui_application.hpp"

int main() { return orvane::gui::runGuiApplication(); }

#include "apps/console/console_platform.hpp"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "drivers/avb/avb_settings.hpp"

namespace orvane_link::console {

void installStopSignalHandlers(void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // One shot: the handler is reset to the default on delivery, so a second
    // Ctrl+C during a slow stop ends the program. Blocking calls that the
    // signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void loadAvbSettingsForConsole() {
    // A missing file is no error; an unreadable one is reported and the
    // program goes on without AVB selections.
    std::string error;
    if (!orvane::avb::loadAvbSettings(orvane::avb::avbSettingsPath(), error)) std::cerr << error << std::endl;
}

}  // namespace orvane_link::console

#include "apps/console/console_platform.hpp"

#include <csignal>
#include <cstring>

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

void loadAvbSettingsForConsole() {}

}  // namespace orvane_link::console

#include "apps/console/console_platform.hpp"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "drivers/avb/audio_host.hpp"
#include "drivers/avb/avb_runtime.hpp"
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

void loadAvbSettingsForConsole() { loadAvbSettingsForConsole(orvane::avb::avbSettingsPath(), std::cerr); }

void loadAvbSettingsForConsole(const std::filesystem::path& path, std::ostream& err) {
    // A missing file is no error; an unreadable one is reported and the
    // program goes on without AVB selections.
    std::string error;
    if (!orvane::avb::loadAvbSettings(path, error)) {
        err << error << std::endl;
        return;
    }
    // Without an audio back end the selections can never give a bank: say so
    // once rather than leave the user looking for a missing controller.
    const std::size_t selected = orvane::avb::selectedInterfaces().size();
    if (selected == 0) return;
    const auto host = orvane::avb::detail::audioHostFactoryStorage()();
    if (host != nullptr && dynamic_cast<orvane::avb::detail::NullAudioHost*>(host.get()) == nullptr) return;
    err << "AVB settings select " << selected
        << " audio interface(s), but this build has no audio back end: no AVB controller will be found." << std::endl;
}

}  // namespace orvane_link::console

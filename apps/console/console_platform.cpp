#include "apps/console/console_platform.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "drivers/avb/audio_host.hpp"
#include "drivers/avb/avb_runtime.hpp"
#include "drivers/avb/avb_settings.hpp"

namespace orvane_link::console {

namespace {

// A hangup is a stop request like the others (the terminal was closed),
// unless whoever started the program chose to ignore it (nohup).
bool hangupIgnored() {
    struct sigaction now;
    std::memset(&now, 0, sizeof(now));
    return sigaction(SIGHUP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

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
    if (!hangupIgnored()) sigaction(SIGHUP, &action, nullptr);

    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool watchStopSignals(std::atomic<bool>& stopFlag) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (!hangupIgnored()) sigaddset(&stops, SIGHUP);
    sigset_t before;
    if (pthread_sigmask(SIG_BLOCK, &stops, &before) != 0) return false;
    try {
        std::thread([stops, &stopFlag] {
            for (bool first = true;; first = false) {
                int signal = 0;
                if (sigwait(&stops, &signal) != 0) continue;
                if (!first) std::_Exit(128 + signal);
                stopFlag.store(true);
            }
        }).detach();
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return false;
    }
    return true;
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

#include "apps/console/console_platform.hpp"

#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "drivers/avb/audio_host.hpp"
#include "drivers/avb/avb_runtime.hpp"
#include "drivers/avb/avb_settings.hpp"
#include "platform/stop_signals.hpp"

namespace orvane_link::console {

namespace {

std::atomic<std::atomic<bool>*> gStopFlag{nullptr};
std::atomic<bool> gStopTaken{false};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

// On the signal thread, or as a handler when there is none: async-signal-safe.
void takeStopSignal(int signal) {
    if (gStopTaken.exchange(true)) std::_Exit(128 + signal);
    if (auto* flag = gStopFlag.load()) flag->store(true);
}

}  // namespace

bool watchStopSignals(std::atomic<bool>& stopFlag) {
    gStopFlag.store(&stopFlag);
    return orvane::platform::watchStopSignals(&takeStopSignal);
}

void loadAvbSettingsForConsole() { loadAvbSettingsForConsole(orvane::avb::avbSettingsPath(), std::cerr); }

void loadAvbSettingsForConsole(const std::filesystem::path& path, std::ostream& err) {
    // A missing file is no error; an unreadable one is reported and the
    // program goes on without AVB selections.
    std::string error;
    if (!orvane::avb::loadAvbSettings(path, error)) {
        err << error << '\n' << std::flush;
        return;
    }
    // Without an audio back end the selections can never give a bank: say so
    // once rather than leave the user looking for a missing controller.
    const std::size_t selected = orvane::avb::selectedInterfaces().size();
    if (selected == 0) return;
    const auto host = orvane::avb::detail::audioHostFactoryStorage()();
    if (host != nullptr && dynamic_cast<orvane::avb::detail::NullAudioHost*>(host.get()) == nullptr) return;
    err << "AVB settings select " << selected
        << " audio interface(s), but this build has no audio back end: no AVB controller will be found.\n"
        << std::flush;
}

}  // namespace orvane_link::console

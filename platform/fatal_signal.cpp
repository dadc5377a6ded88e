#include "platform/fatal_signal.hpp"

#include <mutex>

#ifndef _WIN32
#include <signal.h>
#endif

namespace orvane::platform {

#ifndef _WIN32
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
FatalSignalHook installedHook = nullptr;
struct sigaction previous[sizeof(kSignals) / sizeof(kSignals[0])];

void onFatalSignal(int signal) {
    if (installedHook != nullptr) installedHook();
    // The handler before ours (or the default) gets the signal: put it back
    // and raise again, so the process ends as it would have.
    for (std::size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
        if (kSignals[i] == signal) sigaction(signal, &previous[i], nullptr);
    }
    raise(signal);
}

}  // namespace

void installFatalSignalHook(FatalSignalHook hook) {
    static std::once_flag once;
    std::call_once(once, [hook] {
        installedHook = hook;
        for (std::size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
            struct sigaction action {};
            action.sa_handler = onFatalSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_NODEFER;
            sigaction(kSignals[i], &action, &previous[i]);
        }
    });
}
#else
void installFatalSignalHook(FatalSignalHook) {}
#endif

}  // namespace orvane::platform

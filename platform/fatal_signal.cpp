#include "platform/fatal_signal.hpp"

#include <mutex>

#ifndef _WIN32
#include <signal.h>
#include <ucontext.h>
#endif

namespace orvane::platform {

#ifndef _WIN32
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
FatalSignalHook installedHook = nullptr;
struct sigaction previous[sizeof(kSignals) / sizeof(kSignals[0])];

FatalSignalContext contextOf(int signal, const void* ucontext) {
    FatalSignalContext context;
    context.signal = signal;
    if (ucontext == nullptr) return context;
    [[maybe_unused]] const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__linux__) && defined(__x86_64__)
    context.programCounter = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    context.stackPointer = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__linux__) && defined(__aarch64__)
    context.programCounter = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    context.stackPointer = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#endif
    return context;
}

void onFatalSignal(int signal, siginfo_t* /*info*/, void* ucontext) {
    if (installedHook != nullptr) installedHook(contextOf(signal, ucontext));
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
            action.sa_sigaction = onFatalSignal;
            sigemptyset(&action.sa_mask);
            // On the alternate stack: a thread whose stack overflowed has none left.
            action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
            sigaction(kSignals[i], &action, &previous[i]);
        }
    });
}
#else
void installFatalSignalHook(FatalSignalHook) {}
#endif

}  // namespace orvane::platform

#include "platform/fatal_signal.hpp"

#include "platform/forked_child.hpp"

#include <cerrno>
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

// A fault of the instruction itself (not a signal sent by abort, raise or
// kill): returning runs the instruction again, and it faults again.
bool faultsAgainOnReturn(int signal, const siginfo_t* info) {
    if (info == nullptr || info->si_code <= 0) return false;  // SI_USER, SI_TKILL, SI_QUEUE: sent
    if (signal != SIGSEGV && signal != SIGBUS && signal != SIGILL && signal != SIGFPE) return false;
#ifdef BUS_MCEERR_AO
    // A memory error reported ahead of any use: nothing runs into it again.
    if (signal == SIGBUS && info->si_code == BUS_MCEERR_AO) return false;
#endif
#ifdef SEGV_MTEAERR
    if (signal == SIGSEGV && info->si_code == SEGV_MTEAERR) return false;  // reported after the fact
#endif
    return true;
}

void onFatalSignal(int signal, siginfo_t* info, void* ucontext) {
    const int savedErrno = errno;
    // A child forked from the program dies as a plain child: the hook is the program's.
    if (installedHook != nullptr && !inForkedChild()) installedHook(contextOf(signal, ucontext));
    // The handler before ours (or the default) gets the signal as it would
    // have without ours.
    for (std::size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
        if (kSignals[i] == signal) sigaction(signal, &previous[i], nullptr);
    }
    if (faultsAgainOnReturn(signal, info)) {
        // The faulting instruction runs again and faults at its own address,
        // so a sanitizer's report or a core dump shows where it was.
        errno = savedErrno;
        return;
    }
    raise(signal);
    errno = savedErrno;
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

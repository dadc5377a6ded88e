#include "platform/fatal_signal.hpp"

#include "platform/forked_child.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#ifndef _WIN32
#include <signal.h>
#include <ucontext.h>
#endif

namespace orvane::platform {

#ifndef _WIN32
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
std::atomic<FatalSignalHook> installedHook{nullptr};

// The handlers that were put in place of ours, oldest first: the one before
// ours, then each one a plugin or library set since (kept first again after
// each). A signal goes down this list, newest first, one handler each time
// ours is entered; past the oldest, the default.
constexpr std::size_t kChainLength = 8;
struct Chain {
    struct sigaction handlers[kChainLength];
    std::atomic<std::size_t> length{0};
    std::atomic<std::size_t> entered{0};  // times ours ran for this signal
};
Chain chains[kSignalCount];
// Entries on this thread alone: another thread faulting at the same moment
// enters for the first time, which hands nothing back.
thread_local __attribute__((tls_model("initial-exec"))) std::size_t enteredHere[kSignalCount] = {};
std::mutex chainMutex;  // between those that keep ours first; never in the handler

void onFatalSignal(int signal, siginfo_t* info, void* ucontext);

struct sigaction ourAction() {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // On the alternate stack: a thread whose stack overflowed has none left.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    return action;
}

bool isOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onFatalSignal;
}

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
    const FatalSignalHook hook = installedHook.load(std::memory_order_acquire);
    if (hook != nullptr && !inForkedChild()) hook(contextOf(signal, ucontext));
    // The handler before ours gets the signal as it would have without ours.
    // Entered again (that handler handed it back, or called ours as the one
    // it replaced), the one before that gets it.
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] != signal) continue;
        Chain& chain = chains[i];
        chain.entered.fetch_add(1, std::memory_order_acq_rel);
        const std::size_t entered = enteredHere[i]++;
        const std::size_t length = chain.length.load(std::memory_order_acquire);
        if (entered < length) {
            sigaction(signal, &chain.handlers[length - 1 - entered], nullptr);
        } else {
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            sigemptyset(&standard.sa_mask);
            sigaction(signal, &standard, nullptr);
        }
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
        std::lock_guard lock(chainMutex);
        const struct sigaction ours = ourAction();
        for (std::size_t i = 0; i < kSignalCount; ++i) {
            sigaction(kSignals[i], &ours, &chains[i].handlers[0]);
            chains[i].length.store(1, std::memory_order_release);
        }
        installedHook.store(hook, std::memory_order_release);
    });
}

void keepFatalSignalHookFirst() {
    if (installedHook.load(std::memory_order_acquire) == nullptr) return;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction now {};
        if (sigaction(kSignals[i], nullptr, &now) != 0 || isOurs(now)) continue;
        std::lock_guard lock(chainMutex);
        Chain& chain = chains[i];
        // Once a fault began going down the list, it is left as it is.
        if (chain.entered.load(std::memory_order_acquire) != 0) continue;
        const struct sigaction ours = ourAction();
        struct sigaction replaced {};
        if (sigaction(kSignals[i], &ours, &replaced) != 0 || isOurs(replaced)) continue;
        const std::size_t length = chain.length.load(std::memory_order_relaxed);
        // A list that is full keeps its oldest; the newest takes the last place.
        const std::size_t at = length < kChainLength ? length : kChainLength - 1;
        chain.handlers[at] = replaced;
        chain.length.store(at + 1, std::memory_order_release);
    }
}
#else
void installFatalSignalHook(FatalSignalHook) {}
void keepFatalSignalHookFirst() {}
#endif

}  // namespace orvane::platform

#include "platform/fatal_signal.hpp"

#include "platform/forked_child.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#endif

namespace orvane::platform {

#ifndef _WIN32
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
std::atomic<FatalSignalHook> installedHook{nullptr};
std::atomic<void (*)()> recoveredHook{nullptr};
std::atomic<FatalSignalHook> keptFaultingHook{nullptr};

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
// The C library's sigaction (past the program's own), found at install.
std::atomic<SigactionFn> kernelAction{nullptr};

// The handlers set since ours, per signal, oldest first: [0] the one before
// ours, then each one set since (a handler set again, or put back, is not
// added). The last one is the one the process sees.
constexpr std::size_t kChainLength = 8;
struct Chain {
    struct sigaction handlers[kChainLength];
    std::size_t length = 0;
    // The kernel has the default now (the process dies of the signal):
    // sigaction goes to the kernel from here on.
    std::atomic<bool> toKernel{false};
};
Chain chains[kSignalCount];

// One lock for the lists, taken in and out of the handler for a few copies:
// a spin, since a mutex is not for handlers. A thread that interrupted its
// own hold (a signal while it held it, or while it waited for it) goes on
// without it, and so does one that waited kChainWaitNs: a holder that never
// lets go (stopped in a handler of its own) must not hold a dying thread.
std::atomic_flag chainLock = ATOMIC_FLAG_INIT;
// Set before the lock is taken and cleared after it is let go: a signal
// between the two sees it.
thread_local __attribute__((tls_model("initial-exec"))) bool holdingChainLock = false;
constexpr long long kChainWaitNs = 200'000'000;

long long monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

class ChainLock {
public:
    ChainLock() {
        if (holdingChainLock) return;
        holdingChainLock = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        long long since = 0;
        while (chainLock.test_and_set(std::memory_order_acquire)) {
            const long long now = monotonicNs();
            if (since == 0) since = now;
            if (now - since >= kChainWaitNs) {
                holdingChainLock = false;
                return;
            }
            sched_yield();
        }
        taken_ = true;
    }
    ~ChainLock() {
        if (!taken_) return;
        chainLock.clear(std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        holdingChainLock = false;
    }
    ChainLock(const ChainLock&) = delete;
    ChainLock& operator=(const ChainLock&) = delete;

private:
    bool taken_ = false;
};

// This thread's handling of fatal signals: the fault it last handed on, and
// the handlers ours is calling now (innermost last).
struct Dispatch {
    std::size_t signal = 0;  // index into kSignals
    std::size_t entry = 0;   // the entry of the chain being called
    struct sigaction handler {};
    std::uintptr_t frame = 0;  // ours, calling it
    const volatile std::uintptr_t* marker = nullptr;
};
constexpr std::size_t kMaxDepth = 4;
struct ThreadFaults {
    bool pending = false;  // a fault was handed on; not yet seen over
    // The hook ran for the pending fault. Until it does, the fault is only
    // this mark: a handler of its own may still end it and the thread run on.
    bool hooked = false;
    FatalSignalContext context{};  // of the pending fault
    int signal = 0;
    int code = 0;
    std::uintptr_t programCounter = 0;
    std::uintptr_t address = 0;
    unsigned repeats = 0;
    Dispatch calling[kMaxDepth];
    std::size_t depth = 0;
};
thread_local __attribute__((tls_model("initial-exec"))) ThreadFaults faults;

void onFatalSignal(int signal, siginfo_t* info, void* ucontext);

struct sigaction ourAction() {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // On the alternate stack: a thread whose stack overflowed has none left.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    return action;
}

const void* handlerOf(const struct sigaction& action) {
    const void* address = nullptr;
    static_assert(sizeof(address) == sizeof(action.sa_handler));
    std::memcpy(&address, &action.sa_handler, sizeof address);
    return address;
}

bool isOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onFatalSignal;
}

bool sameHandler(const struct sigaction& a, const struct sigaction& b) {
    if (handlerOf(a) != handlerOf(b)) return false;
    // SIG_DFL and SIG_IGN whatever the flags; a function with the way it is called.
    return a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN || (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

bool isDefault(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}
bool isIgnored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

int indexOf(int signal) {
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signal) return static_cast<int>(i);
    return -1;
}

// What the process sees as the handler: the last one set, or ours for the one before ours.
struct sigaction visibleOf(const Chain& chain) {
    return chain.length <= 1 ? ourAction() : chain.handlers[chain.length - 1];
}

// A handler set (by sigaction, or found in the kernel): set again, it is the
// one it was; put back, the ones set after it go; else it comes last.
void setInChain(Chain& chain, const struct sigaction& action) {
    if (isOurs(action)) {
        chain.length = 1;
        return;
    }
    for (std::size_t i = chain.length; i-- > 1;) {
        if (sameHandler(chain.handlers[i], action)) {
            chain.handlers[i] = action;
            chain.length = i + 1;
            return;
        }
    }
    if (chain.length == 1 && sameHandler(chain.handlers[0], action)) return;  // the one before ours, put back
    // A list that is full keeps its oldest; the newest takes the last place.
    const std::size_t at = chain.length < kChainLength ? chain.length : kChainLength - 1;
    chain.handlers[at] = action;
    chain.length = at + 1;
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

constexpr std::uintptr_t kMarker = 0x6f7276616e65u;  // any value no handler leaves there by chance

// Drops the calls of this thread that a handler left by jumping out: a call
// still running lies below its frame (stacks grow down) with its marker
// whole. On a spare stack a new signal starts where the old one did.
// True when it dropped any: the thread ran on past a handler.
bool dropCallsLeftBehind(std::uintptr_t frame) {
    bool dropped = false;
    while (faults.depth > 0) {
        const Dispatch& last = faults.calling[faults.depth - 1];
        const bool below = frame < last.frame && last.frame - frame < (std::uintptr_t{1} << 24);
        if (below && *last.marker == (kMarker ^ last.frame)) break;
        --faults.depth;
        dropped = true;
    }
    return dropped;
}

// The pending fault ends the process (or keeps its thread faulting): the
// hook runs for it, once, with where it was.
void hookThePendingFault() {
    if (!faults.pending || faults.hooked) return;
    faults.hooked = true;
    if (inForkedChild()) return;
    if (const FatalSignalHook hook = installedHook.load(std::memory_order_acquire)) hook(faults.context);
}

void carriedOn() {
    faults.pending = false;
    faults.hooked = false;
    faults.repeats = 0;
    if (inForkedChild()) return;
    if (const auto recovered = recoveredHook.load(std::memory_order_acquire)) recovered();
}

// The kernel gets the default: the thread dies of the signal.
void endByDefault(int signal, std::size_t index, bool fault) {
    chains[index].toKernel.store(true, std::memory_order_release);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    if (const SigactionFn kernel = kernelAction.load(std::memory_order_acquire)) kernel(signal, &standard, nullptr);
    // A fault of the instruction faults again where it was, for a core dump
    // or a sanitizer's report; a signal that was sent is sent again.
    if (!fault) raise(signal);
}

__attribute__((noinline)) void onFatalSignal(int signal, siginfo_t* info, void* ucontext) {
    const int savedErrno = errno;
    const int at = indexOf(signal);
    if (at < 0) return;
    const auto index = static_cast<std::size_t>(at);
    volatile std::uintptr_t marker = 0;
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    marker = kMarker ^ frame;
    const bool fault = faultsAgainOnReturn(signal, info);
    const FatalSignalContext context = contextOf(signal, ucontext);
    const std::uintptr_t address = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;

    // A handler that jumped out of ours: the thread carried on past that fault.
    if (dropCallsLeftBehind(frame) && faults.depth == 0 && faults.pending) carriedOn();
    // Inside a handler ours called (it raised again, or called ours as the
    // one it replaced), the same end goes on: no hook again.
    if (faults.depth == 0) {
        const bool again = faults.pending && fault && faults.signal == signal && info != nullptr &&
                           faults.code == info->si_code && faults.programCounter == context.programCounter &&
                           faults.address == address;
        if (again) {
            if (++faults.repeats == kKeptFaulting && !inForkedChild()) {
                // The thread is stuck in its fault: that is on record now.
                hookThePendingFault();
                if (const auto kept = keptFaultingHook.load(std::memory_order_acquire)) kept(context);
            }
        } else {
            // The thread ran on after the fault before this one: it is over.
            if (faults.pending) carriedOn();
            faults.pending = true;
            faults.hooked = false;
            faults.context = context;
            faults.signal = signal;
            faults.code = info != nullptr ? info->si_code : 0;
            faults.programCounter = context.programCounter;
            faults.address = address;
            faults.repeats = 0;
        }
    }

    // The handler to call: the one set last; called again by the one being
    // called for this signal, which did not change it, the one before that.
    struct sigaction next {};
    std::size_t entry = 0;
    bool none = false;
    {
        ChainLock lock;
        Chain& chain = chains[index];
        entry = chain.length - 1;
        for (std::size_t d = faults.depth; d-- > 0;) {
            const Dispatch& inner = faults.calling[d];
            if (inner.signal != index) continue;
            if (inner.entry == entry && sameHandler(inner.handler, chain.handlers[entry])) {
                none = inner.entry == 0;
                entry = none ? 0 : inner.entry - 1;
            }
            break;
        }
        if (!none) next = chain.handlers[entry];
        // SA_RESETHAND: the default, from the handler's start on.
        if (!none && (next.sa_flags & SA_RESETHAND) != 0 && !isDefault(next) && !isIgnored(next)) {
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            setInChain(chain, standard);
        }
    }
    // An ignored fault of the instruction is not ignored: the kernel ends the process.
    const bool toDefault = none || isDefault(next) || (isIgnored(next) && fault) || faults.depth >= kMaxDepth;
    // The process dies of the fault (also one a handler raised, or made
    // itself, while handling it). The handler that was there before ours
    // (the host's, a sanitizer's) may end it unseen: the hook runs first.
    // A handler set since may still end the fault and let the thread run on:
    // until then there was no crash, and nothing is written.
    if (toDefault || (!none && entry == 0)) hookThePendingFault();
    if (toDefault) {
        endByDefault(signal, index, fault);
        errno = savedErrno;
        return;
    }
    if (isIgnored(next)) {
        // A signal sent (abort's) may be sent again past any handler: seen as it goes on.
        if (faults.depth == 0) hookThePendingFault();
        errno = savedErrno;
        return;
    }
    // As the kernel would call it: its mask, and the signal itself unless SA_NODEFER.
    sigset_t blocked = next.sa_mask;
    if ((next.sa_flags & SA_NODEFER) == 0) sigaddset(&blocked, signal);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    faults.calling[faults.depth] = Dispatch{index, entry, next, frame, &marker};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ++faults.depth;
    errno = savedErrno;
    if ((next.sa_flags & SA_SIGINFO) != 0) {
        next.sa_sigaction(signal, info, ucontext);
    } else {
        next.sa_handler(signal);
    }
    const int handlerErrno = errno;
    if (faults.depth > 0) --faults.depth;
    // A signal that was sent goes on past a handler that returns (abort sends
    // it again to the default, which no handler sees): the hook runs now,
    // and its record goes once the thread is seen running on.
    if (!fault && faults.depth == 0) hookThePendingFault();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = handlerErrno;
}

SigactionFn findKernelAction() {
    void* found = dlsym(RTLD_NEXT, "sigaction");
    if (found == nullptr) found = dlsym(RTLD_DEFAULT, "sigaction");
    SigactionFn action = nullptr;
    std::memcpy(&action, &found, sizeof action);
    return action;
}

}  // namespace

void installFatalSignalHook(FatalSignalHook hook) {
    static std::once_flag once;
    std::call_once(once, [hook] {
        const SigactionFn kernel = findKernelAction();
        if (kernel == nullptr) return;
        kernelAction.store(kernel, std::memory_order_release);
        const struct sigaction ours = ourAction();
        {
            ChainLock lock;
            for (std::size_t i = 0; i < kSignalCount; ++i) {
                kernel(kSignals[i], &ours, &chains[i].handlers[0]);
                chains[i].length = 1;
            }
        }
        installedHook.store(hook, std::memory_order_release);
    });
}

void setFatalSignalFollowUps(void (*recovered)(), FatalSignalHook keptFaulting) {
    recoveredHook.store(recovered, std::memory_order_release);
    keptFaultingHook.store(keptFaulting, std::memory_order_release);
}

void fatalSignalThreadRunsOn() {
    if (!faults.pending) return;
    // Normal code again: every handler call of this thread is over.
    faults.depth = 0;
    carriedOn();
}

void fatalSignalEndsHere() {
    // Only inside a handler ours called: elsewhere the thread ran on past its fault.
    if (faults.depth > 0) hookThePendingFault();
}

void keepFatalSignalHookFirst(bool askTheKernel) {
    fatalSignalThreadRunsOn();
    if (!askTheKernel || installedHook.load(std::memory_order_acquire) == nullptr) return;
    const SigactionFn kernel = kernelAction.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction now {};
        if (kernel(kSignals[i], nullptr, &now) != 0 || isOurs(now)) continue;
        ChainLock lock;
        Chain& chain = chains[i];
        // Once the process goes down by the default, it is left as it is.
        if (chain.toKernel.load(std::memory_order_acquire)) continue;
        const struct sigaction ours = ourAction();
        struct sigaction replaced {};
        if (kernel(kSignals[i], &ours, &replaced) != 0 || isOurs(replaced)) continue;
        setInChain(chain, replaced);
    }
}
#else
void installFatalSignalHook(FatalSignalHook) {}
void setFatalSignalFollowUps(void (*)(), FatalSignalHook) {}
void keepFatalSignalHookFirst(bool) {}
void fatalSignalThreadRunsOn() {}
void fatalSignalEndsHere() {}
#endif

}  // namespace orvane::platform

#ifndef _WIN32
extern "C" int orvane_fatal_signal_action(int signal, const struct sigaction* action, struct sigaction* previous) {
    using namespace orvane::platform;
    constexpr int kNotOurs = -2;
    const int at = indexOf(signal);
    if (at < 0 || installedHook.load(std::memory_order_acquire) == nullptr || inForkedChild()) return kNotOurs;
    Chain& chain = chains[static_cast<std::size_t>(at)];
    ChainLock lock;
    if (chain.toKernel.load(std::memory_order_acquire)) return kNotOurs;
    if (previous != nullptr) *previous = visibleOf(chain);
    if (action != nullptr) setInChain(chain, *action);
    return 0;
}
#else
extern "C" int orvane_fatal_signal_action(int, const struct sigaction*, struct sigaction*) { return -2; }
#endif

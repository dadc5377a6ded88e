/*
 * The sigaction, signal, sigset and sigignore every library binds to: the program's own,
 * exported from the executable, which comes first in every library's lookup.
 * A handler set for a fatal signal is kept by the crash hook
 * (fatal_signal.hpp), which stays the kernel's handler and calls it after
 * the hook; nothing else changes: every other signal, and every call before
 * the hook is installed or in a child forked from the program, goes to the C
 * library's. Linked into the programs (and the tests of the crash hook) only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <string.h>

int orvane_fatal_signal_action(int signal, const struct sigaction* action, struct sigaction* previous);

typedef int (*orvane_sigaction_fn)(int, const struct sigaction*, struct sigaction*);

static orvane_sigaction_fn next_sigaction(void) {
    void* found = dlsym(RTLD_NEXT, "sigaction");
    orvane_sigaction_fn action = NULL;
    memcpy(&action, &found, sizeof action);
    return action;
}

static orvane_sigaction_fn real_sigaction;

/* Looked up before main: later, a library left loading may hold the loader's lock. */
__attribute__((constructor)) static void find_real_sigaction(void) { real_sigaction = next_sigaction(); }

int sigaction(int sig, const struct sigaction* action, struct sigaction* previous) {
    const int kept = orvane_fatal_signal_action(sig, action, previous);
    if (kept != -2) return kept;
    if (real_sigaction == NULL) real_sigaction = next_sigaction();
    if (real_sigaction == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real_sigaction(sig, action, previous);
}

/* signal() as the C library makes it, through the sigaction above. */
static __sighandler_t set_handler(int sig, __sighandler_t handler, int flags) {
    if (handler == SIG_ERR || sig <= 0 || sig >= NSIG) {
        errno = EINVAL;
        return SIG_ERR;
    }
    struct sigaction action;
    struct sigaction previous;
    memset(&action, 0, sizeof action);
    memset(&previous, 0, sizeof previous);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if ((flags & SA_NODEFER) == 0) sigaddset(&action.sa_mask, sig);
    action.sa_flags = flags;
    if (sigaction(sig, &action, &previous) < 0) return SIG_ERR;
    return previous.sa_handler;
}

__sighandler_t signal(int sig, __sighandler_t handler) { return set_handler(sig, handler, SA_RESTART); }
__sighandler_t bsd_signal(int sig, __sighandler_t handler) { return set_handler(sig, handler, SA_RESTART); }
__sighandler_t sysv_signal(int sig, __sighandler_t handler) {
    return set_handler(sig, handler, SA_RESETHAND | SA_NODEFER);
}
__sighandler_t __sysv_signal(int sig, __sighandler_t handler) {
    return set_handler(sig, handler, SA_RESETHAND | SA_NODEFER);
}

/* sigset() and sigignore() as the C library makes them, through the sigaction above. */
__sighandler_t sigset(int sig, __sighandler_t disposition) {
    sigset_t one;
    sigset_t before;
    sigemptyset(&one);
    if (sigaddset(&one, sig) < 0) return SIG_ERR;
    struct sigaction previous;
    memset(&previous, 0, sizeof previous);
    if (disposition == SIG_HOLD) {
        if (sigprocmask(SIG_BLOCK, &one, &before) < 0) return SIG_ERR;
        if (sigismember(&before, sig)) return SIG_HOLD;
        if (sigaction(sig, NULL, &previous) < 0) return SIG_ERR;
        return previous.sa_handler;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, &previous) < 0) return SIG_ERR;
    if (sigprocmask(SIG_UNBLOCK, &one, &before) < 0) return SIG_ERR;
    return sigismember(&before, sig) ? SIG_HOLD : previous.sa_handler;
}

int sigignore(int sig) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, NULL);
}

#pragma once
// One hook that runs on the thread that gets a fatal signal (a crash or an
// abort), before the signal goes on to the handler the process set for it
// (the default ends the process as before). The hook must be
// async-signal-safe: no allocation, no locks, only calls such as
// open/write/close. It runs on the thread's alternate signal stack when it
// has one (AltSignalStack), so a thread whose own stack ran out still runs
// it. In a child forked from the program (platform/forked_child.hpp) it does
// not run: the signal goes on as if the hook were not there.
//
// Ours stays the kernel's handler: a handler code sets for these signals
// through sigaction or signal (the program provides both,
// fatal_signal_actions.c) is kept in a list here and called by ours, after
// the hook, as the kernel would have called it (its mask, SA_SIGINFO,
// SA_RESETHAND, SA_NODEFER); what sigaction reports as the current handler is
// the one set last (ours stands for the one before ours). A handler set again
// is one entry; a handler put back (the one sigaction reported before) drops
// the ones set after it. Where the last handler is the default, the kernel
// gets the default: a fault of the instruction faults again at its own
// address (a core dump shows it), a signal that was sent (abort, raise,
// kill) is sent again.
//
// A handler may end the fault itself: it repairs the cause and returns, or
// jumps out (siglongjmp). Then the process carries on and there was no crash.
// So for a fault handed to a handler set after ours, the hook runs only once
// the process is seen to end by it: the default is reached (the handler
// reset it, raised the signal again, called abort, or faulted itself), the
// handler calls exit (fatalSignalEndsHere), or the thread keeps faulting.
// Until then the fault is a mark of the thread's alone, which a kill from
// outside leaves nowhere. A signal that was sent (abort, raise) runs the hook
// once its handler returns, since abort then ends the process past every
// handler; the handler that was there before ours gets the fault after the
// hook, since it may end the process unseen. A handler's _exit is not seen.
// `recovered` runs on a thread as soon as it is seen running on after a
// fault (the next plugin call's end through fatalSignalThreadRunsOn, or a
// new fault of its own elsewhere). A handler that returns without repairing
// makes the same instruction fault again: after kKeptFaulting such faults in
// a row the hook runs once, then `keptFaulting` once.
//
// A handler set with the raw rt_sigaction system call bypasses the list:
// keepFatalSignalHookFirst(true) asks the kernel and puts ours back in front
// of such a handler (it still gets the signal after the hook).
//
// Threads: install from any thread, once; the hooks run on the thread that
// got the signal. keepFatalSignalHookFirst and fatalSignalThreadRunsOn from
// any thread.

#include <cstdint>

namespace orvane::platform {

// Where the thread was: the faulting instruction and its stack pointer
// (0 where the platform does not say).
struct FatalSignalContext {
    int signal = 0;
    std::uintptr_t programCounter = 0;
    std::uintptr_t stackPointer = 0;
};

using FatalSignalHook = void (*)(const FatalSignalContext& context);

// Faults of one instruction in a row, each handed to a handler that returned
// without repairing it, that say the thread keeps faulting.
inline constexpr unsigned kKeptFaulting = 3;

// Installs `hook` for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT; later calls
// do nothing. Where the system has no such signals it does nothing.
void installFatalSignalHook(FatalSignalHook hook);
// What follows the hook (either may be null): the thread carried on after
// the handler (async-signal-safe: it may run in the handler of a later
// fault), or the thread keeps faulting.
void setFatalSignalFollowUps(void (*recovered)(), FatalSignalHook keptFaulting);

// Called by a thread that runs normal code again (after each plugin call): a
// fault this thread handed on is over, the thread carried on (recovered
// runs). With `askTheKernel`, also puts the hook in front of a handler set
// past sigaction (a raw system call). Without it no system call is made.
void keepFatalSignalHookFirst(bool askTheKernel);
void fatalSignalThreadRunsOn();
// Called on a thread that ends the process (exit) from inside a handler the
// hook called: the fault it handles ends the process, the hook runs for it.
// Async-signal-safe.
void fatalSignalEndsHere();

}  // namespace orvane::platform

// The sigaction of the program (fatal_signal_actions.c) asks this first:
// -2 when it is not the hook's to answer (the C library's sigaction then
// does), else sigaction's own result.
extern "C" int orvane_fatal_signal_action(int signal, const struct sigaction* action, struct sigaction* previous);

#pragma once
// One hook that runs on the thread that dies of a fatal signal (a crash or an
// abort), before the signal goes on to whatever handled it before (the
// default ends the process as before). A fault of the instruction itself is
// handed on by putting that handler back and returning: the instruction
// faults again at its own address, so a sanitizer's report or a core dump
// shows the real fault, and the hook runs once. A signal that was sent
// (abort, raise, kill) is sent again. The hook must be async-signal-safe:
// no allocation, no locks, only calls such as open/write/close. It runs on
// the thread's alternate signal stack when it has one (AltSignalStack), so a
// thread whose own stack ran out still runs it. In a child forked from the
// program (platform/forked_child.hpp) it does not run: the signal goes on
// as if the hook were not there.
//
// A handler that code set later in place of ours (a library's crash
// reporter) would keep the hook from running: keepFatalSignalHookFirst puts
// ours back in front of it, and that handler then gets the signal after the
// hook, as it would have without ours; ours entered again from it (it hands
// the signal back, or calls the handler it replaced) hands it on to the
// handler before that one.
//
// Threads: install from any thread, once; the hook runs on the dying thread.
// keepFatalSignalHookFirst from any thread.

#include <cstdint>

namespace orvane::platform {

// Where the dying thread was: the faulting instruction and its stack pointer
// (0 where the platform does not say).
struct FatalSignalContext {
    int signal = 0;
    std::uintptr_t programCounter = 0;
    std::uintptr_t stackPointer = 0;
};

using FatalSignalHook = void (*)(const FatalSignalContext& context);

// Installs `hook` for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT; later calls
// do nothing. Where the system has no such signals it does nothing.
void installFatalSignalHook(FatalSignalHook hook);

// Puts the hook in front of each fatal-signal handler set since it was
// installed or last put in front. Nothing before installFatalSignalHook.
void keepFatalSignalHookFirst();

}  // namespace orvane::platform

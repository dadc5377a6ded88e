#pragma once
// One hook that runs on the thread that dies of a fatal signal (a crash or an
// abort), before the signal goes on to whatever handled it before (the
// default ends the process as before). The hook must be async-signal-safe:
// no allocation, no locks, only calls such as open/write/close.
//
// Threads: install from any thread, once; the hook runs on the dying thread.

namespace orvane::platform {

using FatalSignalHook = void (*)();

// Installs `hook` for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT; later calls
// do nothing. Where the system has no such signals it does nothing.
void installFatalSignalHook(FatalSignalHook hook);

}  // namespace orvane::platform

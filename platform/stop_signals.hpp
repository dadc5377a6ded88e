#pragma once
// The stop signals of both programs: SIGINT, SIGTERM and SIGHUP (a closed
// terminal), SIGHUP only when whoever started the program did not ignore it
// (nohup). They are blocked in every thread from the first line of main and
// taken by one waiting thread: a handler or SIG_IGN that a plugin or a
// library sets later changes nothing, and a signal that comes before the
// program is ready waits for that thread instead of ending the process.
//
// Threads: blockStopSignals runs on the main thread before any other thread
// starts (threads keep the mask they were started with); the watcher thread
// started by watchStopSignals lives as long as the process and calls the
// program's function for each signal. It blocks every signal but those of a
// fault of its own (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS): a
// plugin's process-wide timer signal (SIGALRM, SIGPROF, a real-time one) runs
// its handler on another thread, never on this one, so no plugin code (and no
// lock a plugin holds) stands between a stop signal and the program. On
// Windows both do nothing.

namespace orvane::platform {

// Blocks the stop signals in the calling thread, and so in every thread it
// starts later. Once per process; later calls change nothing.
void blockStopSignals();

// Starts the thread that takes the blocked stop signals: each one calls
// `onSignal(signal)` on it, the first (the stop request) and every later one
// (the program decides what a second signal does). When no thread can be
// started, `onSignal` becomes their handler and they are unblocked in the
// calling thread; false then. `onSignal` must be async-signal-safe for that.
bool watchStopSignals(void (*onSignal)(int signal));

// Each stop signal another process sent (not the terminal's Ctrl+C, nor
// the kernel) is told to `report` on the watcher thread, before the
// program's function runs, as "SIGTERM came from process <pid> (<name>)".
void reportStopSignalSenders(void (*report)(const char* text));

// Asks `fromPlugin` on the watcher thread, before anything else, about each
// stop signal another process sent: true when it was no stop of the user's
// (a process that plugin code started sent it; the function said so and
// did what follows), and the program's function does not run for it.
void judgeStopSignalSenders(bool (*fromPlugin)(int signal, int senderPid));

// The name the system gives process `pid` (its "comm"), into `name`
// (`size` bytes, ended); "unknown" when it cannot be read. Only system
// calls: no hook of the program's and no lock.
void processName(int pid, char* name, unsigned size);

// A peer or a pipe reader that goes away must not end the program (nor a
// plugin's write to it): SIGPIPE is ignored, and the write gets EPIPE. A
// child forked from the program starts with it at its default again.
void ignoreBrokenPipes();

}  // namespace orvane::platform

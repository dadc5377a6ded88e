#pragma once
// Starting other programs without a shell: argument vectors go to the program
// as they are, so no path or file name is ever interpreted. A started program
// keeps standard input, output and error and none of our other descriptors
// (sockets, device handles, lock files), with default signal handling and
// no signal blocked. Once the program asks for it
// (startChildrenAsThisProgramStarted), a started program also gets the
// resource limits, file-creation mask and environment this process had
// before main, whatever a plugin changed since (a stack limit of 64 KB, a
// descriptor limit, umask(0), setenv): taken before any plugin could load.
//
// Threads: any thread. The list of detached children waiting to be reaped is
// guarded by its own mutex, taken alone.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

struct SpawnRequest {
    std::string program;            // a path, or a bare name looked up on PATH
    std::vector<std::string> argv;  // argv[0] included; {program} when empty
};

// From now on every program started here starts with the limits, mask and
// environment this process started with (the program's own processes; a
// test that sets a variable for the programs it starts does not call it).
void startChildrenAsThisProgramStarted();

// A child started here signals nothing when it ends (no SIGCHLD): it is
// waited for by its id, whatever this process's SIGCHLD handling is. The
// waitpid for such a child, `options` as waitpid takes them (EINTR retried).
pid_t waitChild(pid_t pid, int* status, int options);
// Whether such a child has ended, without reaping it.
bool childEnded(pid_t pid);

// Starts the program; its process id, or none with `error` set (also when the
// program cannot be executed). With `stdoutFd` >= 0 its standard output is
// that descriptor. With `ownGroup` it leads a process group of its own (id:
// its pid), so a signal to this program's group does not reach it. The caller
// waits for it.
std::optional<pid_t> spawnProcess(const SpawnRequest& request, std::string& error, int stdoutFd = -1,
                                  bool ownGroup = false);

// Starts a program that outlives the call (in a session of its own) and is
// never waited for by the caller; ended ones are reaped on later calls.
bool startDetached(const SpawnRequest& request, std::string& error);

struct ProcessOutput {
    int exitCode = -1;  // -1 when ended by a signal
    std::string out;    // standard output, at most the asked bytes
};

// Lets another thread end a program that runForOutput runs, together with
// every process it started (they share a process group of their own).
class RunCancel {
public:
    // Ends the program now, or at its start when it has not started yet.
    void cancel();
    bool cancelled() const;

private:
    friend std::optional<ProcessOutput> runForOutput(const SpawnRequest&, std::size_t, std::string&, RunCancel*);
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    pid_t group_ = 0;  // while the program runs and is not yet reaped
};

// Runs the program to its end; what it wrote to standard output beyond
// `maxBytes` is read and dropped so the program never blocks on a full pipe.
// With `cancel`, the program runs in a process group of its own, which
// cancel() ends (SIGTERM, then SIGKILL for what is left after a second).
std::optional<ProcessOutput> runForOutput(const SpawnRequest& request, std::size_t maxBytes, std::string& error,
                                          RunCancel* cancel = nullptr);

// This program's own executable, resolved; empty when unknown.
std::filesystem::path ownExecutable();

}  // namespace orvane::platform

/*
 * Probes a process id with signal 0, which delivers nothing.
 */
#include "platform/process_alive.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::platform {

int currentProcessId() { return static_cast<int>(::getpid()); }

bool processIsRunning(int pid) {
    // To kill, 0 and negative ids mean groups or every process.
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace orvane::platform

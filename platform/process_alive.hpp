#pragma once
// Whether a process still runs, by its id: for notes that a process leaves
// behind and another must tell apart from one that is still being written.

namespace orvane::platform {

int currentProcessId();
// True while a process with that id exists (also one of another user).
bool processIsRunning(int pid);

}  // namespace orvane::platform

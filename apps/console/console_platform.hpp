#pragma once
// Signal handling and start-up loads of the console program.

#include <filesystem>
#include <ostream>

#include <atomic>

namespace orvane_link::console {

// SIGINT, SIGTERM and SIGHUP call `handler` once; a second signal during
// the stop ends the program the default way. SIGHUP is left ignored when the
// program was started with it ignored (nohup). SIGPIPE is ignored.
void installStopSignalHandlers(void (*handler)(int));

// Blocks the same stop signals in the calling thread and every thread it starts
// later, and takes them on a thread of its own: the first sets `stopFlag`; a
// second ends the process at once (exit code 128 + the signal). A handler a
// sanitizer defers, or one that runs on a thread about to end, can lose the
// request; a waiting thread cannot. Call before any other thread starts.
// False (nothing changed) when no thread could be started.
bool watchStopSignals(std::atomic<bool>& stopFlag);

// Loads the AVB settings file when the AVB family is built in. When the file
// selects interfaces and the build has no audio back end, one line says so.
void loadAvbSettingsForConsole();
void loadAvbSettingsForConsole(const std::filesystem::path& path, std::ostream& err);

}  // namespace orvane_link::console

#pragma once
// Signal handling and start-up loads of the console program.

#include <filesystem>
#include <ostream>

#include <atomic>

namespace orvane_link::console {

// Takes the stop signals (SIGINT, SIGTERM, SIGHUP unless nohup ignored it;
// platform/stop_signals.hpp) on a thread of its own: the first sets
// `stopFlag`; a second ends the process at once (exit code 128 + the
// signal). Blocked from the first line of main, they reach that thread
// whatever handler or SIG_IGN a plugin sets. False when no thread could be
// started: the signals then reach the same function as a handler.
bool watchStopSignals(std::atomic<bool>& stopFlag);

// Loads the AVB settings file when the AVB family is built in. When the file
// selects interfaces and the build has no audio back end, one line says so.
void loadAvbSettingsForConsole();
void loadAvbSettingsForConsole(const std::filesystem::path& path, std::ostream& err);

}  // namespace orvane_link::console

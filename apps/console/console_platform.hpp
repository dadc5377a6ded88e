#pragma once
// Signal handling and start-up loads of the console program.

#include <filesystem>
#include <ostream>

namespace orvane_link::console {

// SIGINT and SIGTERM call `handler` once; a second signal during the stop
// ends the program the default way. SIGPIPE is ignored.
void installStopSignalHandlers(void (*handler)(int));

// Loads the AVB settings file when the AVB family is built in. When the file
// selects interfaces and the build has no audio back end, one line says so.
void loadAvbSettingsForConsole();
void loadAvbSettingsForConsole(const std::filesystem::path& path, std::ostream& err);

}  // namespace orvane_link::console

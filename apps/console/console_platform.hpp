#pragma once
// Signal handling and start-up loads of the console program.

namespace orvane_link::console {

// SIGINT and SIGTERM call `handler` once; a second signal during the stop
// ends the program the default way. SIGPIPE is ignored.
void installStopSignalHandlers(void (*handler)(int));

// Loads the AVB settings file when the AVB family is built in.
void loadAvbSettingsForConsole();

}  // namespace orvane_link::console

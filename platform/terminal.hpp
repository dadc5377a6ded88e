#pragma once
// Whether the process's standard output is a terminal: colour codes and other
// terminal controls belong there only, never in a file or a pipe.

namespace orvane::platform {

bool standardOutputIsTerminal();

}  // namespace orvane::platform

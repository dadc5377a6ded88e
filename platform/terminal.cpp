/*
 * Asks the C runtime whether stdout's descriptor is a terminal, through _isatty on Windows and
 * isatty elsewhere.
 */
#include "platform/terminal.hpp"

#if defined(_WIN32)
#include <io.h>

#include <cstdio>
#else
#include <unistd.h>
#endif

namespace orvane::platform {

bool standardOutputIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) == 1;
#endif
}

}  // namespace orvane::platform

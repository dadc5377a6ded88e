/*
 * Prints text through a replaceable writer, or to standard output when none is set, with one mutex
 * guarding the writer itself.
 */
#include "virtual_controller/idn_server/idn_console.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}

IdnConsoleWriter& consoleWriter() {
    static IdnConsoleWriter writer;
    return writer;
}

}  // namespace

void idnConsoleWrite(std::string_view text) {
    // Copied under the lock but called outside it, so a writer may itself print or swap the writer
    // without deadlocking.
    IdnConsoleWriter writer;
    {
        std::lock_guard lock(consoleMutex());
        writer = consoleWriter();
    }
    if (writer) {
        writer(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void idnConsolePrintf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the untruncated length: 2000 characters wanted means 1023 kept, the last
    // byte being the terminator.
    const std::size_t len = static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                        : sizeof buffer - 1;
    idnConsoleWrite(std::string_view(buffer, len));
}

IdnConsoleWriter setIdnConsoleWriter(IdnConsoleWriter writer) {
    std::lock_guard lock(consoleMutex());
    return std::exchange(consoleWriter(), std::move(writer));
}

/*
 * Turns printf-style messages into console lines and supplies the server's microsecond clock. A
 * message passes the throttle first, is formatted into a fixed stack buffer and then reaches the
 * virtual writeLog, so an override there receives finished text after throttling. The shared
 * default instance skips the throttle altogether.
 */
#include "virtual_controller/idn_server/odf_environment.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/clock.hpp"
#include "platform/terminal.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"

void ODFEnvironment::log(int level, const char* format, ...) {
    std::uint64_t leftOut = 0;
    if (throttleLines && !throttle_.admit(format, orvane::platform::nowNs(), leftOut)) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the full text needs: a text of 1500 characters gives n = 1500
    // but len = 1023, the part that is in the buffer before the terminator.
    std::size_t len = static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n) : sizeof buffer - 1;
    if (leftOut > 0 && len < sizeof buffer - 1) {
        const int k = std::snprintf(buffer + len, sizeof buffer - len, " (%llu similar lines left out)",
                                    static_cast<unsigned long long>(leftOut));
        if (k > 0) len = std::min(len + static_cast<std::size_t>(k), sizeof buffer - 1);
    }
    writeLog(level, std::string_view(buffer, len));
}

void ODFEnvironment::writeLog(int level, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 16);
    // Colour codes would be noise in a redirected output's file.
    const bool colour = orvane::platform::standardOutputIsTerminal();
    const bool error = colour && (level == ODF_LOG_FATAL || level == ODF_LOG_ERROR);
    const bool warning = colour && level == ODF_LOG_WARNING;
    if (error) text += "\x1b[1;31m";
    if (warning) text += "\x1b[1;33m";
    text.append(line);
    if (error || warning) text += "\x1b[0m";
    text += '\n';
    idnConsoleWrite(text);
}

std::uint64_t ODFEnvironment::getTimeUs() {
    static const std::int64_t startNs = orvane::platform::nowNs();
    const std::int64_t now = orvane::platform::nowNs();
    return static_cast<std::uint64_t>((now - startNs) / 1000);
}

ODFEnvironment& odfDefaultEnvironment() {
    // Shared by any thread that tears objects down: no throttle state.
    static ODFEnvironment environment;
    // A static's initialiser runs once even when threads race here, so the flag is cleared before
    // any caller gets the reference and is not written here again.
    static const bool unthrottled = (environment.throttleLines = false, true);
    (void)unthrottled;
    return environment;
}

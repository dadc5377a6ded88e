#pragma once
// Two process-wide log sinks (info, error) and the joined-words line builder
// that gives every component its "[Component] message key value ..." shape.
// Threads: any thread, until the process ends: the sinks and their mutexes are
// never destroyed, so a line logged after main returned (a plugin's own
// thread) goes to the sink installed then. A sink that forwards to an object
// of limited life holds it weakly and drops what comes after it is gone.

#include <cstdint>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvane::log {

using Sink = std::function<void(std::string_view)>;

Sink makeDefaultInfoSink();
Sink makeDefaultErrorSink();

// Each line is passed to the sink with a trailing newline. The sink is copied
// under the sink mutex and called outside it.
void logInfo(std::string_view text);
void logError(std::string_view text);

// An empty callable is replaced by the matching default sink.
void setSinks(Sink info, Sink error);
void resetSinks();

// For its scope, this thread is inside the log: it may hold a lock that
// writing a line takes (the sinks', a logger's). Every line and every sink
// change is inside it; so is whatever else holds such a lock. A line asked
// for from a signal handler that interrupted such a thread must not be
// written there (it would wait for the thread it runs on).
class InsideLog {
public:
    InsideLog() noexcept;
    ~InsideLog();
    InsideLog(const InsideLog&) = delete;
    InsideLog& operator=(const InsideLog&) = delete;
};
// Async-signal-safe.
bool insideLogHere() noexcept;

namespace detail {
template <typename T>
void writeWord(std::ostringstream& out, const T& value) {
    using U = std::remove_cvref_t<T>;
    // 8-bit integers are numbers in log lines, not characters.
    if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>) {
        if constexpr (std::is_same_v<U, char>) {
            out << value;
        } else {
            out << static_cast<int>(value);
        }
    } else if constexpr (std::is_same_v<U, unsigned char>) {
        out << static_cast<unsigned>(value);
    } else if constexpr (std::is_same_v<U, std::int8_t> || std::is_same_v<U, std::uint8_t>) {
        out << static_cast<int>(value);
    } else {
        out << value;
    }
}
}  // namespace detail

template <typename First, typename... Rest>
std::string joinLogWords(const First& first, const Rest&... rest) {
    std::ostringstream out;
    out.imbue(std::locale::classic());  // a plugin may make the global locale group digits ("7.765")
    detail::writeWord(out, first);
    ((out << ' ', detail::writeWord(out, rest)), ...);
    return std::move(out).str();
}

template <typename... Args>
void logInfoJoined(const Args&... args) {
    logInfo(joinLogWords(args...));
}

template <typename... Args>
void logErrorJoined(const Args&... args) {
    logError(joinLogWords(args...));
}

}  // namespace orvane::log

#pragma once
// Text a plugin hands us, made safe to show: a plugin is untrusted code, and
// its texts reach the terminal, the log file and the GUI. Every plugin text
// goes through safePluginText where it crosses into the host, and every log
// line a plugin can cause goes through a LogLimiter.
// Threads: safePluginText is pure; a LogLimiter may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::plugin {

// The most bytes of one plugin text that are read; the rest is cut.
inline constexpr std::size_t kPluginTextMaxBytes = 4096;
// What a cut text ends with.
inline constexpr std::string_view kPluginTextCutMark = "[...]";

// Valid UTF-8 is kept as it is, except control characters: C0 and DEL become
// \n, \r, \t or \xNN; C1 and the bidirectional and line-separator controls
// \uNNNN. Each byte of an invalid UTF-8 sequence becomes \xNN. Reads at most
// `maxBytes` bytes and marks a cut with kPluginTextCutMark; never cuts a
// character in two. The result is safe to pass through again unchanged.
std::string safePluginText(std::string_view raw, std::size_t maxBytes = kPluginTextMaxBytes);
// The same for a NUL-terminated text, read no further than `maxBytes` + 1
// bytes; null reads as empty.
std::string safePluginText(const char* raw, std::size_t maxBytes = kPluginTextMaxBytes);

// Lets at most `linesPerInterval` lines of one kind through per interval on
// the clock seam and counts the rest. Kinds are bounded: once `maxKinds`
// kinds are known, every new one shares a last entry.
class LogLimiter {
public:
    LogLimiter(std::int64_t intervalMs, std::uint32_t linesPerInterval, std::size_t maxKinds);

    struct Pass {
        bool log = false;
        // Lines of this kind left out since the last one that passed.
        std::uint64_t leftOut = 0;
    };
    Pass admit(std::string_view kind);

private:
    struct Entry {
        std::int64_t windowStartNs = 0;
        std::uint32_t used = 0;
        std::uint64_t leftOut = 0;
    };
    const std::int64_t intervalNs_;
    const std::uint32_t linesPerInterval_;
    const std::size_t maxKinds_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Entry>> entries_;
    Entry overflow_;
};

}  // namespace orvane::plugin

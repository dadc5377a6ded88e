#pragma once
// Text a plugin hands us, made safe to show: a plugin is untrusted code, and
// its texts reach the terminal, the log file and the GUI. Every plugin text
// goes through safePluginText where it crosses into the host, and every log
// line a plugin can cause goes through a LogLimiter.
// Threads: safePluginText is pure; a LogLimiter may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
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

// The budgets of the host's log callback, one per plugin (by id; the empty id
// stands for a caller that could not be told). Per plugin, at most
// `infoPerWindow` info lines and, apart from them, `errorPerWindow` error
// lines pass per window, so info lines never use up the room of errors. A
// window opens with a plugin's first line of that level and lasts
// `windowNs`; the lines past its budget are counted. A count is due once its
// window has ended and is handed out once: to the next admit of any plugin,
// or to takeDue. At most `maxPlugins` plugins have budgets of their own; any
// further one shares the empty id's. Times are the caller's, in steady ns.
// Threads: none of its own; the caller serialises the calls.
class PluginLogBudget {
public:
    struct Count {
        std::string pluginId;
        bool error = false;
        std::uint64_t leftOut = 0;
        friend bool operator==(const Count&, const Count&) = default;
    };

    PluginLogBudget(std::int64_t windowNs, std::uint32_t infoPerWindow, std::uint32_t errorPerWindow,
                    std::size_t maxPlugins);

    // Whether this line may be logged. The counts due now are appended to
    // `due`, to be written before it.
    bool admit(std::string_view pluginId, bool error, std::int64_t nowNs, std::vector<Count>& due);
    void takeDue(std::int64_t nowNs, std::vector<Count>& due);
    // When the first count that waits falls due; none when none waits.
    std::optional<std::int64_t> nextDueNs() const;
    std::size_t pluginCount() const { return plugins_.size(); }

private:
    struct Window {
        bool open = false;
        std::int64_t startNs = 0;
        std::uint32_t used = 0;
        std::uint64_t leftOut = 0;
    };
    struct Plugin {
        std::string id;
        Window info;
        Window error;
    };
    bool ended(const Window& window, std::int64_t nowNs) const;
    Plugin& pluginFor(std::string_view id);

    const std::int64_t windowNs_;
    const std::uint32_t infoPerWindow_;
    const std::uint32_t errorPerWindow_;
    const std::size_t maxPlugins_;
    std::vector<Plugin> plugins_;  // [0] is the shared one (empty id)
};

}  // namespace orvane::plugin

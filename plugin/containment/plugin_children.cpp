#include "plugin/containment/plugin_children.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "platform/stop_signals.hpp"
#include "plugin/containment/crash_record.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"
#include "plugin/containment/plugin_hold.hpp"

// child_start.c, where the program's start hooks are linked in.
extern "C" int orvane_child_starts_in_progress(void) __attribute__((weak));

namespace orvane::plugin {

namespace {

// A noted child. `sequence` is odd while the entry is written: a reader that
// sees it change reads again (or gives up), a writer never waits.
struct Noted {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<int> pid{0};  // 0: free
    std::atomic<std::uint64_t> start{0};
    std::atomic<const PluginCode*> code{nullptr};
    std::atomic<const char*> call{nullptr};
};

Noted gNoted[kMaxNotedChildren];
std::atomic<std::uint32_t> gNextNoted{0};

// The names a call can have, as texts that live for the process: the
// marker's own name may live on a stack.
const char* lastingCall(const char* call) {
    static constexpr const char* kCalls[] = {"orvane_plugin_get_api",
                                             "create_backend",
                                             "destroy_backend",
                                             "refresh_backend",
                                             "discover",
                                             "connect_controller",
                                             "destroy_controller",
                                             "set_point_rate",
                                             "set_output_enabled",
                                             "send_points",
                                             "send_frame",
                                             "get_buffer_status",
                                             "get_frame_requirements",
                                             "get_setting_count",
                                             "get_setting_definition",
                                             "set_plugin_setting",
                                             "set_controller_setting",
                                             "get_setting_definitions",
                                             "set_backend_setting",
                                             "load"};
    if (call == nullptr) return kOwnThreadCall;
    for (const char* known : kCalls) {
        const std::size_t n = std::strlen(known);
        // "send_points (it called exit)" and the like: the slot is the first word.
        if (std::strncmp(call, known, n) == 0 && (call[n] == '\0' || call[n] == ' ')) return known;
    }
    return "a call";
}

// Ppid and start time (clock ticks since boot) from /proc/<pid>/stat, read
// with system calls only. False when the process is gone.
bool readStat(int pid, int& parent, std::uint64_t& start) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const long fd = ::syscall(SYS_openat, static_cast<long>(AT_FDCWD), path, static_cast<long>(O_RDONLY | O_CLOEXEC));
    if (fd < 0) return false;
    char text[1024];
    const long n = ::syscall(SYS_read, fd, text, static_cast<long>(sizeof text - 1));
    ::syscall(SYS_close, fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // The name may hold spaces and parentheses: the fields start after the last ')'.
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) return false;
    ++at;
    // Field 3 (state) is the first after the name; ppid is field 4, the start time field 22.
    std::uint64_t values[22] = {};
    int field = 2;
    while (*at != '\0' && field < 22) {
        while (*at == ' ') ++at;
        if (*at == '\0') break;
        ++field;
        std::uint64_t value = 0;
        bool number = true;
        for (; *at != ' ' && *at != '\0'; ++at) {
            if (*at >= '0' && *at <= '9') {
                value = value * 10 + static_cast<std::uint64_t>(*at - '0');
            } else {
                number = false;
            }
        }
        values[field - 1] = number ? value : 0;
    }
    if (field < 22) return false;
    parent = static_cast<int>(values[3]);
    start = values[21];
    return true;
}

struct Found {
    const PluginCode* code = nullptr;
    const char* call = nullptr;
};

// The noted child `pid` (started at `start`, 0: its start unknown, it is gone).
Found notedChild(int pid, std::uint64_t start) {
    for (auto& entry : gNoted) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::uint32_t before = entry.sequence.load(std::memory_order_acquire);
            if ((before & 1U) != 0) continue;
            const int noted = entry.pid.load(std::memory_order_relaxed);
            const std::uint64_t startedAt = entry.start.load(std::memory_order_relaxed);
            const PluginCode* code = entry.code.load(std::memory_order_relaxed);
            const char* call = entry.call.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (entry.sequence.load(std::memory_order_relaxed) != before) continue;
            // A start time unknown on either side: the id alone.
            if (noted == pid && code != nullptr && (start == 0 || startedAt == 0 || startedAt == start))
                return {code, call};
            break;
        }
    }
    return {};
}

void noteChild(int pid, const PluginCode* code, const char* call) {
    int parent = 0;
    std::uint64_t start = 0;
    (void)readStat(pid, parent, start);  // an auto-reaped child may be gone already: its id alone
    // A reused id: the older entry is another process.
    for (auto& entry : gNoted) {
        if (entry.pid.load(std::memory_order_relaxed) != pid) continue;
        std::uint32_t seen = entry.sequence.load(std::memory_order_relaxed);
        if ((seen & 1U) == 0 && entry.sequence.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire)) {
            entry.pid.store(0, std::memory_order_relaxed);
            entry.sequence.store(seen + 2, std::memory_order_release);
        }
    }
    for (std::size_t tries = 0; tries < kMaxNotedChildren; ++tries) {
        Noted& entry = gNoted[gNextNoted.fetch_add(1, std::memory_order_relaxed) % kMaxNotedChildren];
        std::uint32_t seen = entry.sequence.load(std::memory_order_relaxed);
        if ((seen & 1U) != 0 || !entry.sequence.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire))
            continue;  // another thread writes it now
        entry.pid.store(pid, std::memory_order_relaxed);
        entry.start.store(start, std::memory_order_relaxed);
        entry.code.store(code, std::memory_order_relaxed);
        entry.call.store(call, std::memory_order_relaxed);
        entry.sequence.store(seen + 2, std::memory_order_release);
        return;
    }
}

const char* signalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "a stop signal";
}

// On the stop-signal thread only.
bool stopSignalFromPluginChild(int signal, int sender) {
    const auto plugin = pluginThatStarted(sender);
    if (!plugin) return false;
    char name[64];
    platform::processName(sender, name, sizeof name);
    const std::string process = "process " + std::to_string(sender) + " (" + name + ")";
    const std::string where = plugin->call == kOwnThreadCall ? "on a thread of its own" : "in its " + plugin->call;
    // Named and held once a run; later signals of the plugin's pass unnamed.
    static std::set<std::string> named;
    if (named.size() >= 64 || !named.insert(plugin->pluginId).second) return true;
    const std::string reason = "a process its code started " + where + " (" + process + ") sent the program " +
                               signalName(signal);
    holdPlugin(plugin->storeDirectory, {plugin->pluginId, plugin->libraryPath, plugin->call, {}, reason});
    const auto held = readHeldPlugins(plugin->storeDirectory);
    const bool saved = std::any_of(held.begin(), held.end(), [&](const HeldPlugin& h) {
        return h.pluginId == plugin->pluginId && h.reason == reason;
    });
    log::logError("Plugin " + plugin->pluginId + ": " + signalName(signal) + " came from " + process +
                  ", which its code started " + where + "; no stop was asked for, and the program goes on. " +
                  (saved ? heldPluginNote(plugin->pluginId, plugin->call, reason)
                         : std::string("It could not be held: its next start runs it as before.")));
    return true;
}

// A child of the program's own that is not noted may be one whose start has
// not returned yet: its note is waited for, a bounded while.
Found notedChildOnceStarted(int pid, std::uint64_t start) {
    Found found = notedChild(pid, start);
    if (orvane_child_starts_in_progress == nullptr) return found;
    for (int waited = 0; found.code == nullptr && orvane_child_starts_in_progress() > 0 && waited < 500; ++waited) {
        const struct timespec step = {0, 1000000L};
        ::nanosleep(&step, nullptr);
        found = notedChild(pid, start);
    }
    return found;
}

}  // namespace

std::optional<PluginSender> pluginThatStarted(int sender) {
    const int self = static_cast<int>(::getpid());
    if (sender <= 0 || sender == self) return std::nullopt;
    Found found;
    int pid = sender;
    for (int step = 0; step < kMaxSenderAncestry; ++step) {
        int parent = 0;
        std::uint64_t start = 0;
        if (!readStat(pid, parent, start)) {
            // Gone and reaped: only a child noted itself is known.
            if (step == 0) found = notedChildOnceStarted(pid, 0);
            break;
        }
        if (parent == self) {
            found = notedChildOnceStarted(pid, start);
            break;
        }
        if (parent <= 1) break;
        pid = parent;
    }
    if (found.code == nullptr) return std::nullopt;
    return PluginSender{found.code->pluginId, found.code->libraryPath, found.code->storeDirectory,
                        found.call != nullptr ? found.call : kOwnThreadCall};
}

void judgeStopSignalsFromPluginChildren() { platform::judgeStopSignalSenders(stopSignalFromPluginChild); }

void forgetPluginChildren() {
    for (auto& entry : gNoted) {
        std::uint32_t seen = entry.sequence.load(std::memory_order_relaxed);
        if ((seen & 1U) == 0 && entry.sequence.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire)) {
            entry.pid.store(0, std::memory_order_relaxed);
            entry.sequence.store(seen + 2, std::memory_order_release);
        }
    }
}

}  // namespace orvane::plugin

extern "C" void orvane_plugin_child_started(const void* caller, int pid) {
    using namespace orvane::plugin;
    if (pid <= 0) return;
    // Inside a call into a plugin, whatever library started it; else by the code that did.
    const PluginCallHere::Record* record = PluginCallHere::innermost();
    const char* call = record != nullptr ? record->call.load(std::memory_order_acquire) : nullptr;
    const PluginCode* code = call != nullptr ? loadedPluginCodeOf(record->pluginId) : nullptr;
    if (code == nullptr) {
        code = loadedPluginCodeHolding(reinterpret_cast<std::uintptr_t>(caller));
        call = nullptr;
    }
    if (code == nullptr) return;
    noteChild(pid, code, lastingCall(call));
}

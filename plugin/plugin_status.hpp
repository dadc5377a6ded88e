#pragma once
// The process's record of every native plugin library it tried to use: load
// state, identity, documents, last error and recent runtime events, keyed by
// the normalized library path. Written by the loader, the delegate manager,
// the plugin controllers and the settings operations; read as a deep copy.
//
// A record's identity, state and message are set in one operation: a reader
// never sees a state the loader passes through (a held plugin is never
// "Loaded", not for a moment).
//
// Threads: any. Locks: one plain mutex held for each whole operation; nothing
// else is called or locked under it but the state observer (tests), which
// takes nothing but a lock of its own and never calls the registry.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::plugin {

enum class PluginState : std::int32_t {
    Loaded = 0,
    NotAPlugin = 1,
    FailedToLoad = 2,
    ValidationFailed = 3,
    BackendInitFailed = 4,
    PendingRestart = 5,          // only in the store's plugin list
    RemovedRestartRequired = 6,  // only in the store's plugin list
    Held = 7,                    // not loaded on its own: see the hold's note (plugin_hold.hpp)
};

// The word the Plugins window shows for a state; "?" for any other value.
const char* pluginStateWord(PluginState state);

struct PluginEvent {
    std::int64_t time = 0;  // 100 ns units since 1970-01-01 UTC
    std::string code;
    std::string message;

    friend bool operator==(const PluginEvent&, const PluginEvent&) = default;
};

struct PluginStatus {
    std::string path;  // normalized library path; the key
    std::string fileName;
    PluginState state = PluginState::FailedToLoad;
    std::string pluginId;
    std::string version;
    std::string controllerType;
    std::string name;
    std::string vendor;
    std::string description;
    std::string packageDir;
    std::string sha256;
    std::optional<std::string> readmePath;
    std::optional<std::string> licensePath;
    std::optional<std::string> lastError;
    std::vector<PluginEvent> events;  // oldest first, at most 100
};

inline constexpr std::size_t kMaxPluginEvents = 100;

// What a plugin's package says it is: the fields a record shows besides its state.
struct PluginIdentity {
    std::string pluginId;
    std::string version;
    std::string controllerType;
    std::string name;
    std::string vendor;
    std::string description;
    std::string packageDir;
    std::string sha256;
    std::optional<std::string> readmePath;
    std::optional<std::string> licensePath;
};

// Called with each state a record is given, in order (for tests).
using PluginStateObserver = std::function<void(const std::string& path, PluginState state)>;

class PluginStatusRegistry {
public:
    void recordPluginEvent(const std::string& path, const std::string& code, const std::string& message);
    void setPluginState(const std::string& path, PluginState state, const std::string& message,
                        const std::string& controllerType, const std::string& name, const std::string& pluginId,
                        const std::string& version);
    void setPluginLoaded(const std::string& path, const std::string& pluginId, const std::string& version,
                         const std::string& controllerType, const std::string& name, const std::string& vendor,
                         const std::string& description, const std::string& packageDir, const std::string& sha256,
                         const std::optional<std::string>& readmePath, const std::optional<std::string>& licensePath);
    // The identity, the state and its message (none: cleared) at once.
    void setPluginRecord(const std::string& path, const PluginIdentity& identity, PluginState state,
                         const std::optional<std::string>& message);
    // Every record, sorted by path in byte order.
    std::vector<PluginStatus> snapshotPluginStatuses() const;
    void setStateObserver(PluginStateObserver observer);

private:
    struct Record {
        PluginStatus status;  // `events` unused here
        std::deque<PluginEvent> events;
    };
    // The mutex must be held.
    Record& findOrCreatePluginStatus(const std::string& path);

    // The mutex must be held.
    void observe(const std::string& path, PluginState state) const;

    mutable std::mutex mutex_;
    std::deque<Record> records_;  // in order of creation
    PluginStateObserver observer_;
};

// The process's registry, created on first use.
PluginStatusRegistry& pluginStatusRegistry();

void recordPluginEvent(const std::string& path, const std::string& code, const std::string& message);
void setPluginState(const std::string& path, PluginState state, const std::string& message,
                    const std::string& controllerType, const std::string& name, const std::string& pluginId,
                    const std::string& version);
void setPluginLoaded(const std::string& path, const std::string& pluginId, const std::string& version,
                     const std::string& controllerType, const std::string& name, const std::string& vendor,
                     const std::string& description, const std::string& packageDir, const std::string& sha256,
                     const std::optional<std::string>& readmePath, const std::optional<std::string>& licensePath);
void setPluginRecord(const std::string& path, const PluginIdentity& identity, PluginState state,
                     const std::optional<std::string>& message);
std::vector<PluginStatus> snapshotPluginStatuses();

}  // namespace orvane::plugin

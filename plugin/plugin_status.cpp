/*
 * Keeps one record per plugin library path behind a single mutex and hands out sorted copies. A
 * writer locks, finds or creates the record for its path and changes it; the state setters then
 * tell the observer before they unlock. Events sit in a bounded queue beside the status and join
 * it only in a snapshot. No order of calls is needed, since whichever writer names a path first
 * creates its record. The free functions at the end forward to one process-wide instance.
 */
#include "plugin/plugin_status.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

namespace orvane::plugin {

namespace {

// One second is 10,000,000 units. The system clock can be set back, so event times need not rise
// with their order in the queue.
std::int64_t wallClock100ns() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}

// Goes through char8_t strings so that the path library reads the bytes as UTF-8 and not in the
// platform's narrow encoding. "/opt/p/demo.so" gives "demo.so"; a path that ends in a separator
// gives an empty name.
std::string lastComponent(const std::string& utf8Path) {
    const std::u8string u8 =
        std::filesystem::path(std::u8string(utf8Path.begin(), utf8Path.end())).filename().u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace

const char* pluginStateWord(PluginState state) {
    switch (state) {
        case PluginState::Loaded: return "Loaded";
        case PluginState::NotAPlugin: return "Not a Orvane plugin";
        case PluginState::FailedToLoad: return "Failed to load";
        case PluginState::ValidationFailed: return "Validation failed";
        case PluginState::BackendInitFailed: return "Backend init failed";
        case PluginState::PendingRestart: return "Pending restart";
        case PluginState::RemovedRestartRequired: return "Removed, restart required";
        case PluginState::Held: return "Held";
    }
    return "?";
}

// Compares paths exactly, so two spellings of one file make two records. The reference survives
// later additions, because a deque does not move its elements when it grows at the end.
PluginStatusRegistry::Record& PluginStatusRegistry::findOrCreatePluginStatus(const std::string& path) {
    for (auto& record : records_)
        if (record.status.path == path) return record;
    Record& record = records_.emplace_back();
    // The other fields keep their defaults: a path first named by an event shows FailedToLoad
    // until a setter gives it a state.
    record.status.path = path;
    record.status.fileName = lastComponent(path);
    return record;
}

void PluginStatusRegistry::recordPluginEvent(const std::string& path, const std::string& code,
                                             const std::string& message) {
    std::lock_guard lock(mutex_);
    auto& events = findOrCreatePluginStatus(path).events;
    // Added first and trimmed after, so the 101st event pushes out the oldest.
    events.push_back({wallClock100ns(), code, message});
    while (events.size() > kMaxPluginEvents) events.pop_front();
}

// Merges into the record: an empty controllerType, name, pluginId or version keeps what is there,
// and vendor, sha256 and the other fields without a parameter stay too. The message replaces
// lastError even when empty, which leaves an empty text and not nullopt.
void PluginStatusRegistry::setPluginState(const std::string& path, PluginState state, const std::string& message,
                                          const std::string& controllerType, const std::string& name,
                                          const std::string& pluginId, const std::string& version) {
    std::lock_guard lock(mutex_);
    auto& s = findOrCreatePluginStatus(path).status;
    s.state = state;
    s.lastError = message;
    if (!controllerType.empty()) s.controllerType = controllerType;
    if (!name.empty()) s.name = name;
    if (!pluginId.empty()) s.pluginId = pluginId;
    if (!version.empty()) s.version = version;
    observe(path, state);
}

void PluginStatusRegistry::setPluginLoaded(const std::string& path, const std::string& pluginId,
                                           const std::string& version, const std::string& controllerType,
                                           const std::string& name, const std::string& vendor,
                                           const std::string& description, const std::string& packageDir,
                                           const std::string& sha256, const std::optional<std::string>& readmePath,
                                           const std::optional<std::string>& licensePath) {
    setPluginRecord(path,
                    {pluginId, version, controllerType, name, vendor, description, packageDir, sha256, readmePath,
                     licensePath},
                    PluginState::Loaded, std::nullopt);
}

// Replaces the whole identity, so an empty field erases the earlier text, unlike in
// setPluginState. The record's events and fileName stay.
void PluginStatusRegistry::setPluginRecord(const std::string& path, const PluginIdentity& identity, PluginState state,
                                           const std::optional<std::string>& message) {
    std::lock_guard lock(mutex_);
    auto& s = findOrCreatePluginStatus(path).status;
    s.state = state;
    s.pluginId = identity.pluginId;
    s.version = identity.version;
    s.controllerType = identity.controllerType;
    s.name = identity.name;
    s.vendor = identity.vendor;
    s.description = identity.description;
    s.packageDir = identity.packageDir;
    s.sha256 = identity.sha256;
    s.readmePath = identity.readmePath;
    s.licensePath = identity.licensePath;
    s.lastError = message;
    observe(path, state);
}

// An empty function turns observing off. As observe runs under the same mutex, no call of the
// former observer is still running once this returns.
void PluginStatusRegistry::setStateObserver(PluginStateObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void PluginStatusRegistry::observe(const std::string& path, PluginState state) const {
    if (observer_) observer_(path, state);
}

std::vector<PluginStatus> PluginStatusRegistry::snapshotPluginStatuses() const {
    // Filled under the lock but sorted after its release: the sort touches only this local copy,
    // so writers need not wait for it.
    std::vector<PluginStatus> out;
    {
        std::lock_guard lock(mutex_);
        out.reserve(records_.size());
        for (const auto& record : records_) {
            PluginStatus copy = record.status;
            copy.events.assign(record.events.begin(), record.events.end());
            out.push_back(std::move(copy));
        }
    }
    // std::string compares as unsigned bytes, a prefix first.
    std::sort(out.begin(), out.end(), [](const PluginStatus& a, const PluginStatus& b) { return a.path < b.path; });
    return out;
}

PluginStatusRegistry& pluginStatusRegistry() {
    // Initialised once even when several threads make the first call together.
    static PluginStatusRegistry registry;
    return registry;
}

void recordPluginEvent(const std::string& path, const std::string& code, const std::string& message) {
    pluginStatusRegistry().recordPluginEvent(path, code, message);
}
void setPluginState(const std::string& path, PluginState state, const std::string& message,
                    const std::string& controllerType, const std::string& name, const std::string& pluginId,
                    const std::string& version) {
    pluginStatusRegistry().setPluginState(path, state, message, controllerType, name, pluginId, version);
}
void setPluginLoaded(const std::string& path, const std::string& pluginId, const std::string& version,
                     const std::string& controllerType, const std::string& name, const std::string& vendor,
                     const std::string& description, const std::string& packageDir, const std::string& sha256,
                     const std::optional<std::string>& readmePath, const std::optional<std::string>& licensePath) {
    pluginStatusRegistry().setPluginLoaded(path, pluginId, version, controllerType, name, vendor, description,
                                           packageDir, sha256, readmePath, licensePath);
}
void setPluginRecord(const std::string& path, const PluginIdentity& identity, PluginState state,
                     const std::optional<std::string>& message) {
    pluginStatusRegistry().setPluginRecord(path, identity, state, message);
}
std::vector<PluginStatus> snapshotPluginStatuses() { return pluginStatusRegistry().snapshotPluginStatuses(); }

}  // namespace orvane::plugin

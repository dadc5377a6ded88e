/*
 * Keeps a note on disk in each plugin store of the plugin calls in progress, so that calls cut off
 * by a crash can be named later. Constructing a PluginCallMark adds its call to a process-wide
 * list and rewrites the note; destroying it takes the call out and rewrites the note, or deletes
 * it once the list is empty. A process that dies inside a call leaves the note behind for
 * takeCrashedPluginCalls. One mutex guards both the list and the file work.
 */
#include "plugin/plugin_call_marker.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/log.hpp"
#include "platform/file_replace.hpp"
#include "platform/process_alive.hpp"

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

// Through u8string the bytes are read as UTF-8 whatever the platform's narrow encoding is.
fs::path fromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Calls are keyed by store directory as spelled, each with a token, so two equal calls on
// different threads stay distinct.
struct MarkRegistry {
    std::mutex mutex;
    unsigned long long nextToken = 1;
    std::map<std::string, std::vector<std::pair<unsigned long long, MarkedPluginCall>>> byStore;
};

MarkRegistry& markRegistry() {
    static MarkRegistry registry;
    return registry;
}

// Called with the registry's mutex held.
void writeMarker(const std::string& store, const std::vector<std::pair<unsigned long long, MarkedPluginCall>>& calls) {
    const fs::path path = fromUtf8(pluginCallMarkerPath(store));
    std::error_code ec;
    if (calls.empty()) {
        fs::remove(path, ec);
        return;
    }
    std::vector<MarkedPluginCall> list;
    list.reserve(calls.size());
    for (const auto& entry : calls) list.push_back(entry.second);
    // A note that cannot be written only loses the way back; the call goes on.
    (void)platform::replaceFileContents(path, renderPluginCallMarker(platform::currentProcessId(), list));
}

}  // namespace

std::string pluginCallMarkerPath(const std::string& storeDirectory) {
    const std::u8string joined = (fromUtf8(storeDirectory) / ".plugin-calls").u8string();
    return std::string(joined.begin(), joined.end());
}

// Climbs three levels: "/s/a/b/c" gives "/s". A trailing slash counts as a level of its own, so
// the path must come without one.
std::string storeOfRevision(const std::string& revisionDir) {
    if (revisionDir.empty()) return {};
    const std::u8string store = fromUtf8(revisionDir).parent_path().parent_path().parent_path().u8string();
    return std::string(store.begin(), store.end());
}

std::string renderPluginCallMarker(int pid, const std::vector<MarkedPluginCall>& calls) {
    std::string text = "pid " + std::to_string(pid) + "\n";
    for (const auto& c : calls) text += "call " + c.pluginId + "\t" + c.libraryPath + "\t" + c.call + "\n";
    return text;
}

// Strict: one malformed line rejects the whole note, and `calls` may then hold the entries read
// before it.
bool parsePluginCallMarker(const std::string& text, int& pid, std::vector<MarkedPluginCall>& calls) {
    calls.clear();
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.rfind("pid ", 0) != 0) return false;
    try {
        std::size_t used = 0;
        pid = std::stoi(line.substr(4), &used);
        // stoi stops at the first non-digit: "12x" gives 12 with 1 of 3 characters unused, so it
        // is refused.
        if (used != line.size() - 4) return false;
    } catch (...) {
        return false;
    }
    while (std::getline(in, line)) {
        if (line.rfind("call ", 0) != 0) return false;
        const std::string rest = line.substr(5);
        const auto tab1 = rest.find('\t');
        // The first two tabs split the line, so further tabs stay in the call name.
        const auto tab2 = tab1 == std::string::npos ? std::string::npos : rest.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) return false;
        calls.push_back({rest.substr(0, tab1), rest.substr(tab1 + 1, tab2 - tab1 - 1), rest.substr(tab2 + 1)});
    }
    return true;
}

PluginCallMark::PluginCallMark(std::string storeDirectory, MarkedPluginCall call) : store_(std::move(storeDirectory)) {
    if (store_.empty()) return;
    auto& registry = markRegistry();
    std::lock_guard lock(registry.mutex);
    token_ = registry.nextToken++;
    auto& calls = registry.byStore[store_];
    calls.emplace_back(token_, std::move(call));
    writeMarker(store_, calls);
}

PluginCallMark::~PluginCallMark() {
    if (store_.empty()) return;
    auto& registry = markRegistry();
    std::lock_guard lock(registry.mutex);
    auto& calls = registry.byStore[store_];
    // Found by token, not position, as marks on several threads may end in any order.
    std::erase_if(calls, [&](const auto& entry) { return entry.first == token_; });
    writeMarker(store_, calls);
}

// Must run before this process's first mark on the store, which replaces the note with its own
// calls.
std::vector<MarkedPluginCall> takeCrashedPluginCalls(const std::string& storeDirectory) {
    if (storeDirectory.empty()) return {};
    auto& registry = markRegistry();
    std::lock_guard lock(registry.mutex);
    const fs::path path = fromUtf8(pluginCallMarkerPath(storeDirectory));
    const platform::FileReadResult read = platform::readWholeFile(path, kMaxMarkerBytes);
    if (read.status == platform::FileReadStatus::Missing) return {};
    int pid = 0;
    std::vector<MarkedPluginCall> calls;
    if (read.status != platform::FileReadStatus::Ok || !parsePluginCallMarker(read.contents, pid, calls)) {
        log::logErrorJoined(
            "Plugin: the note of plugin calls", pluginCallMarkerPath(storeDirectory), "cannot be used and is removed:",
            read.status == platform::FileReadStatus::Ok ? std::string("not in its format") : read.error);
        std::error_code ec;
        fs::remove(path, ec);
        return {};
    }
    // Another program on this store is inside a plugin call right now.
    if (pid != platform::currentProcessId() && platform::processIsRunning(pid)) return {};
    // A note bearing this process's own id also gets here and counts as left behind. Deleting it
    // means the same calls are not handed out twice.
    std::error_code ec;
    fs::remove(path, ec);
    return calls;
}

}  // namespace orvane::plugin

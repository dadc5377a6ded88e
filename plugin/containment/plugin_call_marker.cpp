#include "plugin/containment/plugin_call_marker.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.hpp"
#include "platform/fatal_signal.hpp"
#include "platform/file_replace.hpp"
#include "platform/process_alive.hpp"

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMarkerBytes = 64 * 1024;
// Notes looked at per start: a store folder full of them must not hold it.
constexpr std::size_t kMaxNotes = 64;
constexpr std::string_view kNoteName = ".plugin-calls";
constexpr std::string_view kCrashName = ".plugin-calls-crash-";

// The call the current thread is inside, for the fatal-signal and exit hooks.
thread_local PluginCallHere::Record* callHere = nullptr;
// One record per process: the first thread to die inside a call wrote it, and
// whatever fails after (another thread inside exit's teardown) is a consequence.
std::atomic<bool> recordWritten{false};

void writeAll(int fd, const char* data, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Runs on the dying thread: only open/write/close on what was made before.
void writeRecordHere(const char* how) {
    const PluginCallHere::Record* record = callHere;
    if (record == nullptr || record->path.empty()) return;
    const char* call = record->call.load(std::memory_order_acquire);
    if (call == nullptr) return;  // between calls: the host's own fault, or its own exit
    if (recordWritten.exchange(true, std::memory_order_acq_rel)) return;
    const int fd = ::open(record->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, record->prefix.data(), record->prefix.size());
    writeAll(fd, call, std::strlen(call));
    writeAll(fd, how, std::strlen(how));
    writeAll(fd, "\n", 1);
    ::close(fd);
}

void recordCrashHere() { writeRecordHere(""); }
// exit and quick_exit run their handlers on the thread that called them; our
// own programs end with _Exit, which runs none.
void recordExitHere() { writeRecordHere(" (it called exit)"); }
void recordQuickExitHere() { writeRecordHere(" (it called quick_exit)"); }

// The host itself ends with exit (not inside a plugin call): a call left
// behind that dies in the teardown that follows is no evidence against its plugin.
void hostExits() {
    const PluginCallHere::Record* record = callHere;
    if (record == nullptr || record->call.load(std::memory_order_acquire) == nullptr) {
        recordWritten.store(true, std::memory_order_release);
    }
}
// A plugin that calls exit inside a call asked for the process to end: it
// ends at once with that status, since tearing the program's statics down
// under its running threads would only fail in other ways.
void onExitWith(int status) {
    const PluginCallHere::Record* record = callHere;
    const bool insideCall = record != nullptr && record->call.load(std::memory_order_acquire) != nullptr;
    recordExitHere();
    hostExits();
    if (insideCall) std::_Exit(status);
}
#ifdef __GLIBC__
void onExit(int status, void* /*unused*/) { onExitWith(status); }
#else
void onExit() { onExitWith(EXIT_FAILURE); }
#endif
void onQuickExit() {
    recordQuickExitHere();
    hostExits();
}

void installRecordHooks() {
    platform::installFatalSignalHook(recordCrashHere);
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef __GLIBC__
        (void)::on_exit(onExit, nullptr);
#else
        (void)std::atexit(onExit);
#endif
        (void)std::at_quick_exit(onQuickExit);
    });
}

fs::path fromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace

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

bool parsePluginCallMarker(const std::string& text, int& pid, std::vector<MarkedPluginCall>& calls) {
    calls.clear();
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.rfind("pid ", 0) != 0) return false;
    try {
        std::size_t used = 0;
        pid = std::stoi(line.substr(4), &used);
        if (used != line.size() - 4) return false;
    } catch (...) {
        return false;
    }
    while (std::getline(in, line)) {
        if (line.rfind("call ", 0) != 0) return false;
        const std::string rest = line.substr(5);
        const auto tab1 = rest.find('\t');
        const auto tab2 = tab1 == std::string::npos ? std::string::npos : rest.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) return false;
        calls.push_back({rest.substr(0, tab1), rest.substr(tab1 + 1, tab2 - tab1 - 1), rest.substr(tab2 + 1)});
    }
    return true;
}

PluginCallHere::PluginCallHere(const std::string& storeDirectory, const MarkedPluginCall& call)
    : PluginCallHere(storeDirectory, call.pluginId, call.libraryPath) {
    record_.firstCall = call.call;
    record_.call.store(record_.firstCall.c_str(), std::memory_order_release);
}

PluginCallHere::PluginCallHere(const std::string& storeDirectory, const std::string& pluginId,
                               const std::string& libraryPath) {
    // Without a store the slot is still named (for a call left behind); no record is written.
    if (!storeDirectory.empty()) {
        installRecordHooks();
        record_.path = pluginCrashRecordPath(storeDirectory, platform::currentProcessId());
        std::string text = renderPluginCallMarker(platform::currentProcessId(), {{pluginId, libraryPath, ""}});
        text.pop_back();  // the line's end comes after the call's name
        record_.prefix = std::move(text);
    }
    previous_ = callHere;
    callHere = &record_;
}

PluginCallHere::~PluginCallHere() {
    if (callHere == &record_) callHere = previous_;
}

void PluginCallHere::setCall(const char* call) {
    // The record is this thread's own: only the fatal-signal hook reads it elsewhere.
    if (Record* record = callHere) record->call.store(call, std::memory_order_release);
}

const char* PluginCallHere::currentCall() {
    const Record* record = callHere;
    return record != nullptr ? record->call.load(std::memory_order_acquire) : nullptr;
}

std::string pluginCrashRecordPath(const std::string& storeDirectory, int pid) {
    const std::u8string joined =
        (fromUtf8(storeDirectory) / (std::string(kCrashName) + std::to_string(pid))).u8string();
    return std::string(joined.begin(), joined.end());
}

namespace {

bool isCrashRecordName(const std::string& name) {
    if (name.size() <= kCrashName.size() || name.rfind(kCrashName, 0) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kCrashName.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool isNoteName(const std::string& name) {
    if (name == kNoteName) return true;
    if (name.size() <= kNoteName.size() + 1 || name.rfind(std::string(kNoteName) + "-", 0) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kNoteName.size()) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The calls of one crash record (removed); none when it cannot be used.
std::vector<MarkedPluginCall> takeRecord(const fs::path& path) {
    const platform::FileReadResult read = platform::readWholeFile(path, kMaxMarkerBytes);
    if (read.status == platform::FileReadStatus::Missing) return {};
    std::vector<MarkedPluginCall> calls;
    int pid = 0;
    std::error_code ec;
    const std::u8string shown = path.u8string();
    if (read.status != platform::FileReadStatus::Ok || !parsePluginCallMarker(read.contents, pid, calls)) {
        log::logErrorJoined(
            "Plugin: the crash record", std::string(shown.begin(), shown.end()), "cannot be used and is removed:",
            read.status == platform::FileReadStatus::Ok ? std::string("not in its format") : read.error);
        calls.clear();
    }
    fs::remove(path, ec);
    return calls;
}

}  // namespace

std::vector<MarkedPluginCall> takeCrashedPluginCalls(const std::string& storeDirectory) {
    if (storeDirectory.empty()) return {};
    static std::mutex mutex;  // two loads of one store in this process take each record once
    std::lock_guard lock(mutex);
    std::vector<fs::path> notes;
    std::vector<fs::path> records;
    std::error_code ec;
    for (fs::directory_iterator it(fromUtf8(storeDirectory), ec), end; !ec && it != end; it.increment(ec)) {
        const std::u8string name8 = it->path().filename().u8string();
        const std::string name(name8.begin(), name8.end());
        if (isNoteName(name)) notes.push_back(it->path());
        if (isCrashRecordName(name)) records.push_back(it->path());
        if (notes.size() + records.size() >= kMaxNotes) break;
    }
    // A note only says a call was running when its program ended, which may
    // have been from outside: no plugin is held for it.
    for (const auto& note : notes) fs::remove(note, ec);
    std::sort(records.begin(), records.end());
    // A record is written only as its program dies, by the thread inside the
    // call: one with this program's id is from an earlier program that had it.
    std::vector<MarkedPluginCall> crashed;
    for (const auto& record : records) {
        for (auto& call : takeRecord(record)) crashed.push_back(std::move(call));
    }
    return crashed;
}

}  // namespace orvane::plugin

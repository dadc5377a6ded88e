#include "plugin/containment/crash_record.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/log.hpp"
#include "platform/file_modes.hpp"
#include "platform/file_replace.hpp"
#include "platform/forked_child.hpp"

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMarkerBytes = 64 * 1024;
// Notes looked at per start: a store folder full of them must not hold it.
constexpr std::size_t kMaxNotes = 64;
constexpr std::string_view kNoteName = ".plugin-calls";
constexpr std::string_view kCrashName = ".plugin-calls-crash-";
// Written under a name of its own, then renamed: a reader sees the whole
// record or none.
constexpr std::string_view kPartial = ".part";

enum RecordState : int { kNoRecord = 0, kWriting = 1, kRecordDone = 2 };
std::atomic<int> recordState{kNoRecord};
// The record written, and the thread that wrote it: until the process dies
// of its fault it may still be withdrawn (the thread carried on).
char writtenPath[4096];
std::atomic<long> writtenBy{0};
std::atomic<bool> keptAtTheEnd{false};  // the thread keeps faulting: the record stays

// The record is written by the system calls themselves: the program's own
// open and close (its descriptor hooks) take a lock another thread may hold
// as this one dies, or may be inside a fork, and may allocate.
void writeAll(int fd, const char* data, std::size_t left) {
    while (left > 0) {
        const long n = ::syscall(SYS_write, fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

long thisThread() { return ::syscall(SYS_gettid); }

void removeFile(const char* path) { (void)::syscall(SYS_unlinkat, AT_FDCWD, path, 0); }

void writeRecordFile(const char* path, const char* partialPath, const char* const* pieces, std::size_t count) {
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, partialPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd < 0) return;
    (void)::syscall(SYS_fchmod, fd, platform::ownMode(platform::kOwnFileMode));
    for (std::size_t i = 0; i < count; ++i) writeAll(fd, pieces[i], std::strlen(pieces[i]));
    (void)::syscall(SYS_close, fd);
    (void)::syscall(SYS_renameat2, AT_FDCWD, partialPath, AT_FDCWD, path, 0U);
}

fs::path fromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace

bool claimCrashRecord() {
    // A child forked from the program ends nothing of the program's.
    if (platform::inForkedChild()) return false;
    int expected = kNoRecord;
    if (recordState.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return true;
    // Another thread writes the record: let it finish (bounded; nanosleep is async-signal-safe).
    for (int i = 0; i < 2000 && recordState.load(std::memory_order_acquire) == kWriting; ++i) {
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

void writeClaimedCrashRecord(const char* path, const char* partialPath, const char* const* pieces, std::size_t count) {
    writeRecordFile(path, partialPath, pieces, count);
    const std::size_t length = std::strlen(path);
    if (length < sizeof writtenPath) {
        std::memcpy(writtenPath, path, length + 1);
        keptAtTheEnd.store(false, std::memory_order_relaxed);
        writtenBy.store(thisThread(), std::memory_order_release);
    }
    recordState.store(kRecordDone, std::memory_order_release);
}

namespace {

// The record this thread wrote, when it did and it may still go.
bool writtenHere() {
    return recordState.load(std::memory_order_acquire) == kRecordDone &&
           writtenBy.load(std::memory_order_acquire) == thisThread();
}

}  // namespace

void withdrawCrashRecordWrittenHere() {
    if (platform::inForkedChild() || !writtenHere()) return;
    removeFile(writtenPath);
    writtenBy.store(0, std::memory_order_relaxed);
    // Not dead after all: a later crash writes its record.
    recordState.store(kNoRecord, std::memory_order_release);
}

void rewriteCrashRecordWrittenHere(const char* partialPath, const char* const* pieces, std::size_t count) {
    if (platform::inForkedChild() || !writtenHere()) return;
    if (count > 0) writeRecordFile(writtenPath, partialPath, pieces, count);
    keptAtTheEnd.store(true, std::memory_order_release);
}

void hostEndsTheProcess() {
    int expected = kNoRecord;
    if (recordState.compare_exchange_strong(expected, kRecordDone, std::memory_order_acq_rel)) return;
    // The process did not die of the fault it recorded: its thread carried on
    // past it. One that keeps faulting is named for that.
    if (expected == kRecordDone && writtenBy.load(std::memory_order_acquire) != 0 &&
        !keptAtTheEnd.load(std::memory_order_acquire) && !platform::inForkedChild()) {
        removeFile(writtenPath);
        writtenBy.store(0, std::memory_order_relaxed);
    }
}

std::string storeOfRevision(const std::string& revisionDir) {
    if (revisionDir.empty()) return {};
    const std::u8string store = fromUtf8(revisionDir).parent_path().parent_path().parent_path().u8string();
    return std::string(store.begin(), store.end());
}

std::string pluginCrashRecordPath(const std::string& storeDirectory, int pid) {
    const std::u8string joined =
        (fromUtf8(storeDirectory) / (std::string(kCrashName) + std::to_string(pid))).u8string();
    return std::string(joined.begin(), joined.end());
}

std::string partialCrashRecordPath(const std::string& recordPath) { return recordPath + std::string(kPartial); }

std::string crashRecordPrefix(int pid, const std::string& pluginId, const std::string& libraryPath) {
    std::string text = renderPluginCallMarker(pid, {{pluginId, libraryPath, ""}});
    text.pop_back();  // the line's end comes after the call's name
    return text;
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

namespace {

bool isCrashRecordName(const std::string& name) {
    if (name.size() <= kCrashName.size() || name.rfind(kCrashName, 0) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kCrashName.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// A record whose writer died before renaming it: never whole.
bool isPartialRecordName(const std::string& name) {
    constexpr std::string_view partial = kPartial;
    if (name.size() <= kCrashName.size() + partial.size() || name.rfind(kCrashName, 0) != 0) return false;
    return isCrashRecordName(name.substr(0, name.size() - partial.size())) &&
           name.compare(name.size() - partial.size(), partial.size(), partial) == 0;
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
        if (isNoteName(name) || isPartialRecordName(name)) notes.push_back(it->path());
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

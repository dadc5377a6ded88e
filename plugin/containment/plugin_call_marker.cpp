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
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "core/log.hpp"
#include "platform/alt_signal_stack.hpp"
#include "platform/dynamic_library.hpp"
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
// One record per process: the first thread to die inside a call writes it,
// and whatever fails after (another thread inside exit's teardown) is a
// consequence. A thread that dies while the first still writes waits for it
// (the process ends with whichever thread returns to the signal first).
enum RecordState : int { kNoRecord = 0, kWriting = 1, kRecordDone = 2 };
std::atomic<int> recordState{kNoRecord};

bool claimRecord() {
    int expected = kNoRecord;
    if (recordState.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return true;
    // Another thread writes the record: let it finish (bounded; nanosleep is async-signal-safe).
    for (int i = 0; i < 2000 && recordState.load(std::memory_order_acquire) == kWriting; ++i) {
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

void writeAll(int fd, const char* data, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Written under a name of its own, then renamed: a reader sees the whole
// record or none.
constexpr std::string_view kPartial = ".part";
constexpr std::size_t kMaxRecordPath = 4096;

void writeRecordFile(const char* path, const char* partial, const char* const* pieces, std::size_t count) {
    const int fd = ::open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (std::size_t i = 0; i < count; ++i) writeAll(fd, pieces[i], std::strlen(pieces[i]));
    ::close(fd);
    ::rename(partial, path);
}

// Runs on the dying thread: only open/write/close on what was made before.
// True when this thread is inside a host call (whether or not it wrote).
bool writeCallRecordHere(const char* how, const char* slot = nullptr) {
    const PluginCallHere::Record* record = callHere;
    if (record == nullptr) return false;
    const char* call = slot != nullptr ? slot : record->call.load(std::memory_order_acquire);
    if (call == nullptr) return true;  // between calls: the host's own fault, or its own exit
    if (record->path.empty() || !claimRecord()) return true;
    const char* pieces[] = {record->prefix.c_str(), call, how, "\n"};
    writeRecordFile(record->path.c_str(), record->partialPath.c_str(), pieces, 4);
    recordState.store(kRecordDone, std::memory_order_release);
    return true;
}

// The code of each loaded plugin library, for a crash on a thread of its own:
// filled by the loading thread, read by the signal handler without a lock.
struct PluginCode {
    static constexpr std::size_t kMaxRanges = 8;
    std::atomic<bool> live{false};
    std::size_t rangeCount = 0;
    std::uintptr_t begin[kMaxRanges] = {};
    std::uintptr_t end[kMaxRanges] = {};
    char path[kMaxRecordPath + 1] = {};
    char partialPath[kMaxRecordPath + kPartial.size() + 1] = {};
    char text[kMaxRecordPath + 1024] = {};  // the whole record
    char library[kMaxRecordPath + 1] = {};
};
constexpr std::size_t kMaxPluginCode = 64;
PluginCode pluginCode[kMaxPluginCode];
std::mutex pluginCodeMutex;  // between loaders only; never taken by the handler

const PluginCode* pluginCodeHolding(std::uintptr_t address) {
    if (address == 0) return nullptr;
    for (const PluginCode& code : pluginCode) {
        if (!code.live.load(std::memory_order_acquire)) continue;
        for (std::size_t r = 0; r < code.rangeCount; ++r) {
            if (address >= code.begin[r] && address < code.end[r]) return &code;
        }
    }
    return nullptr;
}

// The words just above the stack pointer, read without faulting (a word past
// the stack's end is simply not there): the first that is an address in a
// plugin's code is a return address into it.
const PluginCode* pluginCodeOnStack(std::uintptr_t stackPointer) {
    constexpr std::size_t kWordsPerRead = 256;
    constexpr std::size_t kReads = 8;  // 16 KiB of stack at most
    if (stackPointer == 0) return nullptr;
    std::uintptr_t words[kWordsPerRead];
    for (std::size_t read = 0; read < kReads; ++read) {
        const std::uintptr_t from = stackPointer + read * sizeof(words);
        iovec local{words, sizeof(words)};
        iovec remote{reinterpret_cast<void*>(from), sizeof(words)};  // NOLINT(performance-no-int-to-ptr)
        const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (n <= 0) return nullptr;
        for (std::size_t k = 0; k < static_cast<std::size_t>(n) / sizeof(std::uintptr_t); ++k) {
            if (const PluginCode* code = pluginCodeHolding(words[k])) return code;
        }
        if (static_cast<std::size_t>(n) < sizeof(words)) return nullptr;
    }
    return nullptr;
}

// The host's own program: a crash in it on a thread of the host is the host's.
std::atomic<std::uintptr_t> hostBegin{0};
std::atomic<std::uintptr_t> hostEnd{0};

// A thread in no host call: the plugin whose code faulted, or whose code
// called what faulted (the C library, the C++ runtime), is named.
void writeOwnThreadRecordHere(const platform::FatalSignalContext& context) {
    const PluginCode* code = pluginCodeHolding(context.programCounter);
    if (code == nullptr) {
        const std::uintptr_t pc = context.programCounter;
        if (pc >= hostBegin.load(std::memory_order_relaxed) && pc < hostEnd.load(std::memory_order_relaxed)) return;
        code = pluginCodeOnStack(context.stackPointer);
    }
    if (code == nullptr || !claimRecord()) return;
    const char* pieces[] = {code->text};
    writeRecordFile(code->path, code->partialPath, pieces, 1);
    recordState.store(kRecordDone, std::memory_order_release);
}

void recordCrashHere(const platform::FatalSignalContext& context) {
    if (writeCallRecordHere("")) return;
    writeOwnThreadRecordHere(context);
}
// exit and quick_exit run their handlers on the thread that called them; our
// own programs end with _Exit, which runs none.
void recordExitHere() { (void)writeCallRecordHere(" (it called exit)"); }
void recordQuickExitHere() { (void)writeCallRecordHere(" (it called quick_exit)"); }

// The host itself ends with exit (not inside a plugin call): a call left
// behind that dies in the teardown that follows is no evidence against its plugin.
void hostExits() {
    const PluginCallHere::Record* record = callHere;
    if (record == nullptr || record->call.load(std::memory_order_acquire) == nullptr) {
        int expected = kNoRecord;
        recordState.compare_exchange_strong(expected, kRecordDone, std::memory_order_acq_rel);
    }
}
// A plugin that calls exit inside a call asked for the process to end: it
// ends at once with that status, since tearing the program's statics down
// under its running threads would only fail in other ways. What was written
// to stdio is flushed first.
void onExitWith(int status) {
    const PluginCallHere::Record* record = callHere;
    const bool insideCall = record != nullptr && record->call.load(std::memory_order_acquire) != nullptr;
    recordExitHere();
    hostExits();
    if (insideCall) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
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
        if (const auto host = platform::loadedImageHolding(reinterpret_cast<const void*>(&installRecordHooks))) {
            std::uintptr_t begin = UINTPTR_MAX;
            std::uintptr_t end = 0;
            for (const auto& [b, e] : host->codeSegments) {
                begin = std::min(begin, b);
                end = std::max(end, e);
            }
            if (begin < end) {
                hostBegin.store(begin, std::memory_order_relaxed);
                hostEnd.store(end, std::memory_order_relaxed);
            }
        }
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

void installPluginCrashHooks() {
    platform::keepAltSignalStackForThisThread();
    installRecordHooks();
}

void rememberPluginCode(const std::string& storeDirectory, const std::string& pluginId, const std::string& libraryPath,
                        const std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& codeRanges) {
    if (storeDirectory.empty() || codeRanges.empty()) return;
    installRecordHooks();
    const std::string path = pluginCrashRecordPath(storeDirectory, platform::currentProcessId());
    const std::string partialPath = path + std::string(kPartial);
    const std::string text = renderPluginCallMarker(platform::currentProcessId(),
                                                    {{pluginId, libraryPath, kOwnThreadCall}});
    std::lock_guard lock(pluginCodeMutex);
    PluginCode* free = nullptr;
    for (PluginCode& code : pluginCode) {
        if (code.live.load(std::memory_order_acquire)) {
            if (libraryPath == code.library) return;  // remembered already
        } else if (free == nullptr) {
            free = &code;
        }
    }
    if (free == nullptr || partialPath.size() >= sizeof(free->partialPath) || text.size() >= sizeof(free->text) ||
        libraryPath.size() >= sizeof(free->library)) {
        return;  // such a plugin's own threads are not named
    }
    free->rangeCount = std::min(codeRanges.size(), PluginCode::kMaxRanges);
    for (std::size_t r = 0; r < free->rangeCount; ++r) {
        free->begin[r] = codeRanges[r].first;
        free->end[r] = codeRanges[r].second;
    }
    std::memcpy(free->path, path.c_str(), path.size() + 1);
    std::memcpy(free->partialPath, partialPath.c_str(), partialPath.size() + 1);
    std::memcpy(free->text, text.c_str(), text.size() + 1);
    std::memcpy(free->library, libraryPath.c_str(), libraryPath.size() + 1);
    free->live.store(true, std::memory_order_release);
}

void forgetPluginCode(const std::string& libraryPath) {
    std::lock_guard lock(pluginCodeMutex);
    for (PluginCode& code : pluginCode) {
        if (code.live.load(std::memory_order_acquire) && libraryPath == code.library) {
            code.live.store(false, std::memory_order_release);
        }
    }
}

void pluginThrew(const char* slot) noexcept {
    const PluginCallHere::Record* record = callHere;
    const std::string pluginId = record != nullptr && !record->pluginId.empty() ? record->pluginId : "(unknown)";
    const std::string call = slot != nullptr ? slot : "a call";
    (void)writeCallRecordHere(" (it threw an exception)", slot);
    log::logError("Plugin " + pluginId + ": " + call + " threw an exception; the program ends");
    std::fflush(nullptr);
    std::abort();
}

PluginCallHere::PluginCallHere(const std::string& storeDirectory, const std::string& pluginId,
                               const std::string& libraryPath) {
    record_.pluginId = pluginId;
    // Without a store the slot is still named (for a call left behind); no record is written.
    if (!storeDirectory.empty()) {
        installRecordHooks();
        record_.path = pluginCrashRecordPath(storeDirectory, platform::currentProcessId());
        record_.partialPath = record_.path + std::string(kPartial);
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

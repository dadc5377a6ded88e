#include "plugin/containment/plugin_code_ranges.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/dynamic_library.hpp"
#include "platform/process_alive.hpp"
#include "plugin/containment/crash_record.hpp"

namespace orvane::plugin {

namespace {

// A list of fixed chunks, each published whole before it is linked in: a
// reader walks it without a lock while a loader appends.
constexpr std::size_t kEntriesPerChunk = 32;
struct Chunk {
    std::atomic<PluginCode*> entries[kEntriesPerChunk] = {};
    std::atomic<Chunk*> next{nullptr};
};

// A plugin's package folder, by its real path.
struct Package {
    std::string folder;
    std::string storeDirectory;
    std::string pluginId;
    std::string libraryPath;
};

struct Table {
    Chunk first;
    Chunk* last = &first;           // under `mutex`
    std::size_t lastUsed = 0;       // entries used in `last`, under `mutex`
    std::mutex mutex;               // between loaders only; never taken by a reader
    std::vector<Package> packages;  // under `mutex`
    // Loaded objects found in no package's folder, not looked at again while
    // loaded; under `mutex`.
    std::set<std::pair<std::uintptr_t, std::string>> examined;
    std::atomic<bool> anyPackage{false};  // set once, so a load in a program without plugins costs nothing
    std::size_t unloaded = 0;             // entries Unloaded now, under `mutex`
};

Table& table() {
    static auto* t = new Table;  // never destroyed: plugin threads may end after main
    return *t;
}

using State = PluginCode::State;

// The first entry in `state` that `visit` accepts.
template <class Visit>
const PluginCode* findEntry(State state, Visit&& visit) {
    for (const Chunk* chunk = &table().first; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (const auto& slot : chunk->entries) {
            const PluginCode* code = slot.load(std::memory_order_acquire);
            if (code == nullptr) return nullptr;
            if (code->state.load(std::memory_order_acquire) == state && visit(*code)) return code;
        }
    }
    return nullptr;
}

// /proc/self/maps read a byte at a time from a small buffer: system calls only.
class MapsReader {
public:
    explicit MapsReader(int fd) : fd_(fd) {}
    // The next byte; -1 at the end, -2 when the read failed.
    int next() {
        if (at_ == size_) {
            const ssize_t n = ::read(fd_, buffer_, sizeof(buffer_));
            if (n < 0 && errno == EINTR) return next();
            if (n <= 0) return n == 0 ? -1 : -2;
            size_ = static_cast<std::size_t>(n);
            at_ = 0;
        }
        return static_cast<unsigned char>(buffer_[at_++]);
    }
    // A number in `base` up to the first byte that is no digit; that byte in `stop`.
    std::uintptr_t number(unsigned base, int& stop) {
        std::uintptr_t value = 0;
        for (stop = next(); stop >= 0; stop = next()) {
            unsigned digit = 0;
            if (stop >= '0' && stop <= '9')
                digit = static_cast<unsigned>(stop - '0');
            else if (base == 16 && stop >= 'a' && stop <= 'f')
                digit = static_cast<unsigned>(stop - 'a' + 10);
            else
                break;
            value = value * base + digit;
        }
        return value;
    }
    // Past the next `byte`; false at the end.
    bool skipPast(char byte) {
        for (int c = next(); c >= 0; c = next()) {
            if (c == byte) return true;
        }
        return false;
    }

private:
    int fd_;
    char buffer_[512];
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

// Whether a file (an object) is mapped at `address` now; an anonymous mapping
// (a thread's stack, the heap) is none. Async-signal-safe; what cannot be read
// counts as an object, so that nobody is named.
// Asked in the fatal-signal hook: the system calls themselves, never the
// program's descriptor hooks, whose lock another thread may hold.
bool objectMappedAt(std::uintptr_t address) {
    const int savedErrno = errno;
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        errno = savedErrno;
        return true;
    }
    MapsReader maps(fd);
    bool object = true;
    for (;;) {
        // "begin-end perms offset device inode path", in the order of the addresses.
        int stop = 0;
        const std::uintptr_t begin = maps.number(16, stop);
        if (stop == -1) {
            object = false;  // past the last mapping
            break;
        }
        if (stop != '-') break;
        const std::uintptr_t end = maps.number(16, stop);
        if (stop != ' ' || !maps.skipPast(' ') || !maps.skipPast(' ') || !maps.skipPast(' ')) break;
        const std::uintptr_t inode = maps.number(10, stop);
        if (stop < 0) break;
        if (address < begin) {
            object = false;  // in no mapping
            break;
        }
        if (address < end) {
            object = inode != 0;
            break;
        }
        if (stop != '\n' && !maps.skipPast('\n')) {
            object = false;
            break;
        }
    }
    (void)::syscall(SYS_close, fd);
    errno = savedErrno;
    return object;
}

bool overlaps(const CodeRanges& ranges, const CodeRanges& others) {
    for (const auto& [begin, end] : ranges) {
        for (const auto& [otherBegin, otherEnd] : others) {
            if (begin < otherEnd && otherBegin < end) return true;
        }
    }
    return false;
}

// Under the table's mutex.
void append(Table& t, PluginCode* code) {
    if (t.lastUsed == kEntriesPerChunk) {
        auto* chunk = new Chunk;
        t.last->next.store(chunk, std::memory_order_release);
        t.last = chunk;
        t.lastUsed = 0;
    }
    t.last->entries[t.lastUsed++].store(code, std::memory_order_release);
}

// Under the table's mutex: each entry in `state`.
template <class Visit>
void forEachEntry(Table& t, State state, Visit&& visit) {
    for (Chunk* chunk = &t.first; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (auto& slot : chunk->entries) {
            PluginCode* code = slot.load(std::memory_order_acquire);
            if (code == nullptr) return;
            if (code->state.load(std::memory_order_acquire) == state) visit(*code);
        }
    }
}

// Under the table's mutex: the code that was here is let go.
void setGone(Table& t, PluginCode& code) {
    if (code.state.load(std::memory_order_relaxed) == State::Unloaded) --t.unloaded;
    code.state.store(State::Gone, std::memory_order_release);
}

// Under the table's mutex: unloaded code with something loaded over it now
// is no plugin's any longer.
void retireUnloadedUnder(Table& t, const CodeRanges& loaded) {
    if (t.unloaded == 0) return;
    forEachEntry(t, State::Unloaded, [&](PluginCode& code) {
        if (overlaps(code.ranges, loaded)) setGone(t, code);
    });
}

std::unique_ptr<PluginCode> newCode(const std::string& storeDirectory, const std::string& pluginId,
                                    const std::string& libraryPath, std::uintptr_t imageBase,
                                    const CodeRanges& codeRanges) {
    auto code = std::make_unique<PluginCode>();
    code->pluginId = pluginId;
    code->libraryPath = libraryPath;
    code->storeDirectory = storeDirectory;
    code->objectPath = libraryPath;
    code->imageBase = imageBase;
    code->ranges = codeRanges;
    if (!storeDirectory.empty()) {
        const int pid = platform::currentProcessId();
        code->recordPath = pluginCrashRecordPath(storeDirectory, pid);
        code->partialRecordPath = partialCrashRecordPath(code->recordPath);
        code->recordPrefix = crashRecordPrefix(pid, pluginId, libraryPath);
    }
    return code;
}

std::string realPathOf(const std::string& path) {
    if (path.empty()) return {};
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string text(real);
    std::free(real);
    return text;
}

const Package* packageHolding(const Table& t, const std::string& realPath) {
    for (const auto& package : t.packages) {
        const std::string& folder = package.folder;
        if (realPath.size() > folder.size() + 1 && realPath.compare(0, folder.size(), folder) == 0 &&
            realPath[folder.size()] == '/')
            return &package;
    }
    return nullptr;
}

// Under the table's mutex: enters each loaded object of a package's folder
// not entered yet. The loader's list is read under the mutex, so an object
// unloaded meanwhile is not entered after its unload has been seen.
void enterLoadedPackageCode(Table& t) {
    if (t.packages.empty() && t.unloaded == 0) return;
    const auto images = platform::loadedImages();
    for (const auto& image : images) retireUnloadedUnder(t, image.segments);
    if (t.packages.empty()) return;
    for (const auto& image : images) {
        if (image.path.empty() || image.codeSegments.empty()) continue;  // the program itself
        auto key = std::make_pair(image.base, image.path);
        if (t.examined.count(key) != 0 || pluginCodeRemembered(image.base)) continue;
        const Package* package = packageHolding(t, realPathOf(image.path));
        if (package == nullptr) {
            t.examined.insert(std::move(key));
            continue;
        }
        auto code = newCode(package->storeDirectory, package->pluginId, package->libraryPath, image.base,
                            image.codeSegments);
        code->objectPath = image.path;
        code->shipped = true;
        append(t, code.release());
    }
}

}  // namespace

bool PluginCode::holds(std::uintptr_t address) const {
    for (const auto& [begin, end] : ranges) {
        if (address >= begin && address < end) return true;
    }
    return false;
}

void rememberPluginCode(const std::string& storeDirectory, const std::string& pluginId, const std::string& libraryPath,
                        std::uintptr_t imageBase, const CodeRanges& codeRanges) {
    if (codeRanges.empty()) return;
    auto code = newCode(storeDirectory, pluginId, libraryPath, imageBase, codeRanges);
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (pluginCodeRemembered(imageBase)) return;
    retireUnloadedUnder(t, codeRanges);
    append(t, code.release());
}

void forgetPluginCode(const std::string& libraryPath) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Every entry of the library and of its package's libraries, unloaded ones too.
    for (const State state : {State::Loaded, State::Unloaded}) {
        forEachEntry(t, state, [&](PluginCode& code) {
            if (code.libraryPath == libraryPath) setGone(t, code);
        });
    }
    std::erase_if(t.packages, [&](const Package& p) { return p.libraryPath == libraryPath; });
}

void rememberPackageFolder(const std::string& storeDirectory, const std::string& pluginId,
                           const std::string& libraryPath, const std::string& packageFolder) {
    std::string folder = realPathOf(packageFolder);
    if (folder.empty() || folder == "/") return;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const bool known = std::any_of(t.packages.begin(), t.packages.end(),
                                   [&](const Package& p) { return p.folder == folder; });
    if (!known) {
        t.packages.push_back({std::move(folder), storeDirectory, pluginId, libraryPath});
        // What was looked at before is looked at again: it may lie in this folder.
        t.examined.clear();
        t.anyPackage.store(true, std::memory_order_release);
    }
    enterLoadedPackageCode(t);
}

void rememberLoadedPackageCode() {
    Table& t = table();
    if (!t.anyPackage.load(std::memory_order_acquire)) return;
    std::lock_guard lock(t.mutex);
    enterLoadedPackageCode(t);
}

void retireUnloadedCodeUnderLoadedObjects() {
    Table& t = table();
    if (!t.anyPackage.load(std::memory_order_acquire)) return;
    std::lock_guard lock(t.mutex);
    if (t.unloaded == 0) return;
    for (const auto& image : platform::loadedImages()) retireUnloadedUnder(t, image.segments);
}

void forgetUnloadedPackageCode() {
    Table& t = table();
    if (!t.anyPackage.load(std::memory_order_acquire)) return;
    std::lock_guard lock(t.mutex);
    const auto images = platform::loadedImages();
    std::set<std::pair<std::uintptr_t, std::string>> loaded;
    for (const auto& image : images) loaded.emplace(image.base, image.path);
    forEachEntry(t, State::Loaded, [&](PluginCode& code) {
        if (!code.shipped || loaded.count({code.imageBase, code.objectPath}) != 0) return;
        // A thread of the plugin's may still run there: its ranges stay its
        // code, unless another thread has loaded something there meanwhile.
        const bool taken = std::any_of(images.begin(), images.end(), [&](const platform::LoadedImage& image) {
            return overlaps(code.ranges, image.segments);
        });
        if (taken) {
            setGone(t, code);
            return;
        }
        code.state.store(State::Unloaded, std::memory_order_release);
        ++t.unloaded;
    });
    std::erase_if(t.examined, [&](const auto& key) { return loaded.count(key) == 0; });
}

bool pluginCodeRemembered(std::uintptr_t imageBase) {
    return findEntry(State::Loaded, [imageBase](const PluginCode& c) { return c.imageBase == imageBase; }) != nullptr;
}

const PluginCode* pluginCodeHolding(std::uintptr_t address) {
    if (address == 0) return nullptr;
    const auto holds = [address](const PluginCode& c) { return c.holds(address); };
    if (const PluginCode* code = findEntry(State::Loaded, holds)) return code;
    const PluginCode* unloaded = findEntry(State::Unloaded, holds);
    if (unloaded == nullptr) return nullptr;
    // Two plugins' code was there in turn, and no load between was seen: neither is named.
    const bool another = findEntry(State::Unloaded, [&](const PluginCode& c) {
                             return c.pluginId != unloaded->pluginId && c.holds(address);
                         }) != nullptr;
    if (another || objectMappedAt(address)) return nullptr;
    return unloaded;
}

const PluginCode* loadedPluginCodeHolding(std::uintptr_t word) {
    if (word == 0) return nullptr;
    return findEntry(State::Loaded, [word](const PluginCode& c) { return c.holds(word); });
}

std::string pluginIdOfCode(const void* address) {
    const PluginCode* code = pluginCodeHolding(reinterpret_cast<std::uintptr_t>(address));
    return code != nullptr ? code->pluginId : std::string();
}

const PluginCode* loadedPluginCodeOf(const std::string& pluginId) {
    if (pluginId.empty()) return nullptr;
    if (const PluginCode* own = findEntry(State::Loaded,
                                          [&](const PluginCode& c) { return !c.shipped && c.pluginId == pluginId; }))
        return own;
    return findEntry(State::Loaded, [&](const PluginCode& c) { return c.pluginId == pluginId; });
}

bool inRememberedPackageFolder(const char* objectPath) {
    Table& t = table();
    if (objectPath == nullptr || !t.anyPackage.load(std::memory_order_acquire)) return false;
    const std::string realPath = realPathOf(objectPath);
    std::lock_guard lock(t.mutex);
    return packageHolding(t, realPath) != nullptr;
}

}  // namespace orvane::plugin

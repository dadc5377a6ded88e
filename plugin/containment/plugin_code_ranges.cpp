#include "plugin/containment/plugin_code_ranges.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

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
};

Table& table() {
    static auto* t = new Table;  // never destroyed: plugin threads may end after main
    return *t;
}

template <class Visit>
const PluginCode* findEntry(Visit&& visit) {
    for (const Chunk* chunk = &table().first; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (const auto& slot : chunk->entries) {
            const PluginCode* code = slot.load(std::memory_order_acquire);
            if (code == nullptr) return nullptr;
            if (code->live.load(std::memory_order_acquire) && visit(*code)) return code;
        }
    }
    return nullptr;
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

template <class Visit>
void forEachLiveEntry(Table& t, Visit&& visit) {
    for (Chunk* chunk = &t.first; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (auto& slot : chunk->entries) {
            PluginCode* code = slot.load(std::memory_order_acquire);
            if (code == nullptr) return;
            if (code->live.load(std::memory_order_acquire)) visit(*code);
        }
    }
}

std::unique_ptr<PluginCode> newCode(const std::string& storeDirectory, const std::string& pluginId,
                                    const std::string& libraryPath, std::uintptr_t imageBase,
                                    const CodeRanges& codeRanges) {
    auto code = std::make_unique<PluginCode>();
    code->pluginId = pluginId;
    code->libraryPath = libraryPath;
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
    if (t.packages.empty()) return;
    for (const auto& image : platform::loadedImages()) {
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
    append(t, code.release());
}

void forgetPluginCode(const std::string& libraryPath) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Every live entry of the library (it is remembered once while live).
    while (const PluginCode* code = findEntry([&](const PluginCode& c) { return c.libraryPath == libraryPath; })) {
        const_cast<PluginCode*>(code)->live.store(false, std::memory_order_release);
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

void forgetUnloadedPackageCode() {
    Table& t = table();
    if (!t.anyPackage.load(std::memory_order_acquire)) return;
    std::lock_guard lock(t.mutex);
    std::set<std::pair<std::uintptr_t, std::string>> loaded;
    for (auto& image : platform::loadedImages()) loaded.emplace(image.base, std::move(image.path));
    forEachLiveEntry(t, [&](PluginCode& code) {
        if (code.shipped && loaded.count({code.imageBase, code.objectPath}) == 0)
            code.live.store(false, std::memory_order_release);
    });
    std::erase_if(t.examined, [&](const auto& key) { return loaded.count(key) == 0; });
}

bool pluginCodeRemembered(std::uintptr_t imageBase) {
    return findEntry([imageBase](const PluginCode& c) { return c.imageBase == imageBase; }) != nullptr;
}

const PluginCode* pluginCodeHolding(std::uintptr_t address) {
    if (address == 0) return nullptr;
    return findEntry([address](const PluginCode& c) { return c.holds(address); });
}

std::string pluginIdOfCode(const void* address) {
    const PluginCode* code = pluginCodeHolding(reinterpret_cast<std::uintptr_t>(address));
    return code != nullptr ? code->pluginId : std::string();
}

bool inRememberedPackageFolder(const char* objectPath) {
    Table& t = table();
    if (objectPath == nullptr || !t.anyPackage.load(std::memory_order_acquire)) return false;
    const std::string realPath = realPathOf(objectPath);
    std::lock_guard lock(t.mutex);
    return packageHolding(t, realPath) != nullptr;
}

}  // namespace orvane::plugin

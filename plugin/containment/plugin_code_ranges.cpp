#include "plugin/containment/plugin_code_ranges.hpp"

#include <cstddef>
#include <memory>
#include <mutex>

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

struct Table {
    Chunk first;
    Chunk* last = &first;      // under `mutex`
    std::size_t lastUsed = 0;  // entries used in `last`, under `mutex`
    std::mutex mutex;          // between loaders only; never taken by a reader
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
    auto code = std::make_unique<PluginCode>();
    code->pluginId = pluginId;
    code->libraryPath = libraryPath;
    code->imageBase = imageBase;
    code->ranges = codeRanges;
    if (!storeDirectory.empty()) {
        const int pid = platform::currentProcessId();
        code->recordPath = pluginCrashRecordPath(storeDirectory, pid);
        code->partialRecordPath = partialCrashRecordPath(code->recordPath);
        code->recordPrefix = crashRecordPrefix(pid, pluginId, libraryPath);
    }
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

}  // namespace orvane::plugin

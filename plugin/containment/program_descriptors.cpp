#include "plugin/containment/program_descriptors.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/forked_child.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"

namespace orvane::plugin {

namespace {

std::atomic<bool> kept{false};

// Whether this thread runs a plugin's code now (inside a call into it, a
// library's load, or a thread the plugin started; not in a callback of the
// host's).
thread_local bool pluginCodeHere = false;
// The plugin that started this thread (or the thread that started it); null
// on the program's own threads.
thread_local const std::string* threadPlugin = nullptr;

const std::string kUnknownPlugin = "(unknown)";

// The plugin whose code makes the call that returns to `caller` on this
// thread; null: the program's.
const std::string* pluginCaller(const void* caller) {
    if (!kept.load(std::memory_order_acquire)) return nullptr;
    if (const PluginCode* code = loadedPluginCodeHolding(reinterpret_cast<std::uintptr_t>(caller)))
        return &code->pluginId;
    if (!pluginCodeHere) return nullptr;
    const PluginCallHere::Record* record = PluginCallHere::innermost();
    if (record != nullptr && !record->pluginId.empty()) return &record->pluginId;
    return threadPlugin != nullptr ? threadPlugin : &kUnknownPlugin;
}

// The id as a text that lives for the process: a thread may outlive the call
// that started it.
const std::string* lastingId(const std::string& pluginId) {
    static std::mutex mutex;
    static auto* ids = new std::set<std::string>;  // never destroyed: a plugin's thread may start at the exit
    std::lock_guard lock(mutex);
    return &*ids->insert(pluginId).first;
}

// Once per plugin: the program goes on as before, so a line says what its code tried.
void nameRefusal(const std::string& pluginId, int fd) {
    // What the log opens meanwhile is the program's.
    const HostCodeOnThread hostCode;
    static std::mutex mutex;
    static auto* named = new std::set<std::string>;  // never destroyed: a plugin's thread may close at the exit
    {
        std::lock_guard lock(mutex);
        if (!named->insert(pluginId).second) return;
    }
    log::logError("Plugin " + pluginId + ": its code closed or replaced descriptor " + std::to_string(fd) +
                  " of the program's; the program keeps it, and every other of its own, as it was");
}

}  // namespace

void keepProgramDescriptorsFromPlugins() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::noteOpenDescriptorsAsProgramsOwn();
        kept.store(true, std::memory_order_release);
    });
}

bool programDescriptorsKept() { return kept.load(std::memory_order_acquire); }

PluginCodeOnThread::PluginCodeOnThread() noexcept : previous_(pluginCodeHere) { pluginCodeHere = true; }
PluginCodeOnThread::~PluginCodeOnThread() { pluginCodeHere = previous_; }

HostCodeOnThread::HostCodeOnThread() noexcept : previous_(pluginCodeHere) { pluginCodeHere = false; }
HostCodeOnThread::~HostCodeOnThread() { pluginCodeHere = previous_; }

}  // namespace orvane::plugin

extern "C" int orvane_plugin_may_close(const void* caller, int fd) {
    using namespace orvane::plugin;
    if (!kept.load(std::memory_order_acquire)) return 1;
    const std::string* plugin = pluginCaller(caller);
    if (plugin == nullptr) {
        // The program's own close: the number may be a plugin's next.
        orvane::platform::forgetHeldDescriptor(fd);
        return 1;
    }
    if (!orvane::platform::programOwnsDescriptor(fd)) return 1;
    nameRefusal(*plugin, fd);
    return 0;
}

extern "C" int orvane_plugin_may_close_stream(const void* caller, int fd, int standard) {
    using namespace orvane::plugin;
    if (!kept.load(std::memory_order_acquire)) return 1;
    const std::string* plugin = pluginCaller(caller);
    if (plugin == nullptr) {
        if (fd >= 0) orvane::platform::forgetHeldDescriptor(fd);
        return 1;
    }
    // The standard streams are the program's whatever descriptor they hold.
    if (standard == 0 && !orvane::platform::programOwnsDescriptor(fd)) return 1;
    nameRefusal(*plugin, fd);
    return 0;
}

extern "C" int orvane_plugin_next_kept(const void* caller, int from) {
    using namespace orvane::plugin;
    const std::string* plugin = pluginCaller(caller);
    if (plugin == nullptr) return -1;
    const int fd = orvane::platform::nextProgramDescriptor(from);
    if (fd >= 0) nameRefusal(*plugin, fd);
    return fd;
}

extern "C" const void* orvane_plugin_thread_starter(const void* caller) {
    using namespace orvane::plugin;
    // A forked child's threads are no one's, and a lock may be held there for good.
    if (orvane::platform::inForkedChild()) return nullptr;
    const std::string* plugin = pluginCaller(caller);
    if (plugin == nullptr) return nullptr;
    if (plugin == threadPlugin) return plugin;
    try {
        return lastingId(*plugin);
    } catch (...) {
        return &kUnknownPlugin;
    }
}

extern "C" void orvane_plugin_thread_begins(const void* plugin) {
    using namespace orvane::plugin;
    threadPlugin = static_cast<const std::string*>(plugin);
    pluginCodeHere = true;
}

extern "C" void orvane_plugin_descriptor_made(const void* caller, int fd) {
    using namespace orvane::plugin;
    if (!kept.load(std::memory_order_acquire)) return;
    if (pluginCaller(caller) != nullptr) return;
    orvane::platform::noteProgramDescriptor(fd);
}

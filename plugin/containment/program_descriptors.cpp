#include "plugin/containment/program_descriptors.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "core/log.hpp"
#include "platform/forked_child.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"

namespace orvane::plugin {

namespace {

std::atomic<bool> kept{false};

// The plugin whose code returns to `caller`, once the program's descriptors are kept.
const PluginCode* pluginCaller(const void* caller) {
    if (!kept.load(std::memory_order_acquire)) return nullptr;
    return loadedPluginCodeHolding(reinterpret_cast<std::uintptr_t>(caller));
}

// Once per plugin: the program goes on as before, so a line says what its code tried.
void nameRefusal(const PluginCode& code, int fd) {
    static std::mutex mutex;
    static auto* named = new std::set<std::string>;  // never destroyed: a plugin's thread may close at the exit
    {
        std::lock_guard lock(mutex);
        if (!named->insert(code.pluginId).second) return;
    }
    log::logError("Plugin " + code.pluginId + ": its code closed or replaced descriptor " + std::to_string(fd) +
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

}  // namespace orvane::plugin

extern "C" int orvane_plugin_may_close(const void* caller, int fd) {
    using namespace orvane::plugin;
    if (!kept.load(std::memory_order_acquire)) return 1;
    const PluginCode* code = pluginCaller(caller);
    if (code == nullptr) {
        // The program's own close: the number may be a plugin's next.
        orvane::platform::forgetHeldDescriptor(fd);
        return 1;
    }
    if (!orvane::platform::programOwnsDescriptor(fd)) return 1;
    nameRefusal(*code, fd);
    return 0;
}

extern "C" int orvane_plugin_next_kept(const void* caller, int from) {
    using namespace orvane::plugin;
    const PluginCode* code = pluginCaller(caller);
    if (code == nullptr) return -1;
    const int fd = orvane::platform::nextProgramDescriptor(from);
    if (fd >= 0) nameRefusal(*code, fd);
    return fd;
}

extern "C" void orvane_plugin_descriptor_made(const void* caller, int fd) {
    using namespace orvane::plugin;
    if (!kept.load(std::memory_order_acquire)) return;
    if (loadedPluginCodeHolding(reinterpret_cast<std::uintptr_t>(caller)) != nullptr) return;
    orvane::platform::noteProgramDescriptor(fd);
}

#include "plugin/host_controllers.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/forked_child.hpp"
#include "plugin/plugin_status.hpp"

namespace orvane::plugin {

namespace {

struct Entry {
    std::size_t uses = 0;  // callbacks acting on the controller now
    bool leaving = false;  // its destructor waits: no new use
};

struct Registry {
    std::mutex mutex;
    std::condition_variable released;
    std::unordered_map<const void*, Entry> controllers;
    std::size_t uses = 0;  // all entries together
    bool closed = false;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: plugin threads may call after main
    return *r;
}

// A child forked from the program ends without waiting for the program's calls.
extern "C" void closeHostControllersAtExit() {
    if (!platform::inForkedChild()) closeHostControllers();
}

void closeAtExitOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Made before the exit step is registered, so they are destroyed after it ran.
        (void)pluginStatusRegistry();
        (void)platform::steadyClock();
        std::atexit(closeHostControllersAtExit);
    });
}

}  // namespace

void addHostController(PluginController* controller) {
    if (controller == nullptr) return;
    closeAtExitOnce();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) return;
    r.controllers[controller] = Entry{};
}

void removeHostController(PluginController* controller) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    const auto it = r.controllers.find(controller);
    if (it == r.controllers.end()) return;
    it->second.leaving = true;
    r.released.wait(lock, [&] { return it->second.uses == 0; });
    r.controllers.erase(it);
}

HostControllerUse::HostControllerUse(const void* hostController) {
    if (hostController == nullptr) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed) return;
    const auto it = r.controllers.find(hostController);
    if (it == r.controllers.end() || it->second.leaving) return;
    ++it->second.uses;
    ++r.uses;
    controller_ = static_cast<PluginController*>(const_cast<void*>(hostController));
}

HostControllerUse::~HostControllerUse() {
    if (controller_ == nullptr) return;
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        // Its destructor waits for this use, so the entry is still there.
        if (const auto it = r.controllers.find(controller_); it != r.controllers.end()) --it->second.uses;
        --r.uses;
    }
    r.released.notify_all();
}

void closeHostControllers() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.closed = true;
    r.released.wait_for(lock, std::chrono::milliseconds(kHostControllersCloseWaitMs), [&] { return r.uses == 0; });
}

std::size_t hostControllerCount() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.closed ? 0 : r.controllers.size();
}

}  // namespace orvane::plugin

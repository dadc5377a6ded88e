#pragma once
// The controllers a plugin may name in report_error and report_latency. The
// host_controller pointer a plugin holds is trusted only while a live
// controller has it: a plugin may keep calling with it after
// destroy_controller, from a thread of its own, until the process ends.
//
// PluginController::create adds every controller; its destructor takes it
// out, waiting first for the callbacks acting on it at that moment (each
// is short: a sample, an event, a log line). From the process's exit on (a
// step registered with atexit when the first controller is added, so it runs
// before the statics made until then are destroyed) no callback acts on any
// controller, so a plugin thread that outlives main never reaches what the
// exit destroys. A use holds no lock while it acts, so callbacks of many
// threads run side by side.
//
// Threads: any. The registry is never destroyed. A callback must not end the
// life of the controller it acts on.

#include <cstddef>

namespace orvane::plugin {

class PluginController;

void addHostController(PluginController* controller);
// Waits for the uses in progress; later uses find nothing.
void removeHostController(PluginController* controller);

// The controller behind a plugin's host_controller, held for one callback:
// get() is null when no live controller has that pointer, or the process is
// ending.
class HostControllerUse {
public:
    explicit HostControllerUse(const void* hostController);
    ~HostControllerUse();
    HostControllerUse(const HostControllerUse&) = delete;
    HostControllerUse& operator=(const HostControllerUse&) = delete;
    PluginController* get() const { return controller_; }

private:
    PluginController* controller_ = nullptr;
};

// Ends every callback's access: later uses find nothing. Waits at most
// kHostControllersCloseWaitMs for the uses in progress. Runs at exit.
inline constexpr long kHostControllersCloseWaitMs = 1000;
void closeHostControllers();

// The controllers callbacks may reach now.
std::size_t hostControllerCount();

}  // namespace orvane::plugin

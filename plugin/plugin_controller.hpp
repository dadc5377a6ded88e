#pragma once
// PluginController: the device controller of every plugin family. Its device
// is a controller handle inside a native plugin; the streaming worker pulls
// points or frames from the core, converts them to the plugin's 16-bit points
// and hands them over with send_points or send_frame.
//
// Connection states (run() moves them, except where noted):
//   not connected  handle null or `connected` false; each pass destroys the
//                  old handle and connects again, waiting 1 s after a failure
//   connected      after connect() (obtaining thread) or a reconnection; a
//                  pass reads the buffer status, then sends one batch or frame
// connected -> not connected: status 1 from any call for this controller
// (worker or a setting change), or settings refused after a reconnection.
// close() and the destructor end not connected with the handle destroyed.
//
// Threads: the worker runs run(); connect() and the first settings run on the
// thread that obtains the controller; setControllerSetting on a GUI task;
// setPointRate on a host's thread; close() on the thread that removes it.
// A plugin with a call left behind (any controller's, a setting's, a
// teardown's) is not called: every call here checks that under the call
// mutex first; the worker pauses, keeps its handle, and a reconnection does
// not connect under a destroy_controller that has not returned.
// A worker call that has not returned for kStalledCallMs is named once by
// whoever polls workerStalled() (the link's monitor), and again when it
// returns.
// Only the worker (and close) ever waits for a plugin call to end:
// setPointRate stores the rate and the worker hands it over before its next
// call; a live setting change waits at most kSettingCallWaitMs for a running
// call, then is queued and sent, in order, by the next holder of the call
// mutex (the worker before its next call). close() waits at most
// kStuckCallStopMs for a worker inside a call that never returns; it then
// reports the plugin once, keeps the controller alive for the rest of the
// process and lets the worker go.
//
// Lifetime: create() makes every controller the host uses. When its last
// owner lets go, close() runs first, so whichever owner that is (a link stop,
// an update, a manager's release) waits at most kStuckCallStopMs; a controller
// whose worker was left behind is kept instead of destroyed.
//
// Log lines: one a second per kind (a failed call's operation and status, a
// code the plugin reported), naming the controller and counting the lines
// left out; the controller event of each is counted without a line of its
// own. Unusable frame requirements (max_points 0) are no passing failure: one
// line naming the plugin, once until the plugin answers usable ones; the unit
// meanwhile shows as not connected and is asked once a second. After each failed send the worker waits 1 ms, doubling
// to 100 ms, until a send succeeds. Lock order: the loaded plugin's mutex (held by some callers), then this
// controller's recursive plugin-call mutex, then the settings store's mutex,
// then the status registry's. The plugin-call mutex is held around every call
// into the plugin and the fields next to it, never while waiting, requesting
// points or converting. reportError and the latency callback take none of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/laser_controller.hpp"
#include "orvane_plugin_api.h"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/plugin_text.hpp"

namespace orvane::plugin {

// ---------------------------------------------------------------------------
// Request sizing (pure)
// ---------------------------------------------------------------------------

// The points of 10 ms: 20 at rate 0, else round(rate / 100) within 20..4096.
std::uint64_t pointChunk(std::uint32_t rate);

struct PointRequestPlan {
    bool wait = false;  // nothing wanted or no room: wait 2 ms
    std::uint64_t needMin = 0;
    std::uint64_t needMax = 0;
    std::int64_t leadMs = 0;  // added to now for the first point's time
    friend bool operator==(const PointRequestPlan&, const PointRequestPlan&) = default;
};

// One point-transport request from the rate, the plugin's buffer status when
// valid (capacity > 0, fill >= 0) and the core's output latency.
PointRequestPlan planPointRequest(std::uint32_t rate, std::optional<core::BufferStatus> buffer,
                                  std::int64_t outputLatencyMs);

struct FrameSizing {
    std::uint64_t maxPoints = 0;
    std::uint64_t preferredPoints = 0;
    std::uint64_t minPoints = 0;
    friend bool operator==(const FrameSizing&, const FrameSizing&) = default;
};

// A plugin may ask for frames of up to 4 billion points; the core would build
// them in memory, so each size is held to this.
inline constexpr std::uint64_t kMaxPluginFramePoints = 1u << 18;

// Preferred 0 means max, min 0 means the preferred; each at most
// kMaxPluginFramePoints. max_points 0 is the caller's to refuse.
FrameSizing frameSizing(const orvane_frame_requirements& requirements);

// What makes an answer of get_frame_requirements unusable ("max_points 0");
// empty when it is usable. The core bounds the other sizes by max_points.
std::string frameRequirementsFault(const orvane_frame_requirements& requirements);
// The one line of a unit whose plugin answered unusable frame requirements:
// at its start (it is left out) or while it streamed (nothing is sent).
std::string frameRequirementsFaultLine(const std::string& pluginId, const std::string& controllerId,
                                       const std::string& fault, bool atStart);

// ---------------------------------------------------------------------------
// What the controller needs from the rest of the plugin system
// ---------------------------------------------------------------------------

class PluginController;

struct PluginControllerHooks {
    // A plugin event for the status record keyed by the library path.
    std::function<void(const std::string& libraryPath, const std::string& code, const std::string& message)>
        recordEvent;
    // Sends the stored controller settings after a reconnection (under the
    // controller's plugin-call mutex). Absent: nothing to apply.
    std::function<bool(PluginController& controller, std::string& error)> applyControllerSettings;
};

// Installs the process-wide hooks and returns the previous ones.
PluginControllerHooks setPluginControllerHooks(PluginControllerHooks hooks);

// ---------------------------------------------------------------------------
// PluginController
// ---------------------------------------------------------------------------

class PluginController : public core::LaserController, public std::enable_shared_from_this<PluginController> {
public:
    static constexpr std::size_t kConversionPoints = 4096;
    static constexpr std::int64_t kReconnectWaitMs = 1000;
    static constexpr std::int64_t kIdleWaitMs = 2;
    static constexpr std::int64_t kFailureWaitFirstMs = 1;
    static constexpr std::int64_t kFailureWaitMaxMs = 100;
    static constexpr std::int64_t kFailureLogIntervalMs = 1000;
    static constexpr std::int64_t kStuckCallStopMs = 2000;
    static constexpr std::int64_t kSettingCallWaitMs = 250;
    // A worker call running this long has the unit named as stalled.
    static constexpr std::int64_t kStalledCallMs = 2000;
    // The worker's pause while its plugin has a call left behind.
    static constexpr std::int64_t kPluginBusyWaitMs = 100;
    // Without a buffer status, how far the points handed over may run ahead
    // of their play time at the point rate.
    static constexpr std::int64_t kUnpacedLeadMs = 500;

    // A controller whose last owner closes it before it goes (releaseLastOwner).
    static std::shared_ptr<PluginController> create(const orvane_plugin_api* api, void* backend,
                                                    const orvane_controller_desc& descriptor, std::string libraryPath);
    // The deleter create() installs: close(), then destroy unless a worker was
    // left behind in a plugin call (the controller is then kept).
    static void releaseLastOwner(PluginController* controller);

    // Made this way, the destructor waits for a worker stuck in a call: use create().
    PluginController(const orvane_plugin_api* api, void* backend, const orvane_controller_desc& descriptor,
                     std::string libraryPath);
    ~PluginController() override;

    // First connection, before the worker starts. False when the plugin
    // returned no handle (logged and recorded as "connect.failed").
    bool connect();
    // After connect(), for the frame transport: false, with its one line,
    // when get_frame_requirements answers what no frame can be made for (the
    // unit is left out of the start). Any other answer is the worker's.
    bool frameRequirementsUsable();
    // Stops the worker and destroys the plugin's controller.
    void close();

    // Never calls the plugin: the worker hands the rate over before its next call.
    void setPointRate(std::uint32_t rate) override;
    // The plugin call the worker is inside now ("" when none).
    std::string currentCall() const;
    // close() gave up on a worker stuck in a plugin call.
    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }
    // The worker is inside a plugin call that has not returned for
    // kStalledCallMs; the first answer true for that call logs its name.
    bool workerStalled() const override;
    // 1 (disconnected) without calling the plugin when not connected or the
    // table has no controller setter; a result of 1 drops the connection.
    std::int32_t setControllerSetting(const char* key, const char* value);
    // The same, waiting at most kSettingCallWaitMs for a plugin call of
    // another thread to end: none (and nothing sent) when it has not. Queued
    // settings are sent first.
    std::optional<std::int32_t> trySetControllerSetting(const char* key, const char* value);
    // Queues a setting for the next holder of the call mutex; false (nothing
    // queued) when kMaxDeferredSettings already wait. A refusal then is logged
    // and recorded as "settings.controller_apply"; status 1 drops the
    // connection, whose reconnection sends the stored values.
    static constexpr std::size_t kMaxDeferredSettings = 256;
    bool deferControllerSetting(const std::string& key, const std::string& value);
    std::size_t deferredSettingCount() const;

    // The plugin's report_error: a warning event ("plugin.error" for a null or
    // empty code, and for every code past kMaxReportedCodes others), an error
    // line naming the plugin, the code and the controller, and a plugin
    // event. Takes no lock of this controller. The texts come here safe to
    // show (hostReportError).
    static constexpr std::size_t kMaxReportedCodes = 16;
    void reportError(const char* code, const char* message);
    using LaserControllerStreaming::reportError;

    const orvane_plugin_api* api() const { return api_; }
    const orvane_controller_desc& descriptor() const { return descriptor_; }
    const std::string& libraryPath() const { return libraryPath_; }
    const std::string& pluginId() const { return pluginId_; }
    // The plugin store whose crash note names this controller's calls (set
    // before the controller connects; empty: none).
    void setStoreDirectory(std::string store) { storeDirectory_ = std::move(store); }
    PluginCallSite callSite() const { return {pluginId_, libraryPath_, storeDirectory_}; }
    bool pluginConnected() const { return connected_.load(std::memory_order_acquire); }
    std::uint64_t pointsSentSinceConnect() const { return pointsSent_.load(std::memory_order_acquire); }
    std::int64_t sendTimeEmaUs() const { return sendTimeEmaUs_.load(std::memory_order_acquire); }
    // Whether some thread is inside a plugin call for this controller, and
    // whether it is the calling thread.
    bool pluginCallLockHeld() const { return callMutex_.held(); }
    bool pluginCallLockHeldHere() const { return callMutex_.heldByCurrentThread(); }

protected:
    void run() override;

private:
    // Names the call in progress (and, on the worker, times it).
    class CallName;

    // The recursive mutex around plugin calls, knowing its owner.
    class CallMutex {
    public:
        void lock();
        bool try_lock();
        bool try_lock_for(std::chrono::milliseconds wait);
        void unlock();
        bool held() const { return owner_.load(std::memory_order_acquire) != std::thread::id(); }
        bool heldByCurrentThread() const {
            return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
        }

    private:
        std::recursive_timed_mutex mutex_;
        std::atomic<std::thread::id> owner_{};
        int depth_ = 0;
    };

    bool reconnect();
    // False while the plugin has a call left behind: nothing is called.
    bool mayCall() const;
    void workerCallEnded(const char* name);
    void syncOutputEnabled();
    void applyPendingRate();
    // Sends the queued settings under the call mutex (the caller may hold it already).
    void applyDeferredSettings();
    // Logs a failure at most once per kind per interval, with its count.
    void logCallFailure(std::int32_t status, const char* operation);
    // A line that logLimiter_ let through (one per kind per
    // kFailureLogIntervalMs), naming the controller and the count left out.
    void logLimited(const LogLimiter::Pass& pass, bool error, const std::string& text);
    // The wait after a failed send: doubles from 1 ms to 100 ms.
    std::int64_t nextFailureWaitMs();
    std::optional<core::BufferStatus> readBufferStatus(std::uint32_t rate, bool frameTransport);
    // One pass of each transport; the wait before the next pass in ms.
    std::int64_t framePass(std::uint32_t rate, std::vector<orvane_plugin_point>& buffer);
    std::int64_t pointPass(std::uint32_t rate, std::optional<core::BufferStatus> status,
                           std::vector<orvane_plugin_point>& buffer);
    // The wait after `count` points went out without a buffer status.
    std::int64_t unpacedWaitMs(std::uint32_t rate, std::uint64_t count);
    // A send under the mutex: 1 when not connected; 1 also drops the connection.
    std::int32_t sendLocked(decltype(orvane_plugin_api::send_points) slot,
                            const std::vector<orvane_plugin_point>& points);
    void reportPluginCallFailure(std::int32_t status, const char* operation, const char* prefix);
    // Destroys the plugin's handle within the stop's bound (a call left
    // behind keeps it).
    void destroyHandle();
    // Keeps a controller whose worker is let go inside a call alive for it;
    // false when it was not made by create().
    bool keepForWorker();
    void recordEvent(const std::string& code, const std::string& message);

    const orvane_plugin_api* api_;
    void* backend_;
    orvane_controller_desc descriptor_;
    std::string libraryPath_;
    std::string pluginId_;
    std::string storeDirectory_;
    void* handle_ = nullptr;
    std::atomic<bool> connected_{false};
    mutable CallMutex callMutex_;
    std::uint8_t lastOutputEnabled_ = 0;
    std::atomic<std::uint64_t> pointsSent_{0};
    std::atomic<std::int64_t> sendTimeEmaUs_{0};
    std::atomic<bool> rateDirty_{false};
    mutable std::mutex deferredMutex_;  // taken under the call mutex, never the other way
    std::vector<std::pair<std::string, std::string>> deferredSettings_;
    std::atomic<bool> settingsDeferred_{false};  // deferredSettings_ is not empty
    std::atomic<const char*> currentCall_{nullptr};
    std::atomic<std::int64_t> workerCallStartNs_{0};        // live time on the clock seam; 0: in no call
    std::atomic<std::int64_t> workerCallStartSteadyNs_{0};  // the same start in steady time
    std::atomic<bool> workerKeptFaulting_{false};  // the worker's call keeps faulting (its handler does not mend it)
    mutable std::mutex stallMutex_;                // the naming of a stalled call and of its return
    mutable std::int64_t stallNamedNs_ = 0;        // start of the worker call named as stalled
    std::atomic<bool> abandoned_{false};
    LogLimiter logLimiter_{kFailureLogIntervalMs, 1, 48};
    std::mutex reportedCodesMutex_;
    std::vector<std::string> reportedCodes_;
    // Worker only.
    std::int64_t failureWaitMs_ = 0;
    // The plugin's last frame requirements were unusable (named once until
    // it answers usable ones again); the unit shows as not connected.
    bool requirementsRefused_ = false;
    std::int64_t pacedUntilNs_ = 0;  // when the points sent without a buffer status have played
};

}  // namespace orvane::plugin

#include "plugin/plugin_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/laser_controller_streaming.hpp"
#include "core/log.hpp"
#include "platform/clock.hpp"
#include "platform/live_wait.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/plugin_api.hpp"

namespace orvane::plugin {

// ---------------------------------------------------------------------------
// Request sizing
// ---------------------------------------------------------------------------

std::uint64_t pointChunk(std::uint32_t rate) {
    if (rate == 0) return 20;
    const long long points = std::llround(static_cast<double>(rate) * 10.0 / 1000.0);
    return static_cast<std::uint64_t>(std::clamp<long long>(points, 20, 4096));
}

PointRequestPlan planPointRequest(std::uint32_t rate, std::optional<core::BufferStatus> buffer,
                                  std::int64_t outputLatencyMs) {
    const std::uint64_t chunk = pointChunk(rate);
    PointRequestPlan plan;
    if (!buffer) {
        plan.needMin = std::max<std::uint64_t>(1, chunk / 2);
        plan.needMax = chunk;
        plan.leadMs = outputLatencyMs;
        return plan;
    }
    const int capacity = buffer->capacity;
    const int fill = buffer->fill;
    const int free = std::max(0, capacity - fill);
    const int ichunk = static_cast<int>(chunk);
    const int lower = capacity > 4 * ichunk ? 0 : capacity / 2;
    const int m = std::max(ichunk, lower);
    const int minimum = capacity >= m ? m : capacity;
    const int target = core::targetBufferPoints(rate, capacity, static_cast<double>(outputLatencyMs), minimum, 0);
    const int want = std::max(0, target - fill);
    if (want == 0 || free == 0) {
        plan.wait = true;
        return plan;
    }
    plan.needMin = static_cast<std::uint64_t>(want);
    plan.needMax = static_cast<std::uint64_t>(free);
    plan.leadMs = (rate > 0 && fill > 0) ? static_cast<std::int64_t>(fill) * 1000 / rate : outputLatencyMs;
    return plan;
}

FrameSizing frameSizing(const orvane_frame_requirements& r) {
    FrameSizing s;
    s.maxPoints = std::min<std::uint64_t>(r.max_points, kMaxPluginFramePoints);
    s.preferredPoints = std::min<std::uint64_t>(r.preferred_points != 0 ? r.preferred_points : r.max_points,
                                                kMaxPluginFramePoints);
    s.minPoints = r.min_points != 0 ? std::min<std::uint64_t>(r.min_points, kMaxPluginFramePoints) : s.preferredPoints;
    return s;
}

std::string frameRequirementsFault(const orvane_frame_requirements& requirements) {
    return requirements.max_points == 0 ? "max_points 0" : std::string();
}

std::string frameRequirementsFaultLine(const std::string& pluginId, const std::string& controllerId,
                                       const std::string& fault, bool atStart) {
    return "Plugin " + (pluginId.empty() ? std::string("(unknown)") : pluginId) + ": get_frame_requirements answered " +
           fault + " for " + controllerId +
           (atStart ? "; no frame can be sent to it, so it is left out of this start"
                    : "; no frame can be sent to it until the plugin answers a usable size");
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

namespace {

std::mutex& hooksMutex() {
    static std::mutex m;
    return m;
}

PluginControllerHooks& hooksStorage() {
    static PluginControllerHooks hooks;
    return hooks;
}

PluginControllerHooks currentHooks() {
    std::lock_guard lock(hooksMutex());
    return hooksStorage();
}

// sendLocked's answer when the plugin was not called (a call of it is left behind).
constexpr std::int32_t kNotCalled = -1;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Controllers whose worker was let go inside a call: kept alive until the
// process ends, for the worker.
struct KeptControllers {
    std::mutex mutex;
    std::vector<std::shared_ptr<PluginController>> kept;
};

KeptControllers& keptControllers() {
    static auto* kept = new KeptControllers;  // never destroyed: abandoned workers may outlive main
    return *kept;
}

// The controller whose run() the calling thread is in (none elsewhere).
thread_local const PluginController* tWorkerOf = nullptr;

}  // namespace

PluginControllerHooks setPluginControllerHooks(PluginControllerHooks hooks) {
    std::lock_guard lock(hooksMutex());
    std::swap(hooksStorage(), hooks);
    return hooks;
}

// Names the plugin call in progress for the stuck-call report, and in the
// crash record of the calling thread. On the worker it also times the call
// for the stall watch.
class PluginController::CallName {
public:
    CallName(PluginController& controller, const char* name)
        : controller_(controller), name_(name), here_(name), worker_(tWorkerOf == &controller) {
        controller_.currentCall_.store(name, std::memory_order_release);
        if (worker_) {
            const platform::LiveMark now = platform::LiveMark::now(platform::steadyClock());
            // The steady reading first: whoever sees the live one sees it.
            controller_.workerCallStartSteadyNs_.store(now.steadyNs, std::memory_order_release);
            controller_.workerCallStartNs_.store(now.liveNs, std::memory_order_release);
        }
    }
    ~CallName() {
        controller_.currentCall_.store(nullptr, std::memory_order_release);
        if (worker_) controller_.workerCallEnded(name_);
    }
    CallName(const CallName&) = delete;
    CallName& operator=(const CallName&) = delete;

private:
    PluginController& controller_;
    const char* name_;
    PluginSlotHere here_;
    bool worker_;
};

// ---------------------------------------------------------------------------
// Plugin-call mutex
// ---------------------------------------------------------------------------

void PluginController::CallMutex::lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_release);
}

bool PluginController::CallMutex::try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_release);
    return true;
}

bool PluginController::CallMutex::try_lock_for(std::chrono::milliseconds wait) {
    // Timed on the system clock: the steady-clock wait goes through
    // pthread_mutex_clocklock, which ThreadSanitizer does not see, so every
    // later unlock would be reported. A clock step only shortens or lengthens
    // this short wait.
    if (!mutex_.try_lock_until(std::chrono::system_clock::now() + wait)) return false;
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_release);
    return true;
}

void PluginController::CallMutex::unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_release);
    mutex_.unlock();
}

// ---------------------------------------------------------------------------
// PluginController
// ---------------------------------------------------------------------------

PluginController::PluginController(const orvane_plugin_api* api, void* backend,
                                   const orvane_controller_desc& descriptor, std::string libraryPath)
    : api_(api),
      backend_(backend),
      descriptor_(copyControllerDesc(descriptor)),
      libraryPath_(std::move(libraryPath)),
      pluginId_(api != nullptr ? pluginText(api->plugin_id) : std::string()) {
    setIdentity(descriptorText(descriptor_.id, sizeof(descriptor_.id)),
                descriptorText(descriptor_.display_name, sizeof(descriptor_.display_name)));
}

std::shared_ptr<PluginController> PluginController::create(const orvane_plugin_api* api, void* backend,
                                                           const orvane_controller_desc& descriptor,
                                                           std::string libraryPath) {
    std::shared_ptr<PluginController> controller(new PluginController(api, backend, descriptor, std::move(libraryPath)),
                                                 &PluginController::releaseLastOwner);
    // The hooks report_error reaches exist before the callbacks may reach this
    // controller, so the step that ends the callbacks at exit runs first.
    (void)currentHooks();
    addHostController(controller.get());
    return controller;
}

void PluginController::releaseLastOwner(PluginController* controller) {
    // Owned once more, so that close() can hand a controller whose worker it
    // left behind to the kept list; anything else goes with this owner.
    std::shared_ptr<PluginController> owner(controller);
    owner->close();
}

PluginController::~PluginController() {
    // From here on a plugin's report_error or report_latency naming this
    // controller is ignored; the ones acting on it now end first.
    removeHostController(this);
    close();
}

bool PluginController::connect() {
    std::lock_guard lock(callMutex_);
    if (api_ == nullptr || api_->connect_controller == nullptr) return false;
    if (!mayCall()) return false;
    {
        CallName name(*this, "connect_controller");
        handle_ = callPluginSlot("connect_controller", api_->connect_controller, backend_, &descriptor_,
                                 static_cast<void*>(this));
    }
    if (handle_ == nullptr) {
        log::logError("Plugin: failed to connect to " + id());
        recordEvent("connect.failed", "connect_controller failed for " + id());
        return false;
    }
    connected_.store(true, std::memory_order_release);
    setConnected(true);
    resetFrameAccounting();
    if (api_->set_point_rate != nullptr) {
        CallName name(*this, "set_point_rate");
        callPluginSlot("set_point_rate", api_->set_point_rate, handle_, pointRate());
    }
    lastOutputEnabled_ = outputEnabled() ? 1 : 0;
    if (api_->set_output_enabled != nullptr) {
        CallName name(*this, "set_output_enabled");
        callPluginSlot("set_output_enabled", api_->set_output_enabled, handle_, lastOutputEnabled_);
    }
    pointsSent_.store(0, std::memory_order_release);
    sendTimeEmaUs_.store(0, std::memory_order_release);
    return true;
}

bool PluginController::frameRequirementsUsable() {
    if (!usesFrameTransport(api_)) return true;
    orvane_frame_requirements requirements{};
    std::int32_t status = ORVANE_STATUS_DISCONNECTED;
    {
        std::lock_guard lock(callMutex_);
        if (!connected_.load(std::memory_order_acquire) || handle_ == nullptr || !mayCall()) return true;
        CallName name(*this, "get_frame_requirements");
        status = callPluginSlot("get_frame_requirements", api_->get_frame_requirements, handle_, &requirements);
    }
    if (status != ORVANE_STATUS_OK) return true;
    const std::string fault = frameRequirementsFault(requirements);
    if (fault.empty()) return true;
    log::logError(frameRequirementsFaultLine(pluginId_, id(), fault, true));
    recordEvent("frame_requirements.invalid_argument", "get_frame_requirements answered " + fault + " for " + id());
    return false;
}

void PluginController::close() {
    if (abandoned_.load(std::memory_order_acquire)) return;
    // Within the program's stop deadline once the stop began.
    std::int64_t waitMs = kStuckCallStopMs;
    if (const std::int64_t stopDeadline = pluginStopDeadlineNs(); stopDeadline != 0) {
        waitMs = std::clamp<std::int64_t>((stopDeadline - platform::steadyClock().liveNs()) / 1'000'000, 0, waitMs);
        if (pluginStopDeadlinePassed()) waitMs = 0;
    }
    if (!stopThreadWithin(waitMs)) {
        reportStuckPluginCall(pluginId_, libraryPath_, currentCall(), id());
        if (keepForWorker()) return;
        // Only a controller not made by create() gets here, from its
        // destructor: nothing can keep it alive for the worker, so wait.
        stopThread();
    }
    // A call of another thread (a setting change, a connect left behind) may
    // hold the call mutex for good: the handle then stays with it.
    std::unique_lock lock(callMutex_, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(kSettingCallWaitMs))) {
        connected_.store(false, std::memory_order_release);
        setConnected(false);
        return;
    }
    destroyHandle();
    connected_.store(false, std::memory_order_release);
    setConnected(false);
}

bool PluginController::keepForWorker() {
    auto self = weak_from_this().lock();
    if (!self) return false;
    {
        auto& kept = keptControllers();
        std::lock_guard lock(kept.mutex);
        kept.kept.push_back(std::move(self));
    }
    abandoned_.store(true, std::memory_order_release);
    connected_.store(false, std::memory_order_release);
    setConnected(false);
    abandonWorker();
    return true;
}

void PluginController::destroyHandle() {
    if (handle_ == nullptr || api_ == nullptr || api_->destroy_controller == nullptr) return;
    void* handle = handle_;
    handle_ = nullptr;
    if (storeDirectory_.empty() && libraryPath_.empty()) {
        // A controller outside any plugin store (tests of the controller alone).
        CallName name(*this, "destroy_controller");
        callPluginSlot("destroy_controller", api_->destroy_controller, handle);
        return;
    }
    // A plugin with a call left behind is not called: the handle is kept,
    // never freed under a call that may still use it.
    const auto destroy = api_->destroy_controller;
    const PluginCallOutcome outcome = callPluginWithin(
        callSite(), "destroy_controller", id(), pluginWaitFor(kStuckCallStopMs, nullptr, true), [destroy, handle] {
            PluginSlotHere slot("destroy_controller");
            callPluginSlot("destroy_controller", destroy, handle);
        });
    // Not called (another call of the plugin is left behind): the handle is
    // kept for a later teardown rather than lost.
    if (outcome == PluginCallOutcome::NotCalled) handle_ = handle;
}

void PluginController::setPointRate(std::uint32_t rate) {
    LaserController::setPointRate(rate);
    // Left to the worker: a set_point_rate that never returns then holds no host thread.
    rateDirty_.store(true, std::memory_order_release);
}

void PluginController::applyPendingRate() {
    if (!rateDirty_.exchange(false, std::memory_order_acq_rel)) return;
    std::lock_guard lock(callMutex_);
    if (!mayCall()) {
        rateDirty_.store(true, std::memory_order_release);
        return;
    }
    if (connected_.load(std::memory_order_acquire) && handle_ != nullptr && api_->set_point_rate != nullptr) {
        CallName name(*this, "set_point_rate");
        callPluginSlot("set_point_rate", api_->set_point_rate, handle_, pointRate());
    }
}

std::string PluginController::currentCall() const {
    const char* name = currentCall_.load(std::memory_order_acquire);
    return name != nullptr ? std::string(name) : std::string();
}

std::optional<std::int32_t> PluginController::trySetControllerSetting(const char* key, const char* value) {
    // A well-behaved plugin's call ends well within the wait, so its answer
    // still reaches the caller; a call that does not gets the value queued.
    std::unique_lock lock(callMutex_, std::chrono::milliseconds(kSettingCallWaitMs));
    if (!lock.owns_lock()) return std::nullopt;
    applyDeferredSettings();
    return setControllerSetting(key, value);
}

bool PluginController::deferControllerSetting(const std::string& key, const std::string& value) {
    {
        std::lock_guard lock(deferredMutex_);
        if (deferredSettings_.size() >= kMaxDeferredSettings) return false;
        deferredSettings_.emplace_back(key, value);
        settingsDeferred_.store(true, std::memory_order_release);
    }
    // The call may have returned meanwhile: then send it now rather than at the worker's next pass.
    std::unique_lock lock(callMutex_, std::try_to_lock);
    if (lock.owns_lock()) applyDeferredSettings();
    return true;
}

std::size_t PluginController::deferredSettingCount() const {
    std::lock_guard lock(deferredMutex_);
    return deferredSettings_.size();
}

void PluginController::applyDeferredSettings() {
    // Read without a lock: the worker asks before every pass.
    if (!settingsDeferred_.load(std::memory_order_acquire)) return;
    std::lock_guard call(callMutex_);
    for (;;) {
        std::pair<std::string, std::string> setting;
        {
            std::lock_guard lock(deferredMutex_);
            if (deferredSettings_.empty()) {
                settingsDeferred_.store(false, std::memory_order_release);
                return;
            }
            setting = std::move(deferredSettings_.front());
            deferredSettings_.erase(deferredSettings_.begin());
        }
        const std::int32_t status = setControllerSetting(setting.first.c_str(), setting.second.c_str());
        if (status != ORVANE_STATUS_OK && status != ORVANE_STATUS_DISCONNECTED) {
            const std::string message = "Setting " + setting.first +
                                        " was rejected: " + std::string(pluginStatusText(status));
            log::logError("Plugin: " + id() + ": " + message);
            recordEvent("settings.controller_apply", message);
        }
    }
}

std::int32_t PluginController::setControllerSetting(const char* key, const char* value) {
    std::lock_guard lock(callMutex_);
    const auto setter = controllerSettingSlot(api_);
    if (!connected_.load(std::memory_order_acquire) || handle_ == nullptr || setter == nullptr || !mayCall()) {
        return ORVANE_STATUS_DISCONNECTED;
    }
    CallName name(*this, "set_controller_setting");
    const std::int32_t status = callPluginSlot("set_controller_setting", setter, handle_, key, value);
    if (status == ORVANE_STATUS_DISCONNECTED) connected_.store(false, std::memory_order_release);
    return status;
}

void PluginController::reportError(const char* code, const char* message) {
    std::string c = (code == nullptr || code[0] == '\0') ? std::string("plugin.error") : std::string(code);
    {
        // A plugin makes up its codes: past a few, the rest count as one.
        std::lock_guard lock(reportedCodesMutex_);
        if (std::find(reportedCodes_.begin(), reportedCodes_.end(), c) == reportedCodes_.end()) {
            if (reportedCodes_.size() < kMaxReportedCodes) {
                reportedCodes_.push_back(c);
            } else {
                c = "plugin.error";
            }
        }
    }
    const std::string m = message != nullptr ? std::string(message) : std::string();
    reportEvent(core::EventSeverity::Warning, c, false);
    if (const LogLimiter::Pass pass = logLimiter_.admit(c); pass.log) {
        logLimited(pass, true,
                   "Plugin " + (pluginId_.empty() ? std::string("(unknown)") : pluginId_) + ": " + c + " reported" +
                       (m.empty() ? std::string() : ": " + m));
    }
    recordEvent(c, m);
}

void PluginController::recordEvent(const std::string& code, const std::string& message) {
    if (libraryPath_.empty()) return;
    const PluginControllerHooks hooks = currentHooks();
    if (hooks.recordEvent) hooks.recordEvent(libraryPath_, code, message);
}

void PluginController::logLimited(const LogLimiter::Pass& pass, bool error, const std::string& text) {
    std::string line = text + " (controller " + id() + ")";
    if (pass.leftOut > 0) line += ", " + std::to_string(pass.leftOut + 1) + " times since the last line";
    if (error) {
        log::logError(line);
    } else {
        log::logInfo(line);
    }
}

void PluginController::logCallFailure(std::int32_t status, const char* operation) {
    const std::string_view word = pluginStatusCode(status);
    const LogLimiter::Pass pass = logLimiter_.admit(std::string(operation) + " " + std::string(word));
    if (pass.log) logLimited(pass, true, "Plugin: " + std::string(operation) + " failed (" + std::string(word) + ")");
}

std::int64_t PluginController::nextFailureWaitMs() {
    failureWaitMs_ = failureWaitMs_ == 0 ? kFailureWaitFirstMs : std::min(failureWaitMs_ * 2, kFailureWaitMaxMs);
    return failureWaitMs_;
}

void PluginController::reportPluginCallFailure(std::int32_t status, const char* operation, const char* prefix) {
    const std::string_view word = pluginStatusCode(status);
    logCallFailure(status, operation);
    const std::string code = std::string(prefix != nullptr ? prefix : "plugin.") + std::string(word);
    // The line above is the event's line: counted here without one of its own.
    if (status == ORVANE_STATUS_DISCONNECTED) {
        reportEvent(core::EventSeverity::Error, code, false);
        setConnected(false);
        connected_.store(false, std::memory_order_release);
    } else {
        reportEvent(core::EventSeverity::Warning, code, false);
    }
}

bool PluginController::reconnect() {
    setConnected(false);
    std::lock_guard lock(callMutex_);
    if (!mayCall()) return false;
    if (handle_ != nullptr && api_->destroy_controller != nullptr) {
        resetFrameAccounting();
        destroyHandle();
        // A destroy_controller left behind (or not made) keeps the plugin
        // busy: no connect runs beside it; the next pass asks again.
        if (handle_ != nullptr || !mayCall()) return false;
    }
    if (api_->connect_controller == nullptr) return false;
    {
        CallName name(*this, "connect_controller");
        handle_ = callPluginSlot("connect_controller", api_->connect_controller, backend_, &descriptor_,
                                 static_cast<void*>(this));
    }
    if (handle_ == nullptr) return false;
    rateDirty_.store(false, std::memory_order_release);
    pacedUntilNs_ = 0;
    if (api_->set_point_rate != nullptr) {
        CallName name(*this, "set_point_rate");
        callPluginSlot("set_point_rate", api_->set_point_rate, handle_, pointRate());
    }
    lastOutputEnabled_ = outputEnabled() ? 1 : 0;
    if (api_->set_output_enabled != nullptr) {
        CallName name(*this, "set_output_enabled");
        callPluginSlot("set_output_enabled", api_->set_output_enabled, handle_, lastOutputEnabled_);
    }
    connected_.store(true, std::memory_order_release);
    std::string error;
    const PluginControllerHooks hooks = currentHooks();
    if (!hooks.applyControllerSettings || hooks.applyControllerSettings(*this, error)) {
        pointsSent_.store(0, std::memory_order_release);
        sendTimeEmaUs_.store(0, std::memory_order_release);
        resetStreamState();
        resetFrameAccounting();
        return true;
    }
    connected_.store(false, std::memory_order_release);
    reportError("plugin.settings.reconnect", error.c_str());
    destroyHandle();
    return false;
}

void PluginController::syncOutputEnabled() {
    const std::uint8_t value = outputEnabled() ? 1 : 0;
    if (value == lastOutputEnabled_) return;
    if (api_->set_output_enabled == nullptr) {
        lastOutputEnabled_ = value;
        return;
    }
    std::lock_guard lock(callMutex_);
    if (connected_.load(std::memory_order_acquire) && handle_ != nullptr && mayCall()) {
        CallName name(*this, "set_output_enabled");
        callPluginSlot("set_output_enabled", api_->set_output_enabled, handle_, value);
        lastOutputEnabled_ = value;
    }
}

std::optional<core::BufferStatus> PluginController::readBufferStatus(std::uint32_t rate, bool frameTransport) {
    orvane_buffer_status record{-1, -1};
    std::int32_t status = ORVANE_STATUS_DISCONNECTED;
    {
        std::lock_guard lock(callMutex_);
        if (connected_.load(std::memory_order_acquire) && handle_ != nullptr && api_->get_buffer_status != nullptr &&
            mayCall()) {
            CallName name(*this, "get_buffer_status");
            status = callPluginSlot("get_buffer_status", api_->get_buffer_status, handle_, &record);
        }
    }
    if (status == ORVANE_STATUS_OK && record.capacity > 0 && record.fill >= 0) {
        setBufferCapacity(record.capacity);
        reportBufferFill(record.fill, rate);
        return core::BufferStatus{record.fill, record.capacity};
    }
    if (!frameTransport) clearBufferReport();
    return std::nullopt;
}

std::int32_t PluginController::sendLocked(decltype(orvane_plugin_api::send_points) slot,
                                          const std::vector<orvane_plugin_point>& points) {
    std::lock_guard lock(callMutex_);
    if (!connected_.load(std::memory_order_acquire) || handle_ == nullptr) return ORVANE_STATUS_DISCONNECTED;
    if (slot == nullptr) return ORVANE_STATUS_INTERNAL;
    if (!mayCall()) return kNotCalled;
    const char* slotName = slot == api_->send_frame ? "send_frame" : "send_points";
    CallName name(*this, slotName);
    const std::int32_t status = callPluginSlot(slotName, slot, handle_, points.data(), std::uint64_t{points.size()});
    if (status == ORVANE_STATUS_DISCONNECTED) connected_.store(false, std::memory_order_release);
    return status;
}

std::int64_t PluginController::framePass(std::uint32_t rate, std::vector<orvane_plugin_point>& buffer) {
    orvane_frame_requirements requirements{};
    std::int32_t status = ORVANE_STATUS_DISCONNECTED;
    {
        std::lock_guard lock(callMutex_);
        if (!mayCall()) return kPluginBusyWaitMs;
        if (connected_.load(std::memory_order_acquire) && handle_ != nullptr) {
            CallName name(*this, "get_frame_requirements");
            status = callPluginSlot("get_frame_requirements", api_->get_frame_requirements, handle_, &requirements);
        }
        if (status == ORVANE_STATUS_DISCONNECTED) connected_.store(false, std::memory_order_release);
    }
    if (status == ORVANE_STATUS_BUSY) return kIdleWaitMs;
    if (status != ORVANE_STATUS_OK) {
        reportPluginCallFailure(status, "get_frame_requirements", "plugin.frame_requirements.");
        return kIdleWaitMs;
    }
    if (const std::string fault = frameRequirementsFault(requirements); !fault.empty()) {
        if (!requirementsRefused_) {
            requirementsRefused_ = true;
            setConnected(false);
            log::logError(frameRequirementsFaultLine(pluginId_, id(), fault, false));
        }
        reportEvent(core::EventSeverity::Warning, "plugin.frame_requirements.invalid_argument", false);
        // No answer of 2 ms from now will be another: asked again in a while.
        return kReconnectWaitMs;
    }
    requirementsRefused_ = false;
    const FrameSizing sizing = frameSizing(requirements);
    core::FrameRequest request;
    request.maxPoints = sizing.maxPoints;
    request.preferredPoints = sizing.preferredPoints;
    request.minPoints = sizing.minPoints;
    const std::int64_t leadNs = sendTimeEmaUs_.load(std::memory_order_acquire) * 1000;
    request.startTime = saturatingAdd(nextFrameStartTime(platform::nowNs(), leadNs), requirements.latency_ns);
    request.streamPosition = pointsSent_.load(std::memory_order_acquire);
    request.ignoreDueTimes = true;
    request.repeatLastFrame = true;
    core::LaserFrame frame;
    if (!requestFrame(request, frame) || frame.points.empty()) return kIdleWaitMs;

    toPluginPoints(frame.points, buffer);
    const std::int64_t t0 = platform::nowNs();
    status = sendLocked(api_->send_frame, buffer);
    const std::int64_t t1 = platform::nowNs();
    if (status == kNotCalled) return kPluginBusyWaitMs;
    if (status != ORVANE_STATUS_OK) {
        reportPluginCallFailure(status, "send_frame", "plugin.send.");
        // A lost connection is retried by the reconnection, on its own pace.
        return status == ORVANE_STATUS_DISCONNECTED ? 0 : nextFailureWaitMs();
    }
    failureWaitMs_ = 0;
    const std::int64_t sample = std::max<std::int64_t>(0, (t1 - t0) / 1000);
    const std::int64_t ema = sendTimeEmaUs_.load(std::memory_order_acquire);
    sendTimeEmaUs_.store(ema == 0 ? sample : (3 * ema + sample) / 4, std::memory_order_release);
    recordFrameSent(frame.points.size(), request.startTime, rate);
    pointsSent_.fetch_add(frame.points.size(), std::memory_order_acq_rel);
    return 0;
}

std::int64_t PluginController::pointPass(std::uint32_t rate, std::optional<core::BufferStatus> status,
                                         std::vector<orvane_plugin_point>& buffer) {
    const PointRequestPlan plan = planPointRequest(rate, status, outputLatencyMs());
    if (plan.wait) return kIdleWaitMs;
    core::PointFillRequest request;
    request.needMin = plan.needMin;
    request.needMax = plan.needMax;
    request.estimatedFirstPointTime = platform::nowNs() + plan.leadMs * 1'000'000;
    request.streamPosition = pointsSent_.load(std::memory_order_acquire);
    request.allowShortRead = false;
    if (!requestPoints(request) || pointBuffer().empty()) {
        pointBuffer().clear();
        return kIdleWaitMs;
    }
    toPluginPoints(pointBuffer().points(), buffer);
    pointBuffer().clear();
    const std::int32_t result = sendLocked(api_->send_points, buffer);
    if (result == kNotCalled) return kPluginBusyWaitMs;
    if (result != ORVANE_STATUS_OK) {
        reportPluginCallFailure(result, "send_points", "plugin.send.");
        return result == ORVANE_STATUS_DISCONNECTED ? 0 : nextFailureWaitMs();
    }
    failureWaitMs_ = 0;
    pointsSent_.fetch_add(buffer.size(), std::memory_order_acq_rel);
    if (status) {
        pacedUntilNs_ = 0;
        return 0;
    }
    return unpacedWaitMs(rate, buffer.size());
}

std::int64_t PluginController::unpacedWaitMs(std::uint32_t rate, std::uint64_t count) {
    // Only the plugin's own blocking paces this stream. One that takes every
    // batch at once would have the worker spin, a whole core per controller,
    // so the stream is held to the point rate, kUnpacedLeadMs ahead at most.
    if (rate == 0) return kIdleWaitMs;
    const std::int64_t now = platform::steadyClock().nowNs();
    const auto playNs = static_cast<std::int64_t>(count * 1'000'000'000ULL / rate);
    // A plugin that blocked past the play time is not made up for with a burst.
    pacedUntilNs_ = std::max(pacedUntilNs_, now) + playNs;
    // Woken for one batch at a time, as a plugin that blocks would be: a
    // worker that took several at once would leave the link's queue that much
    // longer, past its latency.
    const std::int64_t aheadNs = pacedUntilNs_ - now - kUnpacedLeadMs * 1'000'000;
    return aheadNs > 0 ? (aheadNs + 999'999) / 1'000'000 : 0;
}

void PluginController::run() {
    // A crash inside one of this worker's calls names that call at the next start.
    PluginCallHere here(storeDirectory_, pluginId_, libraryPath_);
    here.tellKeptFaulting(&workerKeptFaulting_);
    tWorkerOf = this;
    resetStreamState();
    std::vector<orvane_plugin_point> buffer;
    buffer.reserve(kConversionPoints);
    const bool frameTransport = usesFrameTransport(api_);
    platform::Clock& clock = platform::steadyClock();
    while (isRunning()) {
        if (!mayCall()) {
            // Another call of the plugin was left behind: nothing is asked of it until that returns.
            clock.sleepUntil(clock.nowNs() + kPluginBusyWaitMs * 1'000'000, stopInterrupt());
            continue;
        }
        if (!connected_.load(std::memory_order_acquire) && !reconnect()) {
            clock.sleepUntil(clock.nowNs() + kReconnectWaitMs * 1'000'000, stopInterrupt());
            continue;
        }
        // Not while the plugin's frame requirements leave nothing to send.
        setConnected(!requirementsRefused_);
        applyPendingRate();
        applyDeferredSettings();
        syncOutputEnabled();
        const std::uint32_t rate = pointRate();
        const auto status = readBufferStatus(rate, frameTransport);
        const std::int64_t waitMs = frameTransport ? framePass(rate, buffer) : pointPass(rate, status, buffer);
        if (waitMs > 0) clock.sleepForMs(waitMs, stopInterrupt());
    }
    std::lock_guard lock(callMutex_);
    if (handle_ == nullptr || api_->set_output_enabled == nullptr || !mayCall()) return;
    CallName name(*this, "set_output_enabled");
    callPluginSlot("set_output_enabled", api_->set_output_enabled, handle_, std::uint8_t{0});
}

bool PluginController::mayCall() const { return !pluginCallStuck(libraryPath_); }

bool PluginController::workerStalled() const {
    std::lock_guard lock(stallMutex_);
    const std::int64_t started = workerCallStartNs_.load(std::memory_order_acquire);
    if (started == 0) return false;
    if (stallNamedNs_ == started) return true;
    // A worker a stop is waiting for is close()'s to name.
    if (!isRunning()) return false;
    // Live time: a stop of the whole program is no stall of the unit's; a
    // starved one is, at the ceiling.
    const platform::LiveMark since{started, workerCallStartSteadyNs_.load(std::memory_order_acquire)};
    if (!platform::boundPassed(platform::steadyClock(), since, kStalledCallMs * 1'000'000)) return false;
    stallNamedNs_ = started;
    const char* call = currentCall_.load(std::memory_order_acquire);
    log::logError("Plugin " + (pluginId_.empty() ? std::string("(unknown)") : pluginId_) + ": " +
                  (call != nullptr ? std::string(call) : std::string("a call")) + " has not returned for " +
                  std::to_string(kStalledCallMs / 1000) + " s (controller " + id() + ")" +
                  (workerKeptFaulting_.load(std::memory_order_acquire)
                       ? ": it keeps faulting, its own fault handler returns without mending the fault"
                       : "") +
                  "; the unit is stalled");
    return true;
}

void PluginController::workerCallEnded(const char* name) {
    const std::int64_t started = workerCallStartNs_.exchange(0, std::memory_order_acq_rel);
    workerKeptFaulting_.store(false, std::memory_order_release);
    std::lock_guard lock(stallMutex_);
    if (stallNamedNs_ == 0 || stallNamedNs_ != started) return;
    stallNamedNs_ = 0;
    const std::int64_t seconds = (platform::steadyClock().liveNs() - started) / 1'000'000'000;
    log::logInfo("Plugin " + (pluginId_.empty() ? std::string("(unknown)") : pluginId_) + ": " + name +
                 " returned after " + std::to_string(seconds) + " s (controller " + id() + "); the unit streams again");
}

}  // namespace orvane::plugin

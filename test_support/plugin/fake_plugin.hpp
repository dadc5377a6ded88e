#pragma once
// FakePlugin: a native plugin in miniature, in process. It fills a real
// orvane_plugin_api table whose slots dispatch into this object, so the host
// code under test calls it exactly as it would call a loaded library.
//
// Devices: connect_controller makes a FakeDevice with a buffer that drains at
// the point rate on the clock seam (when the buffer status is on). Every call
// is journaled with its thread and, through an optional lock probe, whether
// the host held its controller lock. Scripts: results of connect, sends,
// frame requirements and setting calls, queued one per call; sends can be
// held (a plugin that blocks, or hangs until released).
//
// Up to kMaxFakePlugins may exist at once (the slots without a handle
// argument are static trampolines bound to the instance's slot).
// Threads: any; one internal mutex, never held while a send is held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_plugin_api.h"

namespace orvane::test {

// `stem` and a number no earlier call in this process gave: a library path or
// plugin id of a test's own. The record of plugin calls left behind and some
// once-a-process lines are keyed by them, so a test that leaves such a mark,
// or expects a first naming, keeps apart from the others and from its own
// earlier runs (--gtest_repeat).
inline std::string ownInProcess(const std::string& stem) {
    static std::atomic<int> taken{0};
    return stem + "-" + std::to_string(taken.fetch_add(1) + 1);
}

inline constexpr int kMaxFakePlugins = 4;

struct FakePluginOptions {
    bool frameTransport = false;  // both frame slots instead of send_points
    bool bufferStatus = false;    // get_buffer_status present
    bool createBackend = true;
    std::uint32_t structSize = ORVANE_PLUGIN_API_FULL_SIZE;
    int bufferCapacity = 1000;
    std::string pluginId = "com.example.fake";
    std::string version = "1.0.0";
    std::string controllerType = "FakePlugin";
    std::string displayName = "Fake Plugin";
};

struct FakePluginCall {
    std::string op;
    std::thread::id thread;
    bool lockHeld = false;  // the probe's answer; false without a probe
};

// A made-up descriptor for a device id.
orvane_controller_desc makeFakeDescriptor(const std::string& id, const std::string& name = "Fake device");

class FakePlugin {
public:
    explicit FakePlugin(FakePluginOptions options = {});
    ~FakePlugin();
    FakePlugin(const FakePlugin&) = delete;
    FakePlugin& operator=(const FakePlugin&) = delete;

    const orvane_plugin_api* api() const { return &table_; }
    // Tests tweak slots through this before handing the table over.
    orvane_plugin_api& table() { return table_; }
    void* backend() const;

    // --- scripts (each queued result is used by one call; then the default) ---
    void addDevice(const orvane_controller_desc& descriptor);
    void queueConnectResults(std::vector<bool> results);         // default: succeed
    void queueSendStatuses(std::vector<std::int32_t> statuses);  // default: 0
    // The status of every send and frame-requirements call once the queues are empty.
    void setDefaultSendStatus(std::int32_t status);
    void setDefaultRequirementStatus(std::int32_t status);
    // discover blocks until releaseSends() (a plugin whose discover never returns).
    void holdDiscover();
    void queueRequirementStatuses(std::vector<std::int32_t> statuses);
    void setFrameRequirements(orvane_frame_requirements requirements);
    void queueSettingStatuses(std::vector<std::int32_t> statuses);
    // Raw setting definitions per scope; an empty optional is returned as null.
    void setSettingDefinitions(std::uint32_t scope, std::vector<std::optional<orvane_setting_def>> definitions);
    // Sends after the first `count` accepted ones block until releaseSends().
    void holdSendsAfter(std::uint64_t count);
    void releaseSends();
    // Called inside every controller call with the call's host_controller.
    void setLockProbe(std::function<bool(void* hostController)> probe);

    // --- what happened ---
    std::vector<FakePluginCall> calls() const;
    std::uint64_t callCount(const std::string& op) const;
    std::vector<std::vector<orvane_plugin_point>> batches() const;  // the first 256
    std::uint64_t acceptedSends() const;
    bool sendHeld() const;  // a send is blocked in the hold now
    bool discoverHeld() const;
    std::vector<std::uint8_t> outputEnabledValues() const;
    std::vector<std::uint32_t> pointRates() const;
    std::vector<std::pair<std::string, std::string>> controllerSettings() const;
    void* lastHostController() const;
    const orvane_host_api* hostApi() const;
    int liveDevices() const;

    // Slot bodies (public for the trampolines).
    void* onCreateBackend(const orvane_host_api* host, const orvane_backend_config* config);
    void onDestroyBackend(void* backend);
    void onRefreshBackend(void* backend);
    void onDiscover(void* backend, orvane_found_fn found, void* user);
    void* onConnect(void* backend, const orvane_controller_desc* descriptor, void* hostController);
    std::uint32_t onSettingCount(std::uint32_t scope);
    const orvane_setting_def* onSettingDefinition(std::uint32_t scope, std::uint32_t index);
    std::int32_t onSetPluginSetting(void* backend, const char* key, const char* value);

    struct Device;
    void onDestroyController(Device* device);
    std::int32_t onSend(Device* device, const char* op, const orvane_plugin_point* points, std::uint64_t count);
    void onSetPointRate(Device* device, std::uint32_t rate);
    void onSetOutputEnabled(Device* device, std::uint8_t enabled);
    std::int32_t onBufferStatus(Device* device, orvane_buffer_status* out);
    std::int32_t onFrameRequirements(Device* device, orvane_frame_requirements* out);
    std::int32_t onSetControllerSetting(Device* device, const char* key, const char* value);

private:
    void journal(const char* op, void* hostController);
    template <typename T>
    static T takeOr(std::deque<T>& queue, T fallback);

    FakePluginOptions options_;
    int slot_ = -1;
    orvane_plugin_api table_{};
    mutable std::mutex mutex_;
    std::condition_variable holdCv_;
    const orvane_host_api* host_ = nullptr;
    bool backendLive_ = false;
    int backendToken_ = 0;
    std::vector<orvane_controller_desc> devices_;
    std::vector<std::unique_ptr<Device>> connected_;
    std::deque<bool> connectResults_;
    std::deque<std::int32_t> sendStatuses_;
    std::deque<std::int32_t> requirementStatuses_;
    std::deque<std::int32_t> settingStatuses_;
    orvane_frame_requirements requirements_{500, 0, 0, 0};
    std::vector<std::optional<orvane_setting_def>> definitions_[2];
    std::function<bool(void*)> lockProbe_;
    std::vector<FakePluginCall> calls_;
    std::vector<std::vector<orvane_plugin_point>> batches_;
    std::uint64_t accepted_ = 0;
    std::uint64_t holdAfter_ = UINT64_MAX;
    bool released_ = false;
    bool sendHeld_ = false;
    bool holdDiscover_ = false;
    bool discoverHeld_ = false;
    std::int32_t defaultSendStatus_ = ORVANE_STATUS_OK;
    std::int32_t defaultRequirementStatus_ = ORVANE_STATUS_OK;
    std::vector<std::uint8_t> outputEnabled_;
    std::vector<std::uint32_t> pointRates_;
    std::vector<std::pair<std::string, std::string>> settings_;
    void* lastHostController_ = nullptr;
};

}  // namespace orvane::test

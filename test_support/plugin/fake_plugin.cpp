/*
 * Runs a plugin inside the test process: the host calls a C function table, and those calls land
 * in a C++ object that a test scripts and inspects. Backend functions find the object through a
 * global slot fixed at compile time, controller functions through the Device pointer that
 * connecting returned. Answers come from scripted queues, then from defaults, and scripts, journal
 * and device state share one mutex. A send or a discovery can be parked on a condition variable,
 * which frees the mutex so that the test can look at the state and call releaseSends.
 */
#include "test_support/plugin/fake_plugin.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/clock.hpp"

namespace orvane::test {

// The object behind the opaque controller pointer the host holds. It stays allocated after the
// host destroys the controller, with `destroyed` set, so that a late send is detected instead of
// touching freed memory.
struct FakePlugin::Device {
    FakePlugin* plugin = nullptr;
    orvane_controller_desc descriptor{};
    void* hostController = nullptr;
    std::uint32_t rate = 30000;
    // Fractional, so that frequent drains over short intervals do not lose parts of a point.
    double fill = 0.0;
    std::int64_t fillTime = 0;
    bool destroyed = false;

    // The device plays its buffer at its rate on the clock seam.
    void drain() {
        const std::int64_t now = platform::nowNs();
        // Skips the first call, when fillTime is 0, and any call for which the clock has not
        // advanced. At 30000 points per second, 10 ms take 300 points: a fill of 600 becomes 300,
        // and one of 200 stops at 0.
        if (fillTime != 0 && now > fillTime) {
            fill = std::max(0.0, fill - static_cast<double>(now - fillTime) * rate / 1e9);
        }
        fillTime = now;
    }
};

namespace {

// Bounds the journal's memory in long runs. Later calls are not recorded, so callCount cannot be
// used to count beyond this total.
constexpr std::size_t kMaxCalls = 20000;
// Limits the stored point copies only; accepted_ keeps counting after the last stored batch.
constexpr std::size_t kMaxBatches = 256;

// Maps a slot number to the live object that owns it, null when free. Atomic, so objects created
// on different threads cannot claim the same slot.
std::atomic<FakePlugin*> gSlots[kMaxFakePlugins];

FakePlugin::Device* deviceOf(void* controller) { return static_cast<FakePlugin::Device*>(controller); }

// Each N yields its own set of plain functions that fit the C table. They need the number because
// the arguments do not lead to the object: the setting queries get just a scope and index, and the
// backend pointer is a mere token.
template <int N>
struct Trampolines {
    // Loads the slot without a null check, so the object must outlive the host's use of its table.
    static FakePlugin& self() { return *gSlots[N].load(); }
    static void* createBackend(const orvane_host_api* host, const orvane_backend_config* config) {
        return self().onCreateBackend(host, config);
    }
    static void destroyBackend(void* backend) { self().onDestroyBackend(backend); }
    static void refreshBackend(void* backend) { self().onRefreshBackend(backend); }
    static void discover(void* backend, orvane_found_fn found, void* user) { self().onDiscover(backend, found, user); }
    static void* connect(void* backend, const orvane_controller_desc* d, void* hostController) {
        return self().onConnect(backend, d, hostController);
    }
    static std::uint32_t settingCount(std::uint32_t scope) { return self().onSettingCount(scope); }
    static const orvane_setting_def* settingDefinition(std::uint32_t scope, std::uint32_t index) {
        return self().onSettingDefinition(scope, index);
    }
    static std::int32_t setPluginSetting(void* backend, const char* key, const char* value) {
        return self().onSetPluginSetting(backend, key, value);
    }
};

// The controller functions need no slot number, since the Device carries its plugin; one set
// serves all the fake plugins.
void destroyController(void* c) { deviceOf(c)->plugin->onDestroyController(deviceOf(c)); }
std::int32_t sendPoints(void* c, const orvane_plugin_point* p, std::uint64_t n) {
    // Both transports share onSend; the name passed here is what tells them apart in the journal.
    return deviceOf(c)->plugin->onSend(deviceOf(c), "send_points", p, n);
}
std::int32_t sendFrame(void* c, const orvane_plugin_point* p, std::uint64_t n) {
    return deviceOf(c)->plugin->onSend(deviceOf(c), "send_frame", p, n);
}
void setPointRate(void* c, std::uint32_t rate) { deviceOf(c)->plugin->onSetPointRate(deviceOf(c), rate); }
void setOutputEnabled(void* c, std::uint8_t on) { deviceOf(c)->plugin->onSetOutputEnabled(deviceOf(c), on); }
std::int32_t bufferStatus(void* c, orvane_buffer_status* out) {
    return deviceOf(c)->plugin->onBufferStatus(deviceOf(c), out);
}
std::int32_t frameRequirements(void* c, orvane_frame_requirements* out) {
    return deviceOf(c)->plugin->onFrameRequirements(deviceOf(c), out);
}
std::int32_t setControllerSetting(void* c, const char* key, const char* value) {
    return deviceOf(c)->plugin->onSetControllerSetting(deviceOf(c), key, value);
}

template <int N>
void bindSlots(orvane_plugin_api& t) {
    using T = Trampolines<N>;
    t.create_backend = &T::createBackend;
    t.destroy_backend = &T::destroyBackend;
    t.refresh_backend = &T::refreshBackend;
    t.discover = &T::discover;
    t.connect_controller = &T::connect;
    t.get_setting_count = &T::settingCount;
    t.get_setting_definition = &T::settingDefinition;
    t.set_plugin_setting = &T::setPluginSetting;
}

void bindSlotsFor(int slot, orvane_plugin_api& t) {
    switch (slot) {
        case 0: bindSlots<0>(t); break;
        case 1: bindSlots<1>(t); break;
        case 2: bindSlots<2>(t); break;
        default: bindSlots<3>(t); break;
    }
}
// Raising the limit needs a new case above: otherwise slot 4 would fall into the default and its
// calls would reach the object in slot 3.
static_assert(kMaxFakePlugins == 4, "bindSlotsFor covers four slots");

}  // namespace

orvane_controller_desc makeFakeDescriptor(const std::string& id, const std::string& name) {
    orvane_controller_desc d{};
    // Copies at most one byte less than the array. The descriptor starts zeroed, so the last byte
    // ends the text even when a long id is cut.
    std::strncpy(d.id, id.c_str(), sizeof(d.id) - 1);
    std::strncpy(d.display_name, name.c_str(), sizeof(d.display_name) - 1);
    d.max_point_rate = 100000;
    d.availability = ORVANE_AVAILABILITY_IDLE;
    return d;
}

FakePlugin::FakePlugin(FakePluginOptions options) : options_(std::move(options)) {
    for (int s = 0; s < kMaxFakePlugins; ++s) {
        FakePlugin* expected = nullptr;
        // Claims the first free slot in one atomic step; a slot taken by another thread in the
        // meantime makes the exchange fail and the loop move on.
        if (gSlots[s].compare_exchange_strong(expected, this)) {
            slot_ = s;
            break;
        }
    }
    if (slot_ < 0) throw std::runtime_error("too many fake plugins at once");
    table_.abi_version = ORVANE_PLUGIN_ABI_VERSION;
    table_.struct_size = options_.structSize;
    // The table points into the strings of options_, so these must stay unchanged and in place
    // while a host uses the table.
    table_.plugin_id = options_.pluginId.c_str();
    table_.plugin_version = options_.version.c_str();
    table_.controller_type = options_.controllerType.c_str();
    table_.display_name = options_.displayName.c_str();
    bindSlotsFor(slot_, table_);
    // Both entries are cleared together, so a table without a way to create a backend does not
    // offer to destroy one.
    if (!options_.createBackend) {
        table_.create_backend = nullptr;
        table_.destroy_backend = nullptr;
    }
    table_.destroy_controller = &destroyController;
    table_.set_point_rate = &setPointRate;
    table_.set_output_enabled = &setOutputEnabled;
    if (options_.bufferStatus) table_.get_buffer_status = &bufferStatus;
    // Sets the entries of one transport only: a frame plugin gets send_frame and its requirements
    // query, any other gets send_points.
    if (options_.frameTransport) {
        table_.get_frame_requirements = &frameRequirements;
        table_.send_frame = &sendFrame;
    } else {
        table_.send_points = &sendPoints;
    }
    table_.set_controller_setting = &setControllerSetting;
}

FakePlugin::~FakePlugin() {
    // Wakes parked calls but does not wait for them to return; the host must have finished its
    // calls before the object goes away.
    releaseSends();
    gSlots[slot_].store(nullptr);
}

void* FakePlugin::backend() const {
    std::lock_guard lock(mutex_);
    // The same address onCreateBackend handed out, so a test can compare it with what the host
    // passes on; null before creation and after destruction.
    return backendLive_ ? const_cast<int*>(&backendToken_) : nullptr;
}

template <typename T>
T FakePlugin::takeOr(std::deque<T>& queue, T fallback) {
    // The caller must hold mutex_. With false and true queued and a fallback of true, successive
    // calls give false, true, true and so on.
    if (queue.empty()) return fallback;
    T value = queue.front();
    queue.pop_front();
    return value;
}

void FakePlugin::journal(const char* op, void* hostController) {
    // Called with mutex_ held; the probe reads the host's lock owner only.
    if (calls_.size() >= kMaxCalls) return;
    // The probe runs under mutex_, so it must not wait for a thread that needs this object. Calls
    // without a host controller are recorded as not held.
    const bool held = lockProbe_ && hostController != nullptr && lockProbe_(hostController);
    calls_.push_back({op, std::this_thread::get_id(), held});
}

// --- scripts ---

void FakePlugin::addDevice(const orvane_controller_desc& d) {
    std::lock_guard lock(mutex_);
    devices_.push_back(d);
}

void FakePlugin::queueConnectResults(std::vector<bool> r) {
    std::lock_guard lock(mutex_);
    // Appends to the script, so results queued earlier are used first.
    connectResults_.insert(connectResults_.end(), r.begin(), r.end());
}

void FakePlugin::queueSendStatuses(std::vector<std::int32_t> s) {
    std::lock_guard lock(mutex_);
    sendStatuses_.insert(sendStatuses_.end(), s.begin(), s.end());
}

void FakePlugin::setDefaultSendStatus(std::int32_t status) {
    std::lock_guard lock(mutex_);
    defaultSendStatus_ = status;
}

void FakePlugin::setDefaultRequirementStatus(std::int32_t status) {
    std::lock_guard lock(mutex_);
    defaultRequirementStatus_ = status;
}

void FakePlugin::holdDiscover() {
    std::lock_guard lock(mutex_);
    // Has no effect once releaseSends has run, until holdSendsAfter clears released_ again; the
    // two holds share that flag.
    holdDiscover_ = true;
}

bool FakePlugin::discoverHeld() const {
    std::lock_guard lock(mutex_);
    return discoverHeld_;
}

void FakePlugin::queueRequirementStatuses(std::vector<std::int32_t> s) {
    std::lock_guard lock(mutex_);
    requirementStatuses_.insert(requirementStatuses_.end(), s.begin(), s.end());
}

void FakePlugin::setFrameRequirements(orvane_frame_requirements r) {
    std::lock_guard lock(mutex_);
    requirements_ = r;
}

void FakePlugin::queueSettingStatuses(std::vector<std::int32_t> s) {
    std::lock_guard lock(mutex_);
    settingStatuses_.insert(settingStatuses_.end(), s.begin(), s.end());
}

void FakePlugin::setSettingDefinitions(std::uint32_t scope, std::vector<std::optional<orvane_setting_def>> defs) {
    std::lock_guard lock(mutex_);
    // The mask keeps the index at 0 or 1. Replacing the list invalidates definition pointers the
    // host got earlier for this scope.
    definitions_[scope & 1u] = std::move(defs);
}

void FakePlugin::holdSendsAfter(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    // Compared with all sends accepted since construction, not since this call. With 3 on a new
    // object, three sends pass and the fourth waits; if ten were already accepted, the next one
    // waits.
    holdAfter_ = count;
    released_ = false;
}

void FakePlugin::releaseSends() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    // Wakes all waiters, because a discovery and a send can be parked at the same time.
    holdCv_.notify_all();
}

void FakePlugin::setLockProbe(std::function<bool(void*)> probe) {
    std::lock_guard lock(mutex_);
    lockProbe_ = std::move(probe);
}

// --- what happened ---

std::vector<FakePluginCall> FakePlugin::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::uint64_t FakePlugin::callCount(const std::string& op) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint64_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const FakePluginCall& c) { return c.op == op; }));
}

std::vector<std::vector<orvane_plugin_point>> FakePlugin::batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

std::uint64_t FakePlugin::acceptedSends() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool FakePlugin::sendHeld() const {
    std::lock_guard lock(mutex_);
    return sendHeld_;
}

std::vector<std::uint8_t> FakePlugin::outputEnabledValues() const {
    std::lock_guard lock(mutex_);
    return outputEnabled_;
}

std::vector<std::uint32_t> FakePlugin::pointRates() const {
    std::lock_guard lock(mutex_);
    return pointRates_;
}

std::vector<std::pair<std::string, std::string>> FakePlugin::controllerSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void* FakePlugin::lastHostController() const {
    std::lock_guard lock(mutex_);
    return lastHostController_;
}

const orvane_host_api* FakePlugin::hostApi() const {
    std::lock_guard lock(mutex_);
    return host_;
}

int FakePlugin::liveDevices() const {
    std::lock_guard lock(mutex_);
    // Destroyed devices stay in the list, so its size alone would count them too.
    return static_cast<int>(
        std::count_if(connected_.begin(), connected_.end(), [](const auto& d) { return !d->destroyed; }));
}

// --- backend slots ---

void* FakePlugin::onCreateBackend(const orvane_host_api* host, const orvane_backend_config*) {
    std::lock_guard lock(mutex_);
    journal("create_backend", nullptr);
    host_ = host;
    backendLive_ = true;
    return &backendToken_;
}

void FakePlugin::onDestroyBackend(void*) {
    std::lock_guard lock(mutex_);
    journal("destroy_backend", nullptr);
    backendLive_ = false;
}

void FakePlugin::onRefreshBackend(void*) {
    std::lock_guard lock(mutex_);
    journal("refresh_backend", nullptr);
}

void FakePlugin::onDiscover(void*, orvane_found_fn found, void* user) {
    std::vector<orvane_controller_desc> devices;
    {
        std::unique_lock lock(mutex_);
        journal("discover", nullptr);
        if (holdDiscover_ && !released_) {
            discoverHeld_ = true;
            // Waiting frees the mutex, which lets the test see discoverHeld_ and release the call.
            holdCv_.wait(lock, [this] { return released_; });
            discoverHeld_ = false;
        }
        // Works on a copy taken under the lock: the callback is host code and may call back into
        // this plugin, which needs the mutex. The descriptors passed to it live only until this
        // function returns.
        devices = devices_;
    }
    for (const auto& d : devices) found(user, &d);
}

void* FakePlugin::onConnect(void*, const orvane_controller_desc* descriptor, void* hostController) {
    std::lock_guard lock(mutex_);
    journal("connect_controller", hostController);
    lastHostController_ = hostController;
    // A refused connection is still journalled and still updates lastHostController_; the null
    // result tells the host of the refusal.
    if (!takeOr(connectResults_, true)) return nullptr;
    auto device = std::make_unique<Device>();
    device->plugin = this;
    device->descriptor = *descriptor;
    device->hostController = hostController;
    connected_.push_back(std::move(device));
    // The object keeps ownership and the host gets a plain pointer. It stays valid as more devices
    // connect, since each device has its own allocation.
    return connected_.back().get();
}

std::uint32_t FakePlugin::onSettingCount(std::uint32_t scope) {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(definitions_[scope & 1u].size());
}

const orvane_setting_def* FakePlugin::onSettingDefinition(std::uint32_t scope, std::uint32_t index) {
    std::lock_guard lock(mutex_);
    auto& defs = definitions_[scope & 1u];
    // An empty entry counts in onSettingCount but yields null here: with three entries and the
    // second empty, the host is told 3 and gets null for index 1.
    if (index >= defs.size() || !defs[index]) return nullptr;
    return &*defs[index];
}

std::int32_t FakePlugin::onSetPluginSetting(void*, const char* key, const char* value) {
    std::lock_guard lock(mutex_);
    journal("set_plugin_setting", nullptr);
    // The prefix separates plugin settings from controller settings in the one shared list, as in
    // "plugin:mode". The value is recorded even when the status below reports a failure.
    settings_.emplace_back(std::string("plugin:") + key, value);
    return takeOr<std::int32_t>(settingStatuses_, ORVANE_STATUS_OK);
}

// --- controller slots ---

void FakePlugin::onDestroyController(Device* device) {
    std::lock_guard lock(mutex_);
    journal("destroy_controller", device->hostController);
    device->destroyed = true;
}

std::int32_t FakePlugin::onSend(Device* device, const char* op, const orvane_plugin_point* points,
                                std::uint64_t count) {
    std::unique_lock lock(mutex_);
    // Journalled before any wait, so a test sees the call while it is still parked.
    journal(op, device->hostController);
    if (device->destroyed) throw std::logic_error("send on a destroyed controller");
    if (accepted_ >= holdAfter_ && !released_) {
        sendHeld_ = true;
        holdCv_.wait(lock, [this] { return released_; });
        sendHeld_ = false;
    }
    // Taken after the wait, so a status queued while the send is parked still applies to it.
    const std::int32_t status = takeOr<std::int32_t>(sendStatuses_, defaultSendStatus_);
    // A refused send leaves the accepted count, the batches and the fill as they were.
    if (status != ORVANE_STATUS_OK) return status;
    ++accepted_;
    if (batches_.size() < kMaxBatches) batches_.emplace_back(points, points + count);
    // Brings the fill up to date before adding. Otherwise the time before this send would later be
    // charged against the new points, and they would seem to play before they arrived.
    device->drain();
    device->fill += static_cast<double>(count);
    return status;
}

void FakePlugin::onSetPointRate(Device* device, std::uint32_t rate) {
    std::lock_guard lock(mutex_);
    journal("set_point_rate", device->hostController);
    // Settles the elapsed time at the old rate first. Going from 30000 to 10000 after 10 ms must
    // remove 300 points, not 100.
    device->drain();
    device->rate = rate;
    pointRates_.push_back(rate);
}

void FakePlugin::onSetOutputEnabled(Device* device, std::uint8_t enabled) {
    std::lock_guard lock(mutex_);
    journal("set_output_enabled", device->hostController);
    outputEnabled_.push_back(enabled);
}

std::int32_t FakePlugin::onBufferStatus(Device* device, orvane_buffer_status* out) {
    std::lock_guard lock(mutex_);
    journal("get_buffer_status", device->hostController);
    device->drain();
    out->capacity = options_.bufferCapacity;
    // onSend does not cap the fill, so the report does: 1500 points in a buffer of 1000 read as
    // 1000, and stay so until 500 have played.
    out->fill = static_cast<std::int32_t>(std::min<double>(device->fill, options_.bufferCapacity));
    return ORVANE_STATUS_OK;
}

std::int32_t FakePlugin::onFrameRequirements(Device* device, orvane_frame_requirements* out) {
    std::lock_guard lock(mutex_);
    journal("get_frame_requirements", device->hostController);
    const std::int32_t status = takeOr<std::int32_t>(requirementStatuses_, defaultRequirementStatus_);
    // On any other status `out` is left untouched, so the host must check the status before
    // reading it.
    if (status == ORVANE_STATUS_OK) *out = requirements_;
    return status;
}

std::int32_t FakePlugin::onSetControllerSetting(Device* device, const char* key, const char* value) {
    std::lock_guard lock(mutex_);
    journal("set_controller_setting", device->hostController);
    settings_.emplace_back(key, value);
    // Shares its queue with onSetPluginSetting; statuses are used up in the order the host makes
    // the two kinds of call.
    return takeOr<std::int32_t>(settingStatuses_, ORVANE_STATUS_OK);
}

}  // namespace orvane::test

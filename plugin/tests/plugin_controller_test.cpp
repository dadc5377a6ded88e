// The plugin controller against an in-process fake plugin: request sizing,
// both transports, reconnection, locking around every plugin call, and a
// plugin call that hangs while the controller stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <optional>
#include <tuple>

#include "core/laser_controller.hpp"
#include "platform/clock.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_controller.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

using core::BufferStatus;
using test::FakePlugin;
using test::FakePluginOptions;
using test::waitUntil;

constexpr std::int64_t kMs = 1'000'000;

TEST(PluginRequestSizing, PointRequests) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::optional<BufferStatus> buffer;  // {fill, capacity}
        std::int64_t latencyMs;
        PointRequestPlan plan;
    };
    const Case cases[] = {
        {"no status, 30000", 30000, std::nullopt, 0, {false, 150, 300, 0}},
        {"no status, rate 0", 0, std::nullopt, 7, {false, 10, 20, 7}},
        {"no status, 1 M capped", 1'000'000, std::nullopt, 0, {false, 2048, 4096, 0}},
        {"no status, rounding", 30050, std::nullopt, 0, {false, 150, 301, 0}},
        {"fill 100 of 1000", 30000, BufferStatus{100, 1000}, 0, {false, 400, 900, 3}},
        {"fill 900 of 1000", 30000, BufferStatus{900, 1000}, 0, {true, 0, 0, 0}},
        {"empty 10000", 30000, BufferStatus{0, 10000}, 0, {false, 300, 10000, 0}},
        {"latency target", 30000, BufferStatus{0, 10000}, 100, {false, 3000, 10000, 100}},
        {"latency beyond capacity", 30000, BufferStatus{0, 1000}, 1000, {false, 1000, 1000, 1000}},
        {"full", 30000, BufferStatus{1000, 1000}, 0, {true, 0, 0, 0}},
        {"tiny buffer", 30000, BufferStatus{0, 100}, 0, {false, 100, 100, 0}},
        {"rate 0 with status", 0, BufferStatus{5, 100}, 4, {false, 15, 95, 4}},
    };
    for (const auto& c : cases) {
        const auto plan = planPointRequest(c.rate, c.buffer, c.latencyMs);
        EXPECT_EQ(plan, c.plan) << c.name << ": " << plan.wait << " " << plan.needMin << " " << plan.needMax << " "
                                << plan.leadMs;
    }
}

TEST(PluginRequestSizing, FrameRequests) {
    struct Case {
        orvane_frame_requirements in;
        FrameSizing out;
    };
    const Case cases[] = {
        {{500, 0, 0, 0}, {500, 500, 500}},
        {{500, 300, 0, 0}, {500, 300, 300}},
        {{500, 300, 100, 0}, {500, 300, 100}},
        {{0xFFFFFFFFu, 0, 0, 0}, {kMaxPluginFramePoints, kMaxPluginFramePoints, kMaxPluginFramePoints}},
    };
    for (const auto& c : cases) EXPECT_EQ(frameSizing(c.in), c.out) << c.in.max_points << " " << c.in.preferred_points;
}

// A point source that records the requests and serves lit points.
class PointSource {
public:
    explicit PointSource(bool serveMinimum = false) : serveMinimum_(serveMinimum) {}
    core::PointCallback callback() {
        return [this](const core::PointFillRequest& r, ::orvane::core::PointBatch& out) {
            std::lock_guard lock(mutex_);
            if (requests_.size() < 1000) requests_.push_back(r);
            out.assign(serveMinimum_ ? r.needMin : r.needMax, kPoint);
        };
    }
    std::vector<core::PointFillRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    static constexpr core::LaserPoint kPoint{0.5f, -0.5f, 1.0f, 0.5f, 0.0f, 1.0f, 0.0f, 0.0f};

private:
    const bool serveMinimum_;
    mutable std::mutex mutex_;
    std::vector<core::PointFillRequest> requests_;
};

// Records the plugin events and runs an optional settings script on reconnection.
class HookScript {
public:
    HookScript() {
        previous_ = setPluginControllerHooks(
            {[this](const std::string& path, const std::string& code, const std::string& message) {
                 std::lock_guard lock(mutex_);
                 events_.emplace_back(path, code, message);
             },
             [this](PluginController& c, std::string& error) {
                 std::lock_guard lock(mutex_);
                 applyCalls_.push_back(c.pluginCallLockHeldHere());
                 if (refusals_ == 0) return true;
                 --refusals_;
                 error = "Setting mode was rejected: busy";
                 return false;
             }});
    }
    ~HookScript() { setPluginControllerHooks(previous_); }
    void refuseSettings(int times) {
        std::lock_guard lock(mutex_);
        refusals_ = times;
    }
    std::vector<std::tuple<std::string, std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<bool> applyCalls() const {
        std::lock_guard lock(mutex_);
        return applyCalls_;
    }

private:
    PluginControllerHooks previous_;
    mutable std::mutex mutex_;
    std::vector<std::tuple<std::string, std::string, std::string>> events_;
    std::vector<bool> applyCalls_;
    int refusals_ = 0;
};

constexpr const char* kLibrary = "/plugins/fake/libfake.so";

// A library path and plugin id of a test's own (see test::ownInProcess).
struct OwnPlugin {
    std::string library;
    std::string id;
};
OwnPlugin ownPlugin(const std::string& name) {
    return {test::ownInProcess("/plugins/" + name) + "/libfake.so", test::ownInProcess("com.example." + name)};
}

class PluginControllerTest : public ::testing::Test {
protected:
    // Scripts the fake (before anything is called), connects and starts streaming.
    void start(FakePluginOptions options, bool serveMinimum = false,
               const std::function<void(FakePlugin&)>& script = {}) {
        fake = std::make_unique<FakePlugin>(std::move(options));
        if (script) script(*fake);
        fake->setLockProbe([](void* host) { return static_cast<PluginController*>(host)->pluginCallLockHeldHere(); });
        source = std::make_unique<PointSource>(serveMinimum);
        // Made as the host makes every controller: the plugin's callbacks reach only those.
        controller = PluginController::create(fake->api(), nullptr, test::makeFakeDescriptor("dev-1"), library);
        controller->setOutputEnabled(true);
        controller->setPointCallback(source->callback());
        ASSERT_TRUE(controller->connect());
        controller->startThread();
    }
    // The manual clock as the process clock until the fixture ends.
    void useManualClock() { clockOverride.emplace(clock); }
    void TearDown() override {
        // Stopped before a held send is let go, so the worker streams no more.
        if (controller) controller->requestStop();
        if (fake) fake->releaseSends();
        if (controller) controller->close();
        // A worker the stop left behind still reads the clock and the fake.
        if (controller && controller->abandoned()) {
            EXPECT_TRUE(waitUntil([&] { return controller->hasExited(); }));
        }
        controller.reset();
    }
    // Lets the worker's 2 ms waits pass on the manual clock until `done`.
    bool stepUntil(const std::function<bool()>& done) {
        return waitUntil([&] {
            if (done()) return true;
            if (clock.sleepers() > 0) clock.advanceMs(2);
            return false;
        });
    }

    // First of the members: the clock and its override outlive every thread
    // of the controller, whose worker holds the clock from its start.
    platform::ManualClock clock;
    std::optional<platform::ScopedClockOverride> clockOverride;
    std::string library = kLibrary;
    core::ScopedControllerTiming timing{0, 2000};
    test::LogCapture logs;
    HookScript hooks;
    std::unique_ptr<FakePlugin> fake;
    std::unique_ptr<PointSource> source;
    std::shared_ptr<PluginController> controller;
};

std::vector<std::size_t> batchSizes(const FakePlugin& fake) {
    std::vector<std::size_t> sizes;
    for (const auto& b : fake.batches()) sizes.push_back(b.size());
    return sizes;
}

TEST_F(PluginControllerTest, PointTransportSendsConvertedBatchesOfTheComputedSize) {
    // Without a buffer status slot, and with one that reports no capacity.
    FakePluginOptions withoutStatus;
    FakePluginOptions noCapacity;
    noCapacity.bufferStatus = true;
    noCapacity.bufferCapacity = 0;
    for (const auto& options : {withoutStatus, noCapacity}) {
        SCOPED_TRACE(options.bufferStatus ? "capacity 0" : "no buffer status");
        TearDown();
        start(options, false, [](FakePlugin& f) { f.holdSendsAfter(5); });
        ASSERT_TRUE(waitUntil([&] { return fake->sendHeld(); }));
        EXPECT_EQ(batchSizes(*fake), std::vector<std::size_t>(5, 300));
        EXPECT_EQ(controller->bufferCapacity(), 0);
        EXPECT_TRUE(controller->eventCounts().empty());
        const auto requests = source->requests();
        ASSERT_GE(requests.size(), 5u);
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(requests[k].needMin, 150u);
            EXPECT_EQ(requests[k].needMax, 300u);
            EXPECT_EQ(requests[k].streamPosition, 300u * k);
            EXPECT_FALSE(requests[k].allowShortRead);
        }
    }
    const orvane_plugin_point expected = toPluginPoint(PointSource::kPoint);
    EXPECT_EQ(expected.x, 16383);
    EXPECT_EQ(expected.g, 32767);
    const auto batches = fake->batches();
    for (const auto& p : batches[0]) EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(expected.x, expected.y));
    // Past the start blanking and colour delay of the first batch, every point
    // is the source's point converted.
    for (std::size_t b = 1; b < batches.size(); ++b) {
        for (const auto& p : batches[b]) ASSERT_EQ(std::memcmp(&p, &expected, sizeof(p)), 0) << "batch " << b;
    }
}

TEST_F(PluginControllerTest, BufferStatusPacesPointsAndNoPluginCallWaitsOrRunsUnlocked) {
    useManualClock();
    FakePluginOptions options;
    options.bufferStatus = true;
    options.bufferCapacity = 1000;
    const auto testThread = std::this_thread::get_id();
    start(options, /*serveMinimum=*/true);

    // Empty buffer: minimum 500 of room 1000. Then the buffer holds the target
    // and the worker waits, without the plugin-call lock.
    ASSERT_TRUE(waitUntil([&] { return fake->acceptedSends() == 1 && clock.sleepers() == 1; }));
    EXPECT_FALSE(controller->pluginCallLockHeld());
    EXPECT_EQ(controller->bufferCapacity(), 1000);
    // 10 ms play 300 points: fill 200, so 300 to 800 points 6 ms ahead.
    clock.advanceMs(10);
    ASSERT_TRUE(waitUntil([&] { return fake->acceptedSends() == 2 && clock.sleepers() == 1; }));
    EXPECT_FALSE(controller->pluginCallLockHeld());
    const auto requests = source->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(std::make_tuple(requests[0].needMin, requests[0].needMax), std::make_tuple(500u, 1000u));
    EXPECT_EQ(std::make_tuple(requests[1].needMin, requests[1].needMax), std::make_tuple(300u, 800u));
    EXPECT_EQ(requests[1].estimatedFirstPointTime, clock.nowNs() + 6 * kMs);
    EXPECT_EQ(batchSizes(*fake), (std::vector<std::size_t>{500, 300}));

    // Calls from other threads take the same lock.
    controller->setPointRate(25000);
    EXPECT_EQ(controller->setControllerSetting("mode", "fast"), ORVANE_STATUS_OK);
    // An output change reaches the plugin once; the stop sends 0 again.
    controller->setOutputEnabled(false);
    clock.advanceMs(10);
    ASSERT_TRUE(waitUntil([&] { return fake->outputEnabledValues().size() == 2 && clock.sleepers() == 1; }));
    controller->close();
    EXPECT_EQ(fake->outputEnabledValues(), (std::vector<std::uint8_t>{1, 0, 0}));
    EXPECT_EQ(fake->pointRates(), (std::vector<std::uint32_t>{30000, 25000}));

    const auto calls = fake->calls();
    ASSERT_FALSE(calls.empty());
    std::thread::id worker;
    for (const auto& call : calls) {
        // The teardown runs on a thread of its own while the closing thread holds the lock.
        if (call.op != "destroy_controller") {
            EXPECT_TRUE(call.lockHeld) << call.op;
        }
        if (call.op == "send_points" || call.op == "get_buffer_status") {
            EXPECT_NE(call.thread, testThread) << call.op;
            if (worker == std::thread::id()) worker = call.thread;
            EXPECT_EQ(call.thread, worker) << call.op;
        }
    }
    EXPECT_EQ(calls.front().op, "connect_controller");
    EXPECT_EQ(calls.front().thread, testThread);
    // A rate set on another thread reaches the plugin from the worker only.
    const auto rateCall = std::find_if(calls.rbegin(), calls.rend(),
                                       [](const auto& c) { return c.op == "set_point_rate"; });
    ASSERT_NE(rateCall, calls.rend());
    EXPECT_EQ(rateCall->thread, worker);
    EXPECT_EQ(calls.back().op, "destroy_controller");
    EXPECT_NE(calls.back().thread, testThread);
}

TEST_F(PluginControllerTest, DisconnectedSendDestroysReconnectsAndRestartsTheStream) {
    useManualClock();
    start({}, false, [](FakePlugin& f) {
        f.queueSendStatuses({ORVANE_STATUS_OK, ORVANE_STATUS_DISCONNECTED});
        f.queueConnectResults({true, false, true});
        f.holdSendsAfter(2);
    });

    // The failed reconnection waits a second, silently.
    ASSERT_TRUE(waitUntil([&] { return fake->callCount("connect_controller") == 2 && clock.sleepers() == 1; }));
    EXPECT_EQ(controller->eventCount("plugin.send.disconnected"), 1u);
    EXPECT_EQ(logs.count("Plugin: send_points failed (disconnected)"), 1u);
    EXPECT_EQ(logs.count("failed to connect"), 0u);
    EXPECT_FALSE(controller->isConnected());
    EXPECT_EQ(controller->healthStatus(), core::EventSeverity::Error);
    EXPECT_EQ(fake->callCount("destroy_controller"), 1u);
    clock.advanceMs(999);
    EXPECT_EQ(fake->callCount("connect_controller"), 2u);
    clock.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return fake->sendHeld(); }));
    EXPECT_EQ(fake->callCount("connect_controller"), 3u);
    EXPECT_EQ(fake->liveDevices(), 1);
    EXPECT_TRUE(controller->isConnected());

    std::vector<std::string> ops;
    for (const auto& call : fake->calls()) ops.push_back(call.op);
    EXPECT_EQ(ops,
              (std::vector<std::string>{"connect_controller", "set_point_rate", "set_output_enabled", "send_points",
                                        "send_points", "destroy_controller", "connect_controller", "connect_controller",
                                        "set_point_rate", "set_output_enabled", "send_points", "send_points"}));
    const auto requests = source->requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].streamPosition, 300u);  // the batch that was refused
    EXPECT_EQ(requests[2].streamPosition, 0u);    // first request of the new connection
    EXPECT_TRUE(hooks.events().empty());
}

TEST_F(PluginControllerTest, SettingsRefusedAfterReconnectionAreRetried) {
    useManualClock();
    hooks.refuseSettings(1);
    start({}, false, [](FakePlugin& f) { f.holdSendsAfter(1); });
    ASSERT_TRUE(waitUntil([&] { return fake->sendHeld(); }));
    // The device goes away; the new connection refuses its settings.
    fake->queueSendStatuses({ORVANE_STATUS_DISCONNECTED});
    fake->releaseSends();
    ASSERT_TRUE(waitUntil([&] { return fake->callCount("connect_controller") == 2 && clock.sleepers() == 1; }));
    EXPECT_EQ(controller->eventCount("plugin.settings.reconnect"), 1u);
    EXPECT_EQ(fake->callCount("destroy_controller"), 2u);
    EXPECT_EQ(fake->liveDevices(), 0);
    const auto events = hooks.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_tuple(std::string(kLibrary), std::string("plugin.settings.reconnect"),
                                         std::string("Setting mode was rejected: busy")));
    fake->holdSendsAfter(fake->acceptedSends() + 1);
    clock.advanceMs(1000);
    ASSERT_TRUE(waitUntil([&] { return fake->sendHeld(); }));
    EXPECT_EQ(fake->liveDevices(), 1);
    EXPECT_EQ(hooks.applyCalls(), (std::vector<bool>{true, true}));  // under the plugin-call lock
}

TEST_F(PluginControllerTest, FrameTransportSizesFramesFromTheRequirements) {
    useManualClock();
    FakePluginOptions options;
    options.frameTransport = true;
    // Busy twice (silent), a timeout, then requirements without a size.
    start(options, false, [](FakePlugin& f) {
        f.queueRequirementStatuses({ORVANE_STATUS_BUSY, ORVANE_STATUS_BUSY, ORVANE_STATUS_TIMEOUT});
        f.setFrameRequirements({0, 0, 0, 0});
        f.holdSendsAfter(3);
    });

    ASSERT_TRUE(stepUntil([&] { return controller->eventCount("plugin.frame_requirements.invalid_argument") > 0; }));
    // No frame can be made: the unit shows as not connected, and one line
    // names the plugin, however often it is asked.
    EXPECT_FALSE(controller->connectedFlag());
    ASSERT_TRUE(stepUntil([&] { return controller->eventCount("plugin.frame_requirements.invalid_argument") > 2; }));
    EXPECT_EQ(logs.count(frameRequirementsFaultLine(controller->pluginId(), controller->id(), "max_points 0", false)),
              1u);
    EXPECT_EQ(logs.count("get_frame_requirements failed (invalid_argument)"), 0u);
    EXPECT_EQ(controller->eventCount("plugin.frame_requirements.timeout"), 1u);
    EXPECT_EQ(controller->eventCount("plugin.frame_requirements.busy"), 0u);
    EXPECT_EQ(logs.count("Plugin: get_frame_requirements failed (timeout)"), 1u);
    EXPECT_EQ(logs.count("busy"), 0u);
    EXPECT_GE(fake->callCount("get_frame_requirements"), 4u);

    fake->setFrameRequirements({500, 300, 0, 0});
    ASSERT_TRUE(stepUntil([&] { return fake->sendHeld(); }));
    EXPECT_EQ(batchSizes(*fake), std::vector<std::size_t>(3, 300));
    const auto frames = fake->batches();
    for (const auto& p : frames.back()) EXPECT_EQ(p.x, 16383);
    EXPECT_EQ(controller->frameSendCounters().framesSent, 3u);
    EXPECT_EQ(controller->pointsSentSinceConnect(), 900u);
    EXPECT_TRUE(controller->connectedFlag());
    for (const auto& call : fake->calls()) EXPECT_TRUE(call.lockHeld) << call.op;
}

TEST_F(PluginControllerTest, AHungPluginCallHoldsTheStopForTwoSecondsThenIsLeftBehind) {
    useManualClock();
    const auto own = ownPlugin("let-go");
    library = own.library;
    FakePluginOptions options;
    options.pluginId = own.id;
    start(options, false, [](FakePlugin& f) { f.holdSendsAfter(0); });
    ASSERT_TRUE(waitUntil([&] { return fake->sendHeld(); }));
    // The rate reaches neither the plugin nor blocks the caller while the call runs.
    auto rated = std::async(std::launch::async, [&] { controller->setPointRate(12345); });
    ASSERT_EQ(rated.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::int64_t stopStart = clock.nowNs();
    auto stopped = std::async(std::launch::async, [&] { controller->close(); });
    // Whatever fails below, the stop's wait runs out before its future is waited for.
    struct LetGo {
        platform::ManualClock& clock;
        ~LetGo() { clock.advanceMs(60'000); }
    } letGo{clock};
    ASSERT_TRUE(waitUntil(
        [&] {
            if (stopped.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
            clock.advanceMs(100);
            return false;
        },
        std::chrono::seconds(30)));
    EXPECT_GE(clock.nowNs() - stopStart, 2000 * kMs);
    EXPECT_TRUE(controller->abandoned());
    EXPECT_TRUE(pluginCallStuck(library));
    EXPECT_EQ(logs.count("Plugin " + own.id + ": send_points did not return (controller dev-1)"), 1u);
    EXPECT_EQ(fake->callCount("destroy_controller"), 0u);
    // A second stop is a no-op; the report stays one line.
    controller->close();
    EXPECT_EQ(logs.count("did not return"), 1u);
    // When the call returns at last, the worker ends on its own and the new rate
    // is not sent into a controller that was let go.
    fake->releaseSends();
    ASSERT_TRUE(waitUntil([&] { return controller->hasExited(); }));
    EXPECT_TRUE(fake->pointRates().empty() || fake->pointRates().back() != 12345u);
}

// A destroy_controller that returns when the test says so.
struct GatedDestroy {
    static inline std::mutex mutex;
    static inline std::condition_variable opened;
    static inline bool open = false;
    static inline int inside = 0;
    static inline decltype(orvane_plugin_api::destroy_controller) original = nullptr;

    static void install(FakePlugin& fake) {
        {
            std::lock_guard lock(mutex);
            open = false;  // shut again for a repeated run
        }
        original = fake.table().destroy_controller;
        fake.table().destroy_controller = call;
    }
    static void call(void* handle) {
        {
            std::unique_lock lock(mutex);
            ++inside;
            opened.wait(lock, [] { return open; });
            --inside;
        }
        original(handle);
    }
    static void release() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
    static bool busy() {
        std::lock_guard lock(mutex);
        return inside > 0;
    }
};

// A reconnection whose destroy_controller is left behind connects nothing
// beside it: the plugin is not called until it returns, and then the old
// handle is gone and one new one is made.
TEST_F(PluginControllerTest, AReconnectionNeverConnectsBesideADestroyLeftBehind) {
    useManualClock();
    struct LetGo {
        ~LetGo() { GatedDestroy::release(); }
    } letGo;
    const auto own = ownPlugin("destroy-left-behind");
    library = own.library;
    FakePluginOptions options;
    options.pluginId = own.id;
    start(options, false, [](FakePlugin& f) {
        f.queueSendStatuses({ORVANE_STATUS_DISCONNECTED});
        GatedDestroy::install(f);
    });
    ASSERT_TRUE(waitUntil([] { return GatedDestroy::busy(); }));
    clock.advanceMs(PluginController::kStuckCallStopMs);
    // Left behind: the worker waits for its next pass instead of connecting.
    ASSERT_TRUE(waitUntil([&] { return pluginCallStuck(library) && clock.sleepers() == 1; }));
    EXPECT_EQ(fake->callCount("connect_controller"), 1u);
    EXPECT_EQ(logs.count("Plugin " + own.id + ": destroy_controller did not return in its time (controller dev-1)"),
              1u);
    // Later passes while it runs call nothing either.
    clock.advanceMs(PluginController::kReconnectWaitMs);
    ASSERT_TRUE(waitUntil([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(fake->callCount("connect_controller"), 1u);
    const auto callsWhileStuck = fake->calls().size();
    clock.advanceMs(PluginController::kPluginBusyWaitMs);
    ASSERT_TRUE(waitUntil([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(fake->calls().size(), callsWhileStuck);

    GatedDestroy::release();
    ASSERT_TRUE(stepUntil([&] { return controller->pluginConnected() && fake->acceptedSends() > 1; }));
    EXPECT_EQ(fake->callCount("connect_controller"), 2u);
    EXPECT_EQ(fake->callCount("destroy_controller"), 1u);
    EXPECT_EQ(fake->liveDevices(), 1);
}

// A worker call that does not return is named once by whoever polls the
// controller, and again when it returns. A stop of the whole program while
// the call runs is no time it took.
TEST_F(PluginControllerTest, AWorkerCallThatDoesNotReturnIsNamedAsStalledOnceAndItsReturnToo) {
    useManualClock();
    start({}, false, [](FakePlugin& f) { f.holdSendsAfter(0); });
    ASSERT_TRUE(waitUntil([&] { return fake->sendHeld(); }));
    const std::string stalled =
        "Plugin com.example.fake: send_points has not returned for 2 s (controller dev-1); the unit is stalled";
    // Within the stall watch's steady ceiling (20 s): a longer stop is named.
    clock.stopForMs(15'000);
    EXPECT_FALSE(controller->workerStalled());
    clock.advanceMs(PluginController::kStalledCallMs - 1);
    EXPECT_FALSE(controller->workerStalled());
    clock.advanceMs(1);
    EXPECT_TRUE(controller->workerStalled());
    EXPECT_TRUE(controller->workerStalled());
    EXPECT_EQ(logs.errorLines(), std::vector<std::string>{stalled});

    clock.advanceMs(1000);
    fake->releaseSends();
    ASSERT_TRUE(
        logs.waitForInfo("Plugin com.example.fake: send_points returned after 3 s (controller dev-1); the "
                         "unit streams again"));
    EXPECT_FALSE(controller->workerStalled());
    EXPECT_EQ(logs.count("has not returned"), 1u);
    EXPECT_FALSE(pluginCallStuck(kLibrary));
}

// A program starved of processor time (a gap past kStopGapNs at every
// reading, so live time stands still) still names the stall, at the stall
// watch's ceiling of 20 s, and its stop still ends, at the 2 s stop's
// ceiling of 20 s from the request, letting the worker go.
TEST_F(PluginControllerTest, AStarvedProgramStillNamesTheStallAndEndsTheStopAtTheCeiling) {
    useManualClock();
    const auto own = ownPlugin("starved");
    library = own.library;
    FakePluginOptions options;
    options.pluginId = own.id;
    start(options, false, [](FakePlugin& f) { f.holdSendsAfter(0); });
    ASSERT_TRUE(waitUntil([&] { return fake->sendHeld(); }));
    const auto starve = [&](std::int64_t ms) {
        for (; ms > 0; ms -= 600) clock.stopForMs(std::min<std::int64_t>(ms, 600));
    };
    starve(19'999);
    EXPECT_FALSE(controller->workerStalled());
    starve(1);
    EXPECT_TRUE(controller->workerStalled());
    EXPECT_EQ(logs.count("Plugin " + own.id + ": send_points has not returned for 2 s (controller dev-1)"), 1u);

    auto stopped = std::async(std::launch::async, [&] { controller->close(); });
    // Whatever fails below, the call returns before the stop's future is waited for.
    struct LetGo {
        FakePlugin& fake;
        ~LetGo() { fake.releaseSends(); }
    } letGo{*fake};
    ASSERT_TRUE(waitUntil([&] { return !controller->isRunning(); }));
    for (int step = 0; step < 33; ++step) {
        starve(600);
        EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout) << step;
    }
    // The request was taken at most a step after the stop began.
    int more = 0;
    ASSERT_TRUE(waitUntil([&] {
        if (stopped.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return true;
        if (more < 3) {
            starve(600);
            ++more;
        }
        return false;
    }));
    EXPECT_TRUE(controller->abandoned());
    EXPECT_EQ(logs.count("Plugin " + own.id + ": send_points did not return (controller dev-1)"), 1u);
    fake->releaseSends();
    ASSERT_TRUE(waitUntil([&] { return controller->hasExited(); }));
}

TEST_F(PluginControllerTest, StopEndsTheReconnectionWaitAtOnce) {
    useManualClock();
    start({}, false, [](FakePlugin& f) {
        f.queueSendStatuses({ORVANE_STATUS_DISCONNECTED});
        f.queueConnectResults({true, false});
    });
    ASSERT_TRUE(waitUntil([&] { return fake->callCount("connect_controller") == 2 && clock.sleepers() == 1; }));
    auto stopped = std::async(std::launch::async, [&] { controller->close(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(logs.count("[shutdown]"), 0u);
}

TEST_F(PluginControllerTest, PluginCallbacksReachTheController) {
    FakePluginOptions options;
    start(options);
    const orvane_host_api* host = hostApi();
    void* self = fake->lastHostController();
    ASSERT_EQ(self, controller.get());
    host->report_error(self, nullptr, "boom");
    host->report_error(self, "", nullptr);
    host->report_error(self, "device.overheat", "too hot");
    EXPECT_EQ(controller->eventCount("plugin.error"), 2u);
    EXPECT_EQ(controller->eventCount("device.overheat"), 1u);
    EXPECT_EQ(core::errorCodeText("plugin.error"), "Plugin error");
    const auto events = hooks.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], std::make_tuple(std::string(kLibrary), std::string("plugin.error"), std::string("boom")));
    EXPECT_EQ(std::get<2>(events[1]), "");
    EXPECT_EQ(std::get<1>(events[2]), "device.overheat");

    host->report_latency(self, 2 * kMs);
    host->report_latency(self, -5);
    const auto stats = controller->latencyStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->sampleCount, 1u);
    EXPECT_DOUBLE_EQ(stats->p50, 2.0);
}

// A plugin's report_error: its texts shown escaped, one line a second per
// code naming the controller, and the codes it makes up kept to a few.
TEST(PluginControllerReports, EscapedOnceASecondPerCodeAndCodesBounded) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    test::LogCapture logs;
    HookScript hooks;
    FakePlugin fake;
    const auto made = PluginController::create(fake.api(), nullptr, test::makeFakeDescriptor("dev\x1b[2J-7"), kLibrary);
    PluginController& controller = *made;
    const orvane_host_api* host = hostApi();
    host->report_error(&controller, "dev\x1b[2J.hot", "too\nhot\xff");
    const std::string code = "dev\\x1b[2J.hot";
    // Named by the plugin's id, at the report's level.
    const std::string line = "Plugin com.example.fake: " + code +
                             " reported: too\\nhot\\xff (controller dev\\x1b[2J-7)";
    EXPECT_EQ(logs.errorLines(), std::vector<std::string>{line});
    EXPECT_TRUE(logs.infoLines().empty());
    EXPECT_EQ(hooks.events().back(), std::make_tuple(std::string(kLibrary), code, std::string("too\\nhot\\xff")));
    EXPECT_EQ(controller.eventCount(code), 1u);

    // Again within the second: counted, not logged; a second later with the count.
    host->report_error(&controller, "dev\x1b[2J.hot", "too\nhot\xff");
    clock.advanceMs(PluginController::kFailureLogIntervalMs - 1);
    host->report_error(&controller, "dev\x1b[2J.hot", "too\nhot\xff");
    EXPECT_EQ(logs.errorLines().size(), 1u);
    clock.advanceMs(1);
    host->report_error(&controller, "dev\x1b[2J.hot", "too\nhot\xff");
    EXPECT_EQ(logs.errorLines().back(), line + ", 3 times since the last line");
    EXPECT_EQ(controller.eventCount(code), 4u);

    // Made-up codes past the bound count as plugin.error: one line for all of them.
    logs.clear();
    for (int k = 0; k < 40; ++k) host->report_error(&controller, ("made.up." + std::to_string(k)).c_str(), "");
    const std::size_t own = PluginController::kMaxReportedCodes - 1;
    EXPECT_EQ(logs.count(" reported (controller "), own + 1);
    EXPECT_EQ(controller.eventCount("plugin.error"), 40 - own);
    EXPECT_EQ(controller.eventCount("made.up." + std::to_string(own)), 0u);
    EXPECT_EQ(controller.eventCounts().size(), own + 2);
    // The event adds no line of its own.
    EXPECT_EQ(logs.count("controller event"), 0u);
}

TEST(PluginControllerConnect, FailureIsLoggedAndRecorded) {
    test::LogCapture logs;
    HookScript hooks;
    FakePlugin fake;
    fake.queueConnectResults({false, false});
    PluginController recorded(fake.api(), nullptr, test::makeFakeDescriptor("dev-9"), kLibrary);
    EXPECT_FALSE(recorded.connect());
    EXPECT_EQ(logs.count("Plugin: failed to connect to dev-9"), 1u);
    PluginController unnamed(fake.api(), nullptr, test::makeFakeDescriptor("dev-9"), "");
    EXPECT_FALSE(unnamed.connect());
    EXPECT_EQ(hooks.events(), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                  {kLibrary, "connect.failed", "connect_controller failed for dev-9"}}));
    EXPECT_EQ(fake.callCount("set_point_rate"), 0u);
}

TEST(PluginControllerSettings, SetterNeedsAConnectionAndTheSlot) {
    FakePlugin fake;
    fake.queueSettingStatuses({ORVANE_STATUS_INVALID_ARGUMENT, ORVANE_STATUS_DISCONNECTED});
    PluginController c(fake.api(), nullptr, test::makeFakeDescriptor("dev-1"), kLibrary);
    EXPECT_EQ(c.setControllerSetting("mode", "fast"), ORVANE_STATUS_DISCONNECTED);  // not connected
    EXPECT_EQ(fake.callCount("set_controller_setting"), 0u);
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.setControllerSetting("mode", "fast"), ORVANE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(c.pluginConnected());
    EXPECT_EQ(c.setControllerSetting("mode", "fast"), ORVANE_STATUS_DISCONNECTED);
    EXPECT_FALSE(c.pluginConnected());

    FakePluginOptions small;
    small.structSize = 184;
    small.pluginId = "com.example.small";
    FakePlugin old(small);
    PluginController d(old.api(), nullptr, test::makeFakeDescriptor("dev-1"), kLibrary);
    ASSERT_TRUE(d.connect());
    EXPECT_EQ(d.setControllerSetting("mode", "fast"), ORVANE_STATUS_DISCONNECTED);
    EXPECT_EQ(old.callCount("set_controller_setting"), 0u);
    EXPECT_EQ(d.pluginId(), "com.example.small");
}

}  // namespace
}  // namespace orvane::plugin

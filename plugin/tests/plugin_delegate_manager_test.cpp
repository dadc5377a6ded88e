// The delegate manager against an in-process fake plugin: backend start with
// the plugin settings, discovery records, controllers started with their
// settings, and the failures of each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "platform/clock.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "test_support/wait.hpp"

#include "plugin/live_settings.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "plugin/plugin_loader.hpp"
#include "plugin/plugin_status.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::plugin {
namespace {

using test::FakePlugin;
using test::FakePluginOptions;

constexpr const char* kLibrary = "/plugins/fake/1.0.0/libdelegate.so";

orvane_setting_def stringSetting(const char* key, const char* defaultValue) {
    return {ORVANE_SETTING_DEF_MIN_SIZE,
            key,
            key,
            "",
            ORVANE_SETTING_STRING,
            defaultValue,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            0};
}

std::vector<std::string> ops(const FakePlugin& fake) {
    std::vector<std::string> out;
    for (const auto& call : fake.calls()) out.push_back(call.op);
    return out;
}

class DelegateManagerTest : public ::testing::Test {
protected:
    DelegateManagerTest() { installPluginRuntime(); }

    void make(FakePluginOptions options = {}, const std::function<void(FakePlugin&)>& script = {},
              const std::string& library = kLibrary) {
        options.pluginId = pluginId;
        fake = std::make_unique<FakePlugin>(std::move(options));
        if (script) script(*fake);
        loaded = test::makeLoadedPlugin(fake->api(), library);
        registerLivePlugin(loaded);
        manager = std::make_unique<PluginDelegateManager>(loaded);
    }
    void TearDown() override { manager.reset(); }
    // The manual clock as the process clock until the fixture ends.
    void useManualClock() { clockOverride.emplace(clock); }

    // First of the members: the clock and its override outlive the manager,
    // the fake and every call of theirs left running.
    platform::ManualClock clock;
    std::optional<platform::ScopedClockOverride> clockOverride;
    std::string pluginId = "com.example.delegate";
    test::TempDir dir;
    test::ScopedSettingsFile settings{(dir.path() / "settings.json").string()};
    test::LogCapture logs;
    std::unique_ptr<FakePlugin> fake;
    std::shared_ptr<LoadedPlugin> loaded;
    std::unique_ptr<PluginDelegateManager> manager;
};

TEST_F(DelegateManagerTest, TheBackendStartsWithItsSettingsAndStartsAgainAfterShutdown) {
    make({}, [](FakePlugin& f) {
        f.setSettingDefinitions(ORVANE_SETTING_SCOPE_PLUGIN, {stringSetting("mode", "fast")});
        f.addDevice(test::makeFakeDescriptor("dev-1"));
    });
    ASSERT_TRUE(saveSettingValue({"com.example.delegate", "", "mode"}, "slow"));
    EXPECT_EQ(manager->typeName(), "FakePlugin");
    ASSERT_EQ(manager->discover().size(), 1u);
    EXPECT_TRUE(loaded->active);
    EXPECT_EQ(ops(*fake),
              (std::vector<std::string>{"create_backend", "set_plugin_setting", "refresh_backend", "discover"}));
    EXPECT_EQ(fake->controllerSettings().back(), (std::pair<std::string, std::string>{"plugin:mode", "slow"}));
    EXPECT_EQ(test::pluginStatusOf(kLibrary)->state, PluginState::Loaded);

    manager->shutdown();
    EXPECT_FALSE(loaded->active);
    EXPECT_EQ(loaded->backend, nullptr);
    EXPECT_EQ(ops(*fake).back(), "destroy_backend");
    manager->discover();
    const auto calls = ops(*fake);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"create_backend", "set_plugin_setting", "refresh_backend", "discover"}));
}

TEST_F(DelegateManagerTest, APluginWithoutCreateBackendIsActiveWithANullBackend) {
    FakePluginOptions options;
    options.createBackend = false;
    make(options, [](FakePlugin& f) { f.addDevice(test::makeFakeDescriptor("dev-1")); });
    ASSERT_EQ(manager->discover().size(), 1u);
    EXPECT_TRUE(loaded->active);
    EXPECT_EQ(loaded->backend, nullptr);
}

TEST_F(DelegateManagerTest, FailedBackendStartsAreRecordedAndRetried) {
    struct Case {
        const char* name;
        bool nullBackend;
        std::string message;
        bool logged;
    };
    const Case cases[] = {
        {"create_backend returns null", true, "create_backend() returned null", true},
        {"plugin setting refused", false, "Setting mode was rejected: invalid argument", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.reset();
        fake.reset();
        logs.clear();
        make({}, [&](FakePlugin& f) {
            f.setSettingDefinitions(ORVANE_SETTING_SCOPE_PLUGIN, {stringSetting("mode", "fast")});
            f.addDevice(test::makeFakeDescriptor("dev-1"));
            f.queueSettingStatuses({ORVANE_STATUS_INVALID_ARGUMENT});
            if (c.nullBackend)
                f.table().create_backend = [](const orvane_host_api*, const orvane_backend_config*) -> void* {
                    return nullptr;
                };
        });
        EXPECT_TRUE(manager->discover().empty());
        EXPECT_EQ(fake->callCount("discover"), 0u);
        EXPECT_FALSE(loaded->active);
        EXPECT_EQ(loaded->backend, nullptr);
        const auto status = test::pluginStatusOf(kLibrary);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, PluginState::BackendInitFailed);
        EXPECT_EQ(status->lastError, c.message);
        EXPECT_EQ(logs.errorLines().size(), c.logged ? 1u : 0u);
        EXPECT_EQ(fake->callCount("destroy_backend"), c.nullBackend ? 0u : 1u);
        // Nothing is remembered: the next discovery tries again (and here succeeds unless null).
        const auto again = manager->discover();
        EXPECT_EQ(again.size(), c.nullBackend ? 0u : 1u);
        EXPECT_EQ(test::pluginStatusOf(kLibrary)->state,
                  c.nullBackend ? PluginState::BackendInitFailed : PluginState::Loaded);
    }
}

TEST_F(DelegateManagerTest, ControllerTextsAreEscapedAndEmptyIdsLeftOutAndNamedOnce) {
    pluginId = test::ownInProcess("com.example.delegate");  // each is named once a process
    make({}, [](FakePlugin& f) {
        auto loud = test::makeFakeDescriptor("id\x1b[2J\xff", "Name\nforged\x1b[31m");
        loud.has_endpoint = 1;
        std::strcpy(loud.host, "host\r\x07");
        f.addDevice(loud);
        f.addDevice(test::makeFakeDescriptor("", "Nameless"));
        auto unended = test::makeFakeDescriptor("", "Unended");
        std::memset(unended.id, 'x', sizeof unended.id);
        f.addDevice(unended);
        auto longest = test::makeFakeDescriptor("", "Longest");
        std::memset(longest.id, 'y', kMaxControllerIdBytes);
        f.addDevice(longest);
    });
    test::LogCapture logs;
    for (int poll = 0; poll < 3; ++poll) {
        const auto infos = manager->discover();
        ASSERT_EQ(infos.size(), 3u);
        EXPECT_EQ(infos[0]->id, "id\\x1b[2J\\xff");
        EXPECT_EQ(infos[0]->displayName, "Name\\nforged\\x1b[31m");
        EXPECT_EQ(infos[0]->endpoint->host, "host\\r\\x07");
        // An id that fills its array reads as its first 127 bytes, as the interface says.
        EXPECT_EQ(infos[1]->id, std::string(kMaxControllerIdBytes, 'x'));
        EXPECT_EQ(infos[2]->id, std::string(kMaxControllerIdBytes, 'y'));
    }
    const std::string refused = "Plugin: " + pluginId + " reported a controller with an empty id; left out: ";
    EXPECT_EQ(logs.errorLines(), (std::vector<std::string>{refused + "\"Nameless\""}));
    // The controller keeps the escaped id too, so its settings and log lines use the same key.
    const auto infos = manager->discover();
    const auto controller = manager->getController(*infos[0]);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->id(), infos[0]->id);
}

TEST_F(DelegateManagerTest, DescriptorsBecomeInfosWithAvailabilityAndEndpoint) {
    make({}, [](FakePlugin& f) {
        auto a = test::makeFakeDescriptor("a", "Alpha");
        a.has_endpoint = 1;
        std::strcpy(a.host, "127.0.0.1");
        a.port = 7255;
        auto b = test::makeFakeDescriptor("b", "Beta");
        b.availability = 7;
        auto c = test::makeFakeDescriptor("c", "Gamma");
        c.availability = ORVANE_AVAILABILITY_BUSY;
        f.addDevice(a);
        f.addDevice(b);
        f.addDevice(c);
        f.addDevice(test::makeFakeDescriptor("a", "Alpha again"));
    });
    auto infos = manager->discover();
    // A second unit under "a" would be served as the first: left out, named once.
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(manager->discover().size(), 3u);
    EXPECT_EQ(logs.errorLines(), (std::vector<std::string>{repeatedIdLine(pluginId, "a", "Alpha again")}));
    EXPECT_EQ(infos[0]->controllerType, "FakePlugin");
    EXPECT_EQ(infos[0]->displayName, "Alpha");
    EXPECT_EQ(infos[0]->maxPointRate, 100000);
    EXPECT_EQ(infos[0]->endpoint, (core::NetworkEndpoint{"127.0.0.1", 7255}));
    EXPECT_FALSE(infos[1]->endpoint);
    EXPECT_EQ(infos[1]->availability, 0);
    EXPECT_EQ(infos[2]->availability, ORVANE_AVAILABILITY_BUSY);

    auto first = manager->getController(*infos[0]);
    ASSERT_TRUE(first);
    const auto served = manager->discover();
    EXPECT_EQ(served[0]->availability, ORVANE_AVAILABILITY_ACTIVE);
    EXPECT_EQ(served[1]->availability, 0);
    EXPECT_TRUE(manager->releaseController("a"));
    EXPECT_EQ(fake->liveDevices(), 0);
}

// A frame unit no frame can be made for is never started (so never shown
// linked): one line names the plugin and the unit, and its handle goes.
TEST_F(DelegateManagerTest, AFrameUnitAnsweringMaxPointsZeroIsNotStarted) {
    FakePluginOptions options;
    options.frameTransport = true;
    make(options, [](FakePlugin& f) {
        f.setFrameRequirements({0, 0, 0, 0});
        f.addDevice(test::makeFakeDescriptor("p13-1"));
    });
    const auto infos = manager->discover();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(manager->getController(*infos[0]), nullptr);
    EXPECT_EQ(manager->getController(*infos[0]), nullptr);
    const std::string line = frameRequirementsFaultLine(pluginId, "p13-1", "max_points 0", true);
    EXPECT_EQ(logs.errorLines(), (std::vector<std::string>{line, line}));
    EXPECT_EQ(fake->callCount("send_frame"), 0u);
    EXPECT_EQ(fake->liveDevices(), 0);
    // Usable requirements: started as any unit.
    fake->setFrameRequirements({500, 0, 0, 0});
    EXPECT_NE(manager->getController(*infos[0]), nullptr);
}

TEST_F(DelegateManagerTest, AControllerWhoseSettingsAreRefusedIsClosedAndNotStarted) {
    make({}, [](FakePlugin& f) {
        f.setSettingDefinitions(ORVANE_SETTING_SCOPE_CONTROLLER, {stringSetting("label", "x")});
        f.addDevice(test::makeFakeDescriptor("dev-1"));
    });
    auto infos = manager->discover();
    ASSERT_EQ(infos.size(), 1u);
    fake->queueSettingStatuses({ORVANE_STATUS_BUSY});
    EXPECT_FALSE(manager->getController(*infos[0]));
    EXPECT_EQ(fake->callCount("connect_controller"), 1u);
    EXPECT_EQ(fake->liveDevices(), 0);
    EXPECT_EQ(fake->acceptedSends(), 0u);
    EXPECT_FALSE(findLiveController("com.example.delegate", "dev-1"));
    const auto status = test::pluginStatusOf(kLibrary);
    ASSERT_TRUE(status);
    ASSERT_FALSE(status->events.empty());
    EXPECT_EQ(status->events.back().code, "settings.controller_apply");
    EXPECT_EQ(status->events.back().message, "Setting label was rejected: busy");

    // The next attempt connects again and, with its settings taken, starts.
    auto controller = manager->getController(*infos[0]);
    ASSERT_TRUE(controller);
    EXPECT_EQ(findLiveController("com.example.delegate", "dev-1"), controller);
    EXPECT_EQ(fake->controllerSettings().back(), (std::pair<std::string, std::string>{"label", "x"}));
}

// Whatever fails, a held discover is let go (and a manual clock moved past
// every deadline) before the test's futures are waited for.
struct LetGo {
    FakePlugin& fake;
    platform::ManualClock* clock = nullptr;
    ~LetGo() {
        if (clock != nullptr) clock->advanceMs(60'000);
        fake.releaseSends();
    }
};

constexpr std::int64_t kMsNs = 1'000'000;

// A discover that took 3 s of a 5 s scan is not asked again in that scan (it
// would be left behind at the scan's end): its answer stands for the rest of
// it. The next scan asks again. One the scan's end left behind gives its
// answer at the next scan, even when that scan's own call is late too.
TEST_F(DelegateManagerTest, ASlowDiscoverIsAskedOnceAScanAndALateAnswerCountsAtTheNext) {
    useManualClock();
    // A library of its own: a left-behind call is named once a process.
    make(
        {}, [](FakePlugin& f) { f.addDevice(test::makeFakeDescriptor("dev-1")); },
        test::ownInProcess("/plugins/slow") + "/libslow.so");
    LetGo letGo{*fake, &clock};
    const auto scanOnce = [&](std::int64_t deadlineNs) {
        return std::async(std::launch::async, [this, deadlineNs] {
            bool ready = false;
            return discoverUntil(loaded, deadlineNs, nullptr, ready).size();
        });
    };
    fake->holdDiscover();
    const std::int64_t scan = clock.nowNs() + 5000 * kMsNs;
    auto first = scanOnce(scan);
    ASSERT_TRUE(test::waitUntil([&] { return fake->discoverHeld(); }));
    clock.advanceMs(3000);
    fake->releaseSends();
    EXPECT_EQ(first.get(), 1u);
    fake->addDevice(test::makeFakeDescriptor("dev-2"));
    EXPECT_EQ(scanOnce(scan).get(), 1u);
    EXPECT_EQ(fake->callCount("discover"), 1u);
    EXPECT_EQ(scanOnce(clock.nowNs() + 5000 * kMsNs).get(), 2u);
    EXPECT_EQ(fake->callCount("discover"), 2u);

    // Left behind at its scan's end; its answer comes at the next scan.
    fake->holdSendsAfter(UINT64_MAX);  // holds the next discover again
    auto late = scanOnce(clock.nowNs() + 1000 * kMsNs);
    ASSERT_TRUE(test::waitUntil([&] { return fake->discoverHeld(); }));
    clock.advanceMs(1000);
    EXPECT_EQ(late.get(), 0u);
    fake->addDevice(test::makeFakeDescriptor("dev-3"));
    fake->releaseSends();
    ASSERT_TRUE(test::waitUntil([&] { return !pluginDiscoverRunning(loaded->libraryPath); }));
    fake->holdSendsAfter(UINT64_MAX);
    auto next = scanOnce(clock.nowNs() + 1000 * kMsNs);
    ASSERT_TRUE(test::waitUntil([&] { return fake->discoverHeld(); }));
    clock.advanceMs(1000);
    EXPECT_EQ(next.get(), 3u);
    EXPECT_EQ(logs.count("discover did not return in its time"), 1u);
    // The call left behind last returns before the fake plugin goes.
    fake->releaseSends();
    ASSERT_TRUE(test::waitUntil([&] { return !pluginDiscoverRunning(loaded->libraryPath); }));
}

bool aThreadIsNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// A call of the plugin left behind (any kind) keeps every entry point from
// calling it until it returns; a discover already waiting for the plugin's
// mutex when that happened does not call it once it has the mutex.
TEST_F(DelegateManagerTest, NoEntryPointCallsThePluginWhileOneOfItsCallsIsLeftBehind) {
    make(
        {}, [](FakePlugin& f) { f.addDevice(test::makeFakeDescriptor("dev-1")); }, "/plugins/overlap/lib.so");
    const PluginCallSite site{loaded->pluginId, loaded->libraryPath, ""};
    struct Gate {
        std::mutex mutex;
    };
    auto gate = std::make_shared<Gate>();
    auto leaveACallBehind = [&](const char* call) {
        return callPluginWithin(site, call, "dev-1", pluginWaitFor(50), [gate] { std::lock_guard wait(gate->mutex); });
    };

    // A discover whose wait is over before it starts is not made, and leaves nothing running.
    bool never = true;
    EXPECT_TRUE(discoverUntil(loaded, platform::steadyClock().nowNs() - 1, nullptr, never).empty());
    EXPECT_FALSE(pluginDiscoverRunning(loaded->libraryPath));

    // The caller that holds the plugin's mutex (a setter's waiter) lets it go
    // after its call is left behind; a discover was already waiting for it.
    std::unique_lock pluginLock(loaded->mutex);
    std::unique_lock hold(gate->mutex);
    bool ready = true;
    auto waiting = std::async(std::launch::async, [&] { return discoverWithin(loaded, 60'000, ready); });
    ASSERT_TRUE(test::waitUntil([] { return aThreadIsNamed("plugin-discover"); }));
    ASSERT_EQ(leaveACallBehind("set_plugin_setting"), PluginCallOutcome::LeftBehind);
    pluginLock.unlock();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waiting.get().empty());
    EXPECT_FALSE(ready);

    // Every entry point: the backend start, discovery, a controller.
    EXPECT_FALSE(manager->ensureBackend());
    EXPECT_TRUE(manager->discover().empty());
    EXPECT_EQ(leaveACallBehind("destroy_controller"), PluginCallOutcome::NotCalled);
    EXPECT_TRUE(ops(*fake).empty()) << ops(*fake).front();

    // Once it returned, the plugin is called again.
    hold.unlock();
    ASSERT_TRUE(test::waitUntil([&] { return !pluginCallStuck(loaded->libraryPath); }));
    EXPECT_EQ(manager->discover().size(), 1u);
    EXPECT_EQ(fake->callCount("discover"), 1u);
}

}  // namespace
}  // namespace orvane::plugin

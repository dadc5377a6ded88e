// The delegate manager against an in-process fake plugin: backend start with
// the plugin settings, discovery records, controllers started with their
// settings, and the failures of each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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

    void make(FakePluginOptions options = {}, const std::function<void(FakePlugin&)>& script = {}) {
        options.pluginId = "com.example.delegate";
        fake = std::make_unique<FakePlugin>(std::move(options));
        if (script) script(*fake);
        loaded = test::makeLoadedPlugin(fake->api(), kLibrary);
        registerLivePlugin(loaded);
        manager = std::make_unique<PluginDelegateManager>(loaded);
    }
    void TearDown() override { manager.reset(); }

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

TEST_F(DelegateManagerTest, ControllerTextsAreEscapedAndUnusableIdsLeftOutAndNamedOnce) {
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
        ASSERT_EQ(infos.size(), 2u);
        EXPECT_EQ(infos[0]->id, "id\\x1b[2J\\xff");
        EXPECT_EQ(infos[0]->displayName, "Name\\nforged\\x1b[31m");
        EXPECT_EQ(infos[0]->endpoint->host, "host\\r\\x07");
        EXPECT_EQ(infos[1]->id, std::string(kMaxControllerIdBytes, 'y'));
    }
    const std::string refused =
        "Plugin: com.example.delegate reported a controller with an empty id or one longer than 127 bytes; left out: ";
    EXPECT_EQ(logs.errorLines(), (std::vector<std::string>{refused + "\"Nameless\"", refused + "\"Unended\""}));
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
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_EQ(infos[0]->controllerType, "FakePlugin");
    EXPECT_EQ(infos[0]->displayName, "Alpha");
    EXPECT_EQ(infos[0]->maxPointRate, 100000);
    EXPECT_EQ(infos[0]->endpoint, (core::NetworkEndpoint{"127.0.0.1", 7255}));
    EXPECT_FALSE(infos[1]->endpoint);
    EXPECT_EQ(infos[1]->availability, 0);
    EXPECT_EQ(infos[2]->availability, ORVANE_AVAILABILITY_BUSY);

    auto first = manager->getController(*infos[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(manager->getController(*infos[3]), first);  // one id, one controller
    const auto served = manager->discover();
    EXPECT_EQ(served[0]->availability, ORVANE_AVAILABILITY_ACTIVE);
    EXPECT_EQ(served[3]->availability, ORVANE_AVAILABILITY_ACTIVE);
    EXPECT_EQ(served[1]->availability, 0);
    EXPECT_TRUE(manager->releaseController("a"));
    EXPECT_EQ(fake->liveDevices(), 0);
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

}  // namespace
}  // namespace orvane::plugin

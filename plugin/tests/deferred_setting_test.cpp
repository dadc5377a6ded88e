// A controller setting changed while the controller is inside a plugin call
// that does not return: the change returns at once, saved, and the plugin gets
// the values in order once the call returns, as it would have without the wait.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "plugin/live_settings.hpp"
#include "plugin/plugin_controller.hpp"
#include "plugin/plugin_loader.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

using Setting = std::pair<std::string, std::string>;
using test::waitUntil;

constexpr const char* kId = "com.example.deferred";
constexpr const char* kLibrary = "/plugins/deferred/1.0.0/libdeferred.so";

// The default "5" differs from every value the tests set, so reading "5" back shows that nothing
// was saved.
const orvane_setting_def kGain{
    ORVANE_SETTING_DEF_MIN_SIZE, "gain", "Gain", "", ORVANE_SETTING_INTEGER, "5", "0", "10", nullptr, nullptr, 0};

class DeferredSettingTest : public ::testing::Test {
protected:
    // Builds the route a setting change takes: the plugin is registered under kId and the
    // controller under kId and "dev-1", the same keys setControllerSetting is given later. The
    // gain definition is in place before either is registered.
    DeferredSettingTest() {
        installPluginRuntime();
        test::FakePluginOptions options;
        options.pluginId = kId;
        fake = std::make_unique<test::FakePlugin>(options);
        fake->setSettingDefinitions(ORVANE_SETTING_SCOPE_CONTROLLER, {kGain});
        loaded = test::makeLoadedPlugin(fake->api(), kLibrary);
        registerLivePlugin(loaded);
        controller = std::make_shared<PluginController>(fake->api(), nullptr, test::makeFakeDescriptor("dev-1"),
                                                        kLibrary);
        controller->setOutputEnabled(true);
        controller->setPointRate(30000);
        // Fills each request with needMax points, so the worker has something to send and
        // holdASend has a send to hold.
        controller->setPointCallback([](const core::PointFillRequest& r, ::orvane::core::PointBatch& out) {
            out.assign(r.needMax, core::LaserPoint{0.1f, 0.2f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f});
        });
        registerLiveController(kId, "dev-1", controller);
    }
    ~DeferredSettingTest() override {
        // Comes before close(), which would otherwise meet a worker still inside a held send, for
        // instance when an assertion ended the test early.
        fake->releaseSends();
        controller->close();
    }

    // Starts streaming and waits until the worker is inside a send that does not return.
    void holdASend() {
        // Armed before the thread starts, so the worker cannot run ahead of the hold.
        fake->holdSendsAfter(1);
        ASSERT_TRUE(controller->connect());
        controller->startThread();
        ASSERT_TRUE(waitUntil([&] { return fake->sendHeld(); }));
    }
    // The change, on its own thread: it must come back while the send is held.
    SettingResult changeWithoutWaiting(const std::string& value) {
        // The lambda captures value by reference; that holds because get() below waits for the
        // thread before this function returns.
        auto change = std::async(std::launch::async, [&] { return setControllerSetting(kId, "dev-1", "gain", value); });
        // The 20 seconds are only a limit for the failing case; the wait ends as soon as the
        // change returns.
        EXPECT_EQ(change.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the setting change waited on the plugin call";
        if (change.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            fake->releaseSends();  // let the change finish before the future is destroyed
        }
        return change.get();
    }
    // Reads the saved value for this controller, or the definition's default when none is saved.
    // It says nothing of what the plugin has received.
    std::string stored() {
        std::string error;
        auto definitions = readSettingDefinitions(fake->api(), SettingScope::Controller, &error);
        return effectiveSettingValue(*findSettingDefinition(definitions, "gain"), {kId, "dev-1", "gain"});
    }

    // The order of these members matters: settings takes its path from dir, and since destruction
    // runs backwards, the controller and the loaded plugin go before the fake whose table they
    // were given.
    test::TempDir dir;
    test::ScopedSettingsFile settings{(dir.path() / "settings.json").string()};
    test::LogCapture logs;
    std::unique_ptr<test::FakePlugin> fake;
    std::shared_ptr<LoadedPlugin> loaded;
    std::shared_ptr<PluginController> controller;
};

TEST_F(DeferredSettingTest, AChangeDuringAHeldCallReturnsSavedAndReachesThePluginInOrderAfterIt) {
    holdASend();
    // Taken once the send is held, so entries from here on come from the test: "7" belongs at
    // index before and "8" at before + 1.
    const std::size_t before = fake->controllerSettings().size();  // the connection's own settings

    // Two different values show both that the order is kept and that the later one does not
    // replace the earlier one in the queue.
    for (const char* value : {"7", "8"}) {
        const SettingResult result = changeWithoutWaiting(value);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.message, kSettingAppliedLater);
        EXPECT_EQ(stored(), value);
    }
    EXPECT_EQ(fake->controllerSettings().size(), before) << "the plugin was called during its own call";
    EXPECT_EQ(controller->deferredSettingCount(), 2u);

    fake->releaseSends();
    // Waits for at least two, then the exact check below catches a value delivered twice and
    // guards the indexing.
    ASSERT_TRUE(waitUntil([&] { return fake->controllerSettings().size() >= before + 2; }));
    const auto sent = fake->controllerSettings();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before], (Setting{"gain", "7"}));
    EXPECT_EQ(sent[before + 1], (Setting{"gain", "8"}));
    EXPECT_EQ(controller->deferredSettingCount(), 0u);
    // Once nothing is held, a change is applied at once again.
    EXPECT_EQ(setControllerSetting(kId, "dev-1", "gain", "9").message, "Setting updated");
    EXPECT_EQ(fake->controllerSettings().back(), (Setting{"gain", "9"}));
}

TEST_F(DeferredSettingTest, ARefusalOfADeferredValueIsLoggedOnceTheCallReturns) {
    holdASend();
    // Queued after the connection is made, so the connection's own settings cannot use up the
    // refusal meant for "3".
    fake->queueSettingStatuses({ORVANE_STATUS_INVALID_ARGUMENT});
    // The plugin has not been asked yet, so the caller gets the same answer as for a value it will
    // accept; the refusal can only show later, in the log.
    EXPECT_EQ(changeWithoutWaiting("3").message, kSettingAppliedLater);
    fake->releaseSends();
    ASSERT_TRUE(waitUntil([&] { return logs.count("Setting gain was rejected: invalid argument") == 1; }));
    // A refused setting does not cost the controller its connection.
    EXPECT_TRUE(controller->pluginConnected());
}

TEST_F(DeferredSettingTest, TheQueueOfWaitingValuesHasABound) {
    holdASend();
    // Fills the queue through the controller itself, which saves nothing. Equal values each take a
    // place, so after kMaxDeferredSettings of them the next change finds no room.
    for (std::size_t i = 0; i < PluginController::kMaxDeferredSettings; ++i)
        ASSERT_TRUE(controller->deferControllerSetting("gain", "1"));
    const SettingResult result = changeWithoutWaiting("4");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Controller is busy in a plugin call with too many settings waiting");
    // Still the default: the refused "4" was not saved, and neither was any "1" from the loop.
    EXPECT_EQ(stored(), "5");
}

}  // namespace
}  // namespace orvane::plugin

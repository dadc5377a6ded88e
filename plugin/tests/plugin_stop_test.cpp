// Stopping a plugin controller whose worker is inside a call that never
// returns, on each path the program takes: its last owner letting go, and the
// manager's release and shutdown. Each waits 2 s on the clock seam and no more
// than half a second longer, names the call once and keeps the controller
// alive for the worker. And a
// setting queued during a plugin call reaches the plugin before the next one.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "plugin/live_settings.hpp"
#include "plugin/plugin_controller.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "plugin/plugin_loader.hpp"
#include "plugin/tests/lit_points.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

using test::FakePlugin;
using test::FakePluginOptions;
using test::waitUntil;

using lit::kMs;
using lit::litPoints;

// The clock time a stop that waits for a stuck call may take: its own wait
// and a margin of a few steps of the clock, on the clock seam, so a loaded
// machine does not stretch it (the stop polls the clock in real time).
constexpr std::int64_t kClockStepMs = 100;
constexpr std::int64_t kStopLimitMs = PluginController::kStuckCallStopMs + 5 * kClockStepMs;

// Runs `stop` on its own thread and, once `asked` says it has asked the
// controller to stop, steps the manual clock 100 ms at a time until it returns, but never past
// kStopLimitMs: a stop that needs more clock time never returns here. The
// clock time it took; none when it did not return. Whatever fails, the stop
// is let go before its future is waited for.
std::optional<std::int64_t> timedStop(platform::ManualClock& clock, FakePlugin& fake,
                                      const std::function<bool()>& asked, const std::function<void()>& stop) {
    const std::int64_t start = clock.nowNs();
    auto stopped = std::async(std::launch::async, stop);
    struct LetGo {
        platform::ManualClock& clock;
        FakePlugin& fake;
        bool done = false;
        ~LetGo() {
            if (done) return;
            clock.advanceMs(60'000);
            fake.releaseSends();
        }
    } letGo{clock, fake};
    const bool ended = waitUntil(
        [&] {
            if (stopped.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
            if (asked() && clock.nowNs() - start + kClockStepMs * kMs <= kStopLimitMs * kMs) {
                clock.advanceMs(kClockStepMs);
            }
            return false;
        },
        std::chrono::seconds(30));
    if (!ended) return std::nullopt;
    letGo.done = true;
    return clock.nowNs() - start;
}

// Tells when the controller it is part of is destroyed.
class DestructionProbe : public PluginController {
public:
    DestructionProbe(const FakePlugin& fake, const std::string& library, std::atomic<bool>& destroyed)
        : PluginController(fake.api(), nullptr, test::makeFakeDescriptor("dev-1"), library), destroyed_(destroyed) {}
    ~DestructionProbe() override { destroyed_.store(true); }

private:
    std::atomic<bool>& destroyed_;
};

// Whoever lets go of a controller last (a link stop, an update) runs its
// bounded stop: a stuck worker holds that owner 2 s, and the controller stays
// alive for it; a well-behaved controller is closed and destroyed at once.
TEST(PluginStop, TheLastOwnerWaitsAtMostTwoSecondsAndKeepsAControllerWhoseWorkerIsStuck) {
    for (const bool stuck : {true, false}) {
        SCOPED_TRACE(stuck ? "stuck send" : "well-behaved");
        platform::ManualClock clock;
        platform::ScopedClockOverride useClock(clock);
        test::LogCapture logs;
        FakePluginOptions options;
        // Of its own: a worker let go inside a call holds its plugin for the rest of the process.
        options.pluginId = test::ownInProcess(stuck ? "com.example.release.stuck" : "com.example.release.fine");
        FakePlugin fake(options);
        if (stuck) fake.holdSendsAfter(0);
        std::atomic<bool> destroyed{false};
        std::shared_ptr<PluginController> owner(
            new DestructionProbe(fake, "/plugins/release/" + options.pluginId + ".so", destroyed),
            &PluginController::releaseLastOwner);
        PluginController* const controller = owner.get();
        controller->setOutputEnabled(true);
        controller->setPointCallback(litPoints());
        ASSERT_TRUE(controller->connect());
        controller->startThread();
        ASSERT_TRUE(waitUntil([&] { return stuck ? fake.sendHeld() : fake.acceptedSends() > 0; }));

        const auto took = timedStop(
            clock, fake,
            // A stuck controller outlives its stop; a well-behaved one may be gone at any moment.
            [&] { return !stuck || !controller->isRunning(); }, [&] { owner.reset(); });
        ASSERT_TRUE(took) << "the last owner waited on the plugin call past " << kStopLimitMs << " ms";
        if (!stuck) {
            EXPECT_TRUE(destroyed.load());
            EXPECT_EQ(fake.liveDevices(), 0);
            EXPECT_EQ(logs.count("did not return"), 0u);
            continue;
        }
        EXPECT_GE(*took, PluginController::kStuckCallStopMs * kMs);
        EXPECT_LE(*took, kStopLimitMs * kMs);
        ASSERT_FALSE(destroyed.load()) << "destroyed under its own worker";
        EXPECT_TRUE(controller->abandoned());
        EXPECT_EQ(logs.count("Plugin " + options.pluginId + ": send_points did not return (controller dev-1)"), 1u);
        EXPECT_EQ(fake.callCount("destroy_controller"), 0u);
        // The call returns at last: the worker ends on the controller it was left with.
        fake.releaseSends();
        ASSERT_TRUE(waitUntil([&] { return controller->hasExited(); }));
    }
}

TEST(PluginStop, TheManagersReleaseAndShutdownWaitAtMostTwoSecondsForAStuckCall) {
    struct Case {
        const char* name;
        std::function<void(PluginDelegateManager&)> stop;
    };
    const Case cases[] = {
        {"release", [](PluginDelegateManager& m) { EXPECT_TRUE(m.releaseController("dev-1")); }},
        {"shutdown", [](PluginDelegateManager& m) { m.shutdown(); }},
    };
    installPluginRuntime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::ScopedSettingsFile settings{(dir.path() / "settings.json").string()};
        platform::ManualClock clock;
        platform::ScopedClockOverride useClock(clock);
        test::LogCapture logs;
        FakePluginOptions options;
        options.pluginId = test::ownInProcess(std::string("com.example.manager.") + c.name);  // as above
        FakePlugin fake(options);
        fake.addDevice(test::makeFakeDescriptor("dev-1"));
        fake.holdSendsAfter(0);
        auto loaded = test::makeLoadedPlugin(fake.api(), "/plugins/manager/" + options.pluginId + ".so");
        registerLivePlugin(loaded);
        PluginDelegateManager manager(loaded);
        const auto infos = manager.discover();
        ASSERT_EQ(infos.size(), 1u);
        auto controller = manager.getController(*infos[0]);
        ASSERT_TRUE(controller);
        controller->setPointCallback(litPoints());
        ASSERT_TRUE(waitUntil([&] { return fake.sendHeld(); }));

        auto* plugin = dynamic_cast<PluginController*>(controller.get());
        ASSERT_NE(plugin, nullptr);
        const auto took = timedStop(
            clock, fake, [&] { return !plugin->isRunning(); }, [&] { c.stop(manager); });
        ASSERT_TRUE(took) << "the manager waited on the plugin call past " << kStopLimitMs << " ms";
        EXPECT_GE(*took, PluginController::kStuckCallStopMs * kMs);
        EXPECT_LE(*took, kStopLimitMs * kMs);
        EXPECT_TRUE(plugin->abandoned());
        EXPECT_EQ(logs.count("Plugin " + options.pluginId + ": send_points did not return (controller dev-1)"), 1u);
        EXPECT_EQ(fake.callCount("destroy_backend"), 0u);
        fake.releaseSends();
        ASSERT_TRUE(waitUntil([&] { return plugin->hasExited(); }));
    }
}

// A setting queued while another thread was inside a plugin call reaches the
// plugin before the next value sent directly.
TEST(PluginStop, AQueuedSettingGoesBeforeTheNextDirectOne) {
    using Setting = std::pair<std::string, std::string>;
    FakePlugin fake;
    auto controller = PluginController::create(fake.api(), nullptr, test::makeFakeDescriptor("dev-1"),
                                               "/plugins/order/liborder.so");
    ASSERT_TRUE(controller->connect());
    // The first call after this holds the plugin-call lock until let go.
    std::promise<void> entered;
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    std::atomic<bool> first{true};
    fake.setLockProbe([&](void*) {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return true;
    });
    auto inCall = std::async(std::launch::async, [&] { return controller->setControllerSetting("gain", "1"); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(controller->deferControllerSetting("gain", "2"));
    letGo.set_value();
    EXPECT_EQ(inCall.get(), ORVANE_STATUS_OK);
    EXPECT_EQ(controller->deferredSettingCount(), 1u);

    EXPECT_EQ(controller->trySetControllerSetting("gain", "3"), std::optional<std::int32_t>(ORVANE_STATUS_OK));
    EXPECT_EQ(fake.controllerSettings(), (std::vector<Setting>{{"gain", "1"}, {"gain", "2"}, {"gain", "3"}}));
    EXPECT_EQ(controller->deferredSettingCount(), 0u);
}

}  // namespace
}  // namespace orvane::plugin

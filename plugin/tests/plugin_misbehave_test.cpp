// Plugins that misbehave stay contained: a plugin that refuses every send
// costs a bounded log and little work, a call that never returns holds up
// neither the thread handing over a rate nor the stop for more than 2 s, and a
// well-behaved controller next to it keeps getting its points.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "core/laser_controller.hpp"
#include "core/registry/controller_manager_set.hpp"
#include "platform/clock.hpp"
#include "platform/process_alive.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/loaded_plugin.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_controller.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "plugin/tests/lit_points.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

using test::FakePlugin;
using test::FakePluginOptions;
using test::waitUntil;

using lit::kMs;
using lit::litPoints;

std::shared_ptr<PluginController> startController(FakePlugin& fake, const std::string& id, const std::string& library) {
    auto controller = std::make_shared<PluginController>(fake.api(), nullptr, test::makeFakeDescriptor(id), library);
    controller->setOutputEnabled(true);
    controller->setPointRate(30000);
    controller->setPointCallback(litPoints());
    EXPECT_TRUE(controller->connect());
    controller->startThread();
    return controller;
}

// Steps the manual clock whenever every sleeper waits, until `simulatedMs`
// have passed; false when real time runs out first (a worker that never sleeps).
bool runFor(platform::ManualClock& clock, std::int64_t simulatedMs) {
    const std::int64_t end = clock.nowNs() + simulatedMs * kMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (clock.nowNs() < end) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (clock.allSleepersWaiting()) {
            clock.advanceMs(1);
        } else {
            std::this_thread::yield();
        }
    }
    return true;
}

TEST(PluginMisbehaviour, RefusingPluginsLogOneLineASecondNamingTheControllerAndBackOff) {
    struct Case {
        const char* name;
        bool frameTransport;
        std::int32_t status;
        const char* line;
    };
    const Case cases[] = {
        {"points busy", false, ORVANE_STATUS_BUSY, "Plugin: send_points failed (busy)"},
        {"frames busy", true, ORVANE_STATUS_BUSY, "Plugin: send_frame failed (busy)"},
        {"points internal error", false, ORVANE_STATUS_INTERNAL, "Plugin: send_points failed (internal)"},
        {"frames protocol error", true, ORVANE_STATUS_PROTOCOL, "Plugin: send_frame failed (protocol)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualClock clock;
        platform::ScopedClockOverride useClock(clock);
        test::LogCapture logs;
        FakePluginOptions options;
        options.frameTransport = c.frameTransport;
        FakePlugin fake(options);
        fake.setDefaultSendStatus(c.status);
        auto controller = startController(fake, "dev-1", "/plugins/refuse/librefuse.so");
        constexpr std::int64_t kSeconds = 5;
        ASSERT_TRUE(runFor(clock, kSeconds * 1000)) << "the worker never waits between failed sends";
        controller->close();
        // One line a second in all: the controller event adds none of its own.
        const std::size_t lines = logs.count(c.line);
        EXPECT_GE(lines, static_cast<std::size_t>(kSeconds));
        EXPECT_LE(lines, static_cast<std::size_t>(kSeconds + 1));
        EXPECT_EQ(logs.count(std::string(c.line) + " (controller dev-1)"), lines);
        EXPECT_EQ(logs.count("controller event"), 0u);
        // The later lines carry the count of failures since the line before.
        EXPECT_EQ(logs.count("times since the last line"), lines - 1);
        const std::string code = std::string("plugin.send.") + std::string(pluginStatusCode(c.status));
        EXPECT_EQ(controller->eventCount(code), fake.callCount(c.frameTransport ? "send_frame" : "send_points"));
        // Waits double to 100 ms: about ten sends a second once backed off.
        const std::uint64_t sends = fake.callCount(c.frameTransport ? "send_frame" : "send_points");
        EXPECT_GE(sends, static_cast<std::uint64_t>(5 * kSeconds));
        EXPECT_LE(sends, static_cast<std::uint64_t>(12 * kSeconds + 10));
    }
}

TEST(PluginMisbehaviour, ASuccessfulSendEndsTheBackOff) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    test::LogCapture logs;
    FakePlugin fake;
    fake.queueSendStatuses(std::vector<std::int32_t>(12, ORVANE_STATUS_BUSY));
    fake.holdSendsAfter(3);
    auto controller = startController(fake, "dev-1", "/plugins/backoff/libbackoff.so");
    // Twelve refusals take 1+2+4+...+100 ms; then sends follow one another at once.
    ASSERT_TRUE(waitUntil([&] {
        if (fake.sendHeld()) return true;
        if (clock.allSleepersWaiting()) clock.advanceMs(1);
        return false;
    }));
    const std::int64_t waited = clock.nowNs() - platform::ManualClock().nowNs();
    EXPECT_GE(waited, (1 + 2 + 4 + 8 + 16 + 32 + 64 + 5 * 100) * kMs);
    EXPECT_EQ(fake.acceptedSends(), 3u);
    fake.releaseSends();
    controller->close();
}

// A plugin without a buffer status that takes every batch at once: the stream
// keeps to the point rate, at most the lead ahead, and the worker waits
// between sends instead of spinning (a whole core per controller).
TEST(PluginMisbehaviour, AnInstantPluginWithoutBufferStatusIsPacedToThePointRate) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    FakePlugin fake;
    const std::int64_t start = clock.nowNs();
    auto controller = startController(fake, "dev-1", "/plugins/instant/libinstant.so");
    // 300 points a batch at 30000 points/s: 10 ms each, the lead 50 batches.
    constexpr std::uint64_t kBatchMs = 10;
    constexpr auto kLeadBatches = static_cast<std::uint64_t>(PluginController::kUnpacedLeadMs / kBatchMs);
    const auto allowed = [&] {
        return static_cast<std::uint64_t>((clock.nowNs() - start) / kMs) / kBatchMs + kLeadBatches + 2;
    };
    constexpr std::int64_t kRunMs = 3000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (clock.nowNs() - start < kRunMs * kMs) {
        ASSERT_LE(fake.acceptedSends(), allowed()) << "at " << (clock.nowNs() - start) / kMs << " ms";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker never waits";
        if (clock.allSleepersWaiting()) {
            clock.advanceMs(1);
        } else {
            std::this_thread::yield();
        }
    }
    // Still the whole stream: nothing is held back beyond the pacing.
    EXPECT_GE(fake.acceptedSends(), static_cast<std::uint64_t>(kRunMs) / kBatchMs + kLeadBatches - 2);
    controller->close();
}

// A plugin whose sends never return, next to one that works, on the thread
// pattern of a host: one thread hands both their rates, then stops both.
TEST(PluginMisbehaviour, AStuckSendHoldsUpNeitherTheRateNorTheOtherControllerNorTheStop) {
    test::LogCapture logs;
    FakePluginOptions stuckOptions;
    // Of its own: a worker let go inside a call holds its plugin for the rest of the process.
    stuckOptions.pluginId = test::ownInProcess("com.example.stuck");
    FakePlugin stuck(stuckOptions);
    stuck.holdSendsAfter(1);
    FakePluginOptions goodOptions;
    goodOptions.pluginId = "com.example.good";
    FakePlugin good(goodOptions);
    auto bad = startController(stuck, "stuck-1", "/plugins/" + stuckOptions.pluginId + "/libstuck.so");
    auto fine = startController(good, "good-1", "/plugins/good/libgood.so");
    ASSERT_TRUE(waitUntil([&] { return stuck.sendHeld(); }));

    auto host = std::async(std::launch::async, [&] {
        for (std::uint32_t rate = 20000; rate < 20100; ++rate) {
            bad->setPointRate(rate);
            fine->setPointRate(rate);
        }
    });
    ASSERT_EQ(host.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a rate waited on a plugin call";
    EXPECT_EQ(bad->pointRate(), 20099u);
    ASSERT_TRUE(waitUntil([&] { return !good.pointRates().empty() && good.pointRates().back() == 20099u; }));

    const std::uint64_t before = good.acceptedSends();
    ASSERT_TRUE(waitUntil([&] { return good.acceptedSends() >= before + 20; }));
    EXPECT_EQ(stuck.acceptedSends(), 1u);

    // The stop gives the stuck call 2 s on the clock seam (see the controller
    // test for the exact wait), then goes on.
    auto stopped = std::async(std::launch::async, [&] {
        bad->close();
        fine->close();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(bad->abandoned());
    EXPECT_FALSE(fine->abandoned());
    EXPECT_EQ(logs.count("Plugin " + stuckOptions.pluginId + ": send_points did not return (controller stuck-1)"), 1u);
    EXPECT_EQ(good.liveDevices(), 0);
    EXPECT_EQ(stuck.liveDevices(), 1);
    stuck.releaseSends();
    ASSERT_TRUE(waitUntil([&] { return bad->hasExited(); }));
}

// Whatever fails in a test, a held discover is let go (and a manual clock
// moved past every deadline) before the scan's future is waited for, and the
// call left behind is waited for until it returned: still inside the fake as
// the test ends, it would touch the next test's fake in the same memory.
struct LetHeldDiscoverGo {
    FakePlugin& fake;
    std::string libraryPath;
    platform::ManualClock* clock = nullptr;
    ~LetHeldDiscoverGo() {
        if (clock != nullptr) clock->advanceMs(60'000);
        fake.releaseSends();
        EXPECT_TRUE(waitUntil([&] { return !pluginDiscoverRunning(libraryPath); }, std::chrono::seconds(30)))
            << "the discover left behind did not return once let go";
    }
};

std::shared_ptr<LoadedPlugin> loadedFake(FakePlugin& fake, const std::string& id, const std::string& library) {
    auto loaded = std::make_shared<LoadedPlugin>();
    loaded->api = fake.api();
    loaded->pluginId = id;
    loaded->controllerType = id;
    loaded->libraryPath = library;
    return loaded;
}

TEST(PluginMisbehaviour, ADiscoverThatNeverReturnsEndsTheScanAtItsDeadlineAndIsAskedAgainOnceItReturns) {
    test::TempDir store;
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    test::LogCapture logs;
    FakePluginOptions options;
    options.pluginId = "com.example.hangs";
    FakePlugin fake(options);
    fake.addDevice(test::makeFakeDescriptor("dev-1"));
    fake.holdDiscover();
    // Libraries of their own here: a left-behind call is named once a process.
    auto loaded = loadedFake(fake, "com.example.hangs", test::ownInProcess("/plugins/hangs") + "/libhangs.so");
    loaded->packageDir = (store.path() / "packages" / "com.example.hangs" / "1.0.0-abc").string();

    bool ready = true;
    auto scan = std::async(std::launch::async, [&] { return discoverWithin(loaded, 10000, ready); });
    LetHeldDiscoverGo letGo{fake, loaded->libraryPath, &clock};
    ASSERT_TRUE(waitUntil([&] { return fake.discoverHeld(); }, std::chrono::seconds(30)));
    // Nothing is written while a call runs: only a crash inside it leaves a record.
    EXPECT_TRUE(std::filesystem::is_empty(store.path()));
    clock.advanceMs(9990);
    EXPECT_EQ(scan.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.advanceMs(20);
    ASSERT_EQ(scan.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(scan.get().empty());
    EXPECT_FALSE(ready);
    EXPECT_EQ(logs.count("Plugin com.example.hangs: discover did not return"), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(store.path()));
    // The plugin is not called while the call runs, and its backend is left alone.
    EXPECT_TRUE(discoverWithin(loaded, 10000, ready).empty());
    EXPECT_EQ(fake.callCount("discover"), 1u);
    {
        PluginDelegateManager manager(loaded);
        EXPECT_TRUE(manager.discover().empty());
    }
    EXPECT_EQ(fake.callCount("destroy_backend"), 0u);
    fake.releaseSends();
    // The helper ends on its own once the call returns; it holds its own references.
    ASSERT_TRUE(waitUntil([&] { return !fake.discoverHeld() && loaded.use_count() == 1; }, std::chrono::seconds(30)));
    // Once it returned the plugin is asked again, and named again only if it hangs again.
    ASSERT_TRUE(waitUntil([&] { return !pluginDiscoverRunning(loaded->libraryPath); }, std::chrono::seconds(30)));
    const auto found = discoverWithin(loaded, 10000, ready);
    EXPECT_TRUE(ready);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(fake.callCount("discover"), 2u);
    EXPECT_EQ(logs.count("did not return"), 1u);
}

TEST(PluginMisbehaviour, ACancelledScanLeavesTheCallBehindAndNothingWaitsForIt) {
    test::LogCapture logs;
    FakePluginOptions options;
    options.pluginId = "com.example.hangs";
    FakePlugin fake(options);
    fake.holdDiscover();
    auto loaded = loadedFake(fake, "com.example.hangs", test::ownInProcess("/plugins/hangs-cancel") + "/libhangs.so");

    platform::Interrupt cancel;
    bool ready = true;
    // No deadline: only the cancel ends the wait.
    auto scan = std::async(std::launch::async, [&] {
        return discoverUntil(loaded, std::numeric_limits<std::int64_t>::max(), &cancel, ready);
    });
    LetHeldDiscoverGo letGo{fake, loaded->libraryPath};
    ASSERT_TRUE(waitUntil([&] { return fake.discoverHeld(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(pluginDiscoverRunning(loaded->libraryPath));
    cancel.raise();
    ASSERT_EQ(scan.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(scan.get().empty());
    // The cancel ended the wait: the line says so.
    EXPECT_EQ(logs.count(pluginCallCancelledLine("com.example.hangs", "discover", {})), 1u);
    // The call still holds the plugin's mutex: a backend start and the
    // manager's end go on without it.
    EXPECT_FALSE(ensurePluginBackend(loaded));
    { PluginDelegateManager manager(loaded); }
    EXPECT_EQ(fake.callCount("destroy_backend"), 0u);
}

TEST(PluginMisbehaviour, AScanLeavesAHungDiscoverBehindAtItsOwnDeadlineAndAsksTheOtherPluginMeanwhile) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    test::LogCapture logs;
    FakePluginOptions hangs;
    hangs.pluginId = "com.example.aaa-hangs";
    FakePlugin stuck(hangs);
    stuck.holdDiscover();
    FakePluginOptions answers;
    answers.pluginId = "com.example.bbb-answers";
    FakePlugin fine(answers);
    fine.addDevice(test::makeFakeDescriptor("fine-1"));
    core::ControllerTypeRegistry registry(
        core::ControllerTypeRegistry::Sources{{}, {}, [] { return core::ControllerDriverChoices{}; }});
    const std::string stuckLibrary = test::ownInProcess("/plugins/aaa") + "/lib.so";
    for (const auto& loaded :
         {loadedFake(stuck, hangs.pluginId, stuckLibrary), loadedFake(fine, answers.pluginId, "/plugins/bbb/lib.so")}) {
        core::ControllerTypeRegistration r;
        r.typeId = loaded->pluginId;
        r.controllerType = loaded->controllerType;
        r.factory = [loaded] { return std::make_unique<PluginDelegateManager>(loaded); };
        registry.registerControllerType(r);
    }
    core::ControllerManagerSet set(core::ControllerManagerSetConfig{}, registry);
    const core::DiscoveryBound bound{clock.nowNs() + 1000 * kMs, nullptr};
    auto scan = std::async(std::launch::async, [&] { return set.discoverAll(bound); });
    LetHeldDiscoverGo letGo{stuck, stuckLibrary, &clock};
    ASSERT_TRUE(
        waitUntil([&] { return stuck.discoverHeld() && fine.callCount("discover") == 1; }, std::chrono::seconds(30)));
    clock.advanceMs(999);
    EXPECT_EQ(scan.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.advanceMs(1);
    ASSERT_EQ(scan.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto found = scan.get();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->id, "fine-1");
    EXPECT_EQ(logs.count(pluginCallLeftBehindLine(hangs.pluginId, "discover", {})), 1u);
}

TEST(PluginMisbehaviour, ADiscoverKeepsTheFirst256ControllersAndSaysSoOnce) {
    test::LogCapture logs;
    FakePluginOptions options;
    options.pluginId = "com.example.many";
    FakePlugin fake(options);
    for (int i = 0; i < 300; ++i) fake.addDevice(test::makeFakeDescriptor("dev-" + std::to_string(i)));
    auto loaded = loadedFake(fake, "com.example.many", test::ownInProcess("/plugins/many") + "/libmany.so");
    PluginDelegateManager manager(loaded);
    for (int poll = 0; poll < 2; ++poll) {
        const auto infos = manager.discover();
        ASSERT_EQ(infos.size(), kMaxControllersPerDiscover);
        EXPECT_EQ(infos.front()->id, "dev-0");
        EXPECT_EQ(infos.back()->id, "dev-255");
    }
    EXPECT_EQ(logs.errorLines(), std::vector<std::string>{controllersLeftOutLine("com.example.many", 300)});
    EXPECT_EQ(controllersLeftOutLine("com.example.many", 300),
              "Plugin com.example.many: discover reported 300 controllers; the first 256 are used and the rest are "
              "left out");
}

}  // namespace
}  // namespace orvane::plugin

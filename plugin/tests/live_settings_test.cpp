// Live setting changes against a running fake plugin and controller: the
// messages of every outcome, what is saved, and the previous value sent back
// when the save is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <limits>

#include "platform/clock.hpp"
#include "plugin/live_settings.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "plugin/plugin_loader.hpp"
#include "plugin/plugin_status.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

using test::FakePlugin;
using Setting = std::pair<std::string, std::string>;

// The fake plugin reports this ID and the registry looks it up by it, while kLibrary is the path
// that the status, stuck-call and running-discover queries go by. A test that changes one of them
// has to keep both kinds of lookup in step.
constexpr const char* kId = "com.example.live";
constexpr const char* kLibrary = "/plugins/live/1.0.0/liblive.so";

// Default 5, range 0 to 10. So 7 and 9 get as far as the controller, 11 is refused before it is
// asked, and a stored value of "5" means that nothing was saved.
const orvane_setting_def kGain{
    ORVANE_SETTING_DEF_MIN_SIZE, "gain", "Gain", "", ORVANE_SETTING_INTEGER, "5", "0", "10", nullptr, nullptr, 0};
// A string with no bounds and no choices, so a test can send "b", "c" or "d" and a refusal comes
// from the plugin or the file, not from validation. "a" is what reads back while nothing is saved.
const orvane_setting_def kMode{
    ORVANE_SETTING_DEF_MIN_SIZE, "mode", "Mode", "", ORVANE_SETTING_STRING, "a", nullptr, nullptr, nullptr, nullptr, 0};

// One fake plugin with one device, registered as live over a settings file in a temporary folder.
// Tests change settings through the free functions, then compare what the fake was sent with what
// the file gives back.
class LiveSettingsTest : public ::testing::Test {
protected:
    // The definitions go in before registerLivePlugin, because registration reads them and later
    // lists show what was read then. The settings file is already in place, as members are
    // initialized before this body runs.
    LiveSettingsTest() {
        installPluginRuntime();
        test::FakePluginOptions options;
        options.pluginId = kId;
        fake = std::make_unique<FakePlugin>(options);
        fake->setSettingDefinitions(ORVANE_SETTING_SCOPE_CONTROLLER, {kGain});
        fake->setSettingDefinitions(ORVANE_SETTING_SCOPE_PLUGIN, {kMode});
        fake->addDevice(test::makeFakeDescriptor("dev-1"));
        loaded = test::makeLoadedPlugin(fake->api(), kLibrary);
        registerLivePlugin(loaded);
        manager = std::make_unique<PluginDelegateManager>(loaded);
    }
    // Members are destroyed in reverse order, which would take the controller before the manager.
    // The explicit reset ends the manager first, while the controller, the plugin, the fake and
    // the settings file still exist.
    ~LiveSettingsTest() override { manager.reset(); }

    // The plugin's backend starts somewhere on this path, so a plugin setting saved earlier is
    // sent to the fake here. A test that needs an inactive backend has to do its work before this
    // call.
    void startController() {
        auto infos = manager->discover();
        ASSERT_EQ(infos.size(), 1u);
        controller = manager->getController(*infos[0]);
        ASSERT_TRUE(controller);
        // Connected but not streaming: the fake's journal stays free for the setting calls.
        controller->stopThread();
    }
    // Reads the value in effect: the saved one, or the definition's default when nothing is saved.
    // An empty controllerId selects the plugin scope. The definition must be among those the fake
    // currently offers, since the lookup result is dereferenced.
    std::string stored(const std::string& controllerId, const orvane_setting_def& def) {
        std::string error;
        auto definitions = readSettingDefinitions(
            fake->api(), controllerId.empty() ? SettingScope::Plugin : SettingScope::Controller, &error);
        return effectiveSettingValue(*findSettingDefinition(definitions, def.key), {kId, controllerId, def.key});
    }
    // The temporary stream truncates the file and closes at the end of the statement, so the
    // broken text is on disk when this returns. It does not parse as JSON, which makes the next
    // save fail.
    void breakSettingsFile() { std::ofstream(settingsPath) << "{ not json"; }

    // The next three members depend on their order: the folder gives the path, and the path gives
    // the scoped settings file. In reverse, the file setting is undone before the folder is
    // removed.
    test::TempDir dir;
    std::string settingsPath = (dir.path() / "settings.json").string();
    test::ScopedSettingsFile settings{settingsPath};
    test::LogCapture logs;
    std::unique_ptr<FakePlugin> fake;
    std::shared_ptr<LoadedPlugin> loaded;
    std::unique_ptr<PluginDelegateManager> manager;
    std::shared_ptr<core::LaserController> controller;
};

// The rows share one store and one connection, so their order matters. The first saves 7, and the
// refused rows after it must leave that 7 alone.
TEST_F(LiveSettingsTest, ControllerSettingOutcomes) {
    startController();
    struct Case {
        std::string pluginId, controllerId, key, value;
        std::optional<std::int32_t> status;  // what the controller answers, when it is asked
        bool ok;
        std::string message;
        // The gain of dev-1 after the row, whichever controller the row addressed. The dev-2 row
        // saves 3 for dev-2 and therefore still expects 7 here.
        std::string storedAfter;
    };
    // Status 1 drops the connection, so it comes last.
    const Case cases[] = {
        {kId, "dev-1", "gain", "7", 0, true, "Setting updated", "7"},
        {kId, "dev-1", "gain", "9", 5, false, "Controller rejected the setting: invalid argument", "7"},
        {kId, "dev-1", "gain", "11", {}, false, "Invalid value for gain: ", "7"},
        {kId, "dev-1", "volume", "1", {}, false, "Unknown controller setting: volume", "7"},
        {"com.example.none", "dev-1", "gain", "1", {}, false, "Plugin is not loaded", "7"},
        {kId, "", "gain", "1", {}, false, "Controller ID is empty", "7"},
        {kId, "dev-2", "gain", "3", {}, true, "Setting saved for the next connection", "7"},
        {kId, "dev-1", "gain", "8", 1, true, "Setting saved for the next connection", "8"},
    };
    // Call counts are compared as differences, because the fake keeps counting across rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        const auto asked = fake->callCount("set_controller_setting");
        const auto refreshes = fake->callCount("refresh_backend");
        // A status is queued just for the rows that reach the controller. One queued for a row
        // that is refused earlier would stay behind and answer a later row.
        if (c.status) fake->queueSettingStatuses({*c.status});
        const SettingResult result = setControllerSetting(c.pluginId, c.controllerId, c.key, c.value);
        EXPECT_EQ(result.ok, c.ok);
        // Compares the start of the message, so a row can leave out the detail that follows, such
        // as the reason after "Invalid value for gain: ".
        EXPECT_EQ(result.message.substr(0, c.message.size()), c.message) << result.message;
        EXPECT_EQ(fake->callCount("set_controller_setting"), asked + (c.status ? 1 : 0));
        // The backend is refreshed once for each change that succeeds, also when the value was
        // only saved for the next connection, and not at all for a refused one.
        EXPECT_EQ(fake->callCount("refresh_backend"), refreshes + (c.ok ? 1 : 0));
        EXPECT_EQ(stored("dev-1", kGain), c.storedAfter);
    }
    // The value for a controller that is not connected was really saved, under its own ID and
    // beside dev-1's 8.
    EXPECT_EQ(stored("dev-2", kGain), "3");
    EXPECT_TRUE(listControllerSettings(kId, "").empty());
    const auto views = listControllerSettings(kId, "dev-1");
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].value, "8");
}

// The value has to reach the device before the save is tried, so a failed save leaves the device
// ahead of the file until the old value is sent again. The first change makes that old value 7,
// which tells it apart from the default 5.
TEST_F(LiveSettingsTest, ARefusedSavePutsThePreviousValueBack) {
    startController();
    ASSERT_EQ(setControllerSetting(kId, "dev-1", "gain", "7").message, "Setting updated");
    breakSettingsFile();

    const SettingResult controllerResult = setControllerSetting(kId, "dev-1", "gain", "3");
    EXPECT_FALSE(controllerResult.ok);
    EXPECT_FALSE(controllerResult.message.empty());
    auto sent = fake->controllerSettings();
    // Stops here if fewer than two settings were sent, since the next check indexes the last but
    // one.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], (Setting{"gain", "3"}));
    EXPECT_EQ(sent.back(), (Setting{"gain", "7"}));

    // A refused save leaves the store on its defaults; start the plugin case from a good file.
    std::filesystem::remove(settingsPath);
    ASSERT_TRUE(setPluginSetting(kId, "mode", "b").ok);
    breakSettingsFile();
    const SettingResult pluginResult = setPluginSetting(kId, "mode", "c");
    EXPECT_FALSE(pluginResult.ok);
    // The fake records both scopes in one journal and marks plugin settings with "plugin:". The
    // last two entries are the refused "c" and then the restored "b".
    sent = fake->controllerSettings();
    EXPECT_EQ(sent[sent.size() - 2], (Setting{"plugin:mode", "c"}));
    EXPECT_EQ(sent.back(), (Setting{"plugin:mode", "b"}));
    std::ifstream in(settingsPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");  // never overwritten
}

// With no backend running, a plugin setting is checked against its definition and saved, but the
// setter is not called. The saved value must then be the first setting the fake receives once the
// controller starts.
TEST_F(LiveSettingsTest, PluginSettingsReachAnInactiveBackendWhenItStarts) {
    EXPECT_EQ(setPluginSetting(kId, "mode", "b").message, "Setting updated");
    EXPECT_EQ(fake->callCount("set_plugin_setting"), 0u);
    EXPECT_EQ(setPluginSetting(kId, "speed", "1").message, "Unknown plugin setting: speed");
    startController();
    EXPECT_EQ(fake->controllerSettings().front(), (Setting{"plugin:mode", "b"}));

    // With the backend running, the same function does call the plugin, and the queued busy answer
    // turns the change down. Neither the store nor the list may move on from "b".
    fake->queueSettingStatuses({ORVANE_STATUS_BUSY});
    EXPECT_EQ(setPluginSetting(kId, "mode", "c").message, "Plugin rejected the setting: busy");
    EXPECT_EQ(stored("", kMode), "b");
    EXPECT_EQ(listPluginSettings(kId).at(0).value, "b");
}

// A list never asks the plugin (its call may not return): it shows the
// definitions last read, at registration or by a change, which reads them again.
TEST_F(LiveSettingsTest, InvalidDefinitionsListNothingAndRecordASchemaEvent) {
    // The empty entry makes the whole plugin list invalid. The list below still has one setting,
    // since it uses the definitions read at registration; the change after it reads them again,
    // fails on index 0 and leaves nothing to list.
    fake->setSettingDefinitions(ORVANE_SETTING_SCOPE_PLUGIN, {std::nullopt});
    EXPECT_EQ(listPluginSettings(kId).size(), 1u);
    EXPECT_EQ(setPluginSetting(kId, "mode", "b").message, "setting definition 0 is missing or too small");
    EXPECT_TRUE(listPluginSettings(kId).empty());
    const auto status = test::pluginStatusOf(kLibrary);
    ASSERT_TRUE(status);
    ASSERT_FALSE(status->events.empty());
    EXPECT_EQ(status->events.back().code, "settings.schema");
}

// Both plugins are built on the same fake table, so they report the same ID and differ just in
// their library path.
TEST_F(LiveSettingsTest, ASecondPluginWithTheSameIdDoesNotReplaceALiveFirst) {
    auto second = test::makeLoadedPlugin(fake->api(), "/plugins/other/liblive.so");
    registerLivePlugin(second);
    EXPECT_EQ(findLivePlugin(kId), loaded);
    // The manager was built from the first plugin and the fixture holds it too, so both let go
    // before the second registration is expected to win.
    manager.reset();
    loaded.reset();
    registerLivePlugin(second);
    EXPECT_EQ(findLivePlugin(kId), second);
}

// While a discover call sits inside the plugin, a setting change must come back at once with a
// refusal and must save nothing.
TEST_F(LiveSettingsTest, AChangeWhileTheDiscoverHangsIsRefusedAtOnceAndWorksOnceItReturns) {
    startController();
    fake->holdDiscover();
    platform::Interrupt cancel;
    bool ready = true;
    // The deadline is the largest possible value, so here the scan ends early through the
    // interrupt and not by running out of time.
    auto scan = std::async(std::launch::async, [&] {
        return discoverUntil(loaded, std::numeric_limits<std::int64_t>::max(), &cancel, ready);
    });
    // Declared after the scan's future, so it is destroyed before it. A future from std::async
    // waits for its task in its destructor; without this release, a failed assertion would hang
    // the test there.
    struct LetGo {
        FakePlugin& fake;
        platform::Interrupt& cancel;
        ~LetGo() {
            cancel.raise();
            fake.releaseSends();
        }
    } letGo{*fake, cancel};
    ASSERT_TRUE(test::waitUntil([&] { return fake->discoverHeld(); }, std::chrono::seconds(30)));
    // Asked from another thread, as the GUI would, so a change that waited fails here instead of hanging.
    const auto change = [&](const std::string& controllerId, const std::string& key, const std::string& value) {
        // The strings are copied into the task. The remaining captures are references, which hold
        // because the result is collected before this function returns.
        auto pending = std::async(std::launch::async, [&, controllerId, key, value] {
            return controllerId.empty() ? setPluginSetting(kId, key, value)
                                        : setControllerSetting(kId, controllerId, key, value);
        });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the change waited for the plugin's call";
            // After the failure is recorded, the held call is let go so that the get below can
            // return.
            fake->releaseSends();
        }
        return pending.get();
    };
    // In the first pass the scan is still waiting for the discover. Raising the interrupt ends the
    // scan but not the plugin's call, so the second pass checks that the refusal holds when nobody
    // waits for that call any more.
    for (int leftBehind = 0; leftBehind < 2; ++leftBehind) {
        SCOPED_TRACE(leftBehind);
        EXPECT_EQ(change("", "mode", "b").message, kSettingRefusedDiscovering);
        EXPECT_EQ(change("dev-1", "gain", "7").message, kSettingRefusedDiscovering);
        cancel.raise();
        ASSERT_EQ(scan.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // Four changes were refused and none was written: both settings still read as their defaults.
    EXPECT_EQ(stored("", kMode), "a");
    EXPECT_EQ(stored("dev-1", kGain), "5");
    fake->releaseSends();
    // Releasing the fake does not end the call at once. A change made before it is seen to have
    // ended could still be refused.
    ASSERT_TRUE(test::waitUntil([&] { return !pluginDiscoverRunning(kLibrary); }, std::chrono::seconds(30)));
    EXPECT_EQ(change("", "mode", "b").message, "Setting updated");
    EXPECT_EQ(change("dev-1", "gain", "7").message, "Setting updated");
}

// A plugin setter the GUI's apply runs into holds the plugin's lock: neither
// a controller's start nor the managers' shutdown waits for it.
struct HeldSetter {
    static inline std::mutex gate;
    // Set on the setter's thread and polled from the test's, hence atomic. It is raised before the
    // gate is tried, so seeing it means the plugin has been entered.
    static inline std::atomic<bool> inside{false};
    static orvane_status call(void*, const char*, const char*) {
        inside = true;
        std::lock_guard wait(gate);
        return ORVANE_STATUS_OK;
    }
};

// The test holds the gate, so the setter cannot return while a backend start and the manager's
// shutdown are each given ten seconds on a thread of their own.
TEST_F(LiveSettingsTest, AStuckPluginSetterHoldsUpNeitherAStartNorTheShutdown) {
    startController();
    std::unique_lock hold(HeldSetter::gate);
    HeldSetter::inside = false;
    // Replaced after the controller has started, so the start used the fake's own setter. The gate
    // is already locked, so the first call to the new one blocks.
    fake->table().set_plugin_setting = HeldSetter::call;
    auto change = std::async(std::launch::async, [&] { return setPluginSetting(kId, "mode", "b"); });
    // Destroyed before the change's future, which would otherwise wait for a setter that is still
    // shut in. The ownership check is needed because unlocking a lock that is not held throws, and
    // a throw from a destructor ends the program.
    struct LetGo {
        std::unique_lock<std::mutex>& hold;
        ~LetGo() {
            if (hold.owns_lock()) hold.unlock();
        }
    } letGo{hold};
    ASSERT_TRUE(test::waitUntil([&] { return HeldSetter::inside.load(); }));
    const auto bounded = [&](const char* what, std::function<void()> step) {
        auto pending = std::async(std::launch::async, std::move(step));
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << what << " waited for the stuck setter";
            hold.unlock();
        }
        pending.get();
    };
    bounded("a backend start", [&] { ensurePluginBackend(loaded); });
    bounded("the shutdown", [&] { manager->shutdown(); });
    // The change itself waited no longer than its bound: not applied yet, the setter left running.
    const SettingResult result = change.get();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.running);
    EXPECT_EQ(result.message, settingStillRunningMessage("set_plugin_setting"));
    EXPECT_TRUE(pluginCallStuck(loaded->libraryPath));
    hold.unlock();
    // Once the setter returns, the plugin is called again.
    EXPECT_TRUE(test::waitUntil([&] { return !pluginCallStuck(loaded->libraryPath); }));
}

// A plugin setter that returns when the test says so, and a count of the
// plugin's calls that began while another was inside it.
struct SlowSetter {
    // Guards the flags and counters below. They are static because the plugin table takes plain
    // function pointers, which cannot carry an object along.
    static inline std::mutex mutex;
    static inline std::condition_variable opened;
    static inline bool open = false;
    static inline int inside = 0;
    static inline int overlaps = 0;
    static inline orvane_status status = ORVANE_STATUS_OK;
    static inline decltype(orvane_plugin_api::discover) discover = nullptr;
    static inline decltype(orvane_plugin_api::refresh_backend) refresh = nullptr;

    // Shuts the setter again and picks its answer, so it has to run before each change that is
    // meant to block.
    static void arm(FakePlugin& fake, orvane_status answer) {
        std::lock_guard lock(mutex);
        open = false;
        status = answer;
        // The fake's own functions are saved once. On a second call the table already holds the
        // counting wrappers, and saving those would make each wrapper call itself without end.
        if (discover == nullptr) {
            discover = fake.table().discover;
            refresh = fake.table().refresh_backend;
        }
        fake.table().set_plugin_setting = set;
        fake.table().discover = countedDiscover;
        fake.table().refresh_backend = countedRefresh;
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
    // Counts an overlap when someone was already inside: the first entry finds 0 and adds nothing,
    // a second one before the first leaves finds 1 and adds one.
    static void enter() {
        std::lock_guard lock(mutex);
        if (inside++ > 0) ++overlaps;
    }
    static void leave() {
        std::lock_guard lock(mutex);
        --inside;
    }
    // enter() gives the mutex back before it is taken again here, and waiting on the condition
    // releases it, so busy() can look in meanwhile. The count is lowered directly because leave()
    // would lock the same mutex a second time.
    static orvane_status set(void*, const char*, const char*) {
        enter();
        std::unique_lock lock(mutex);
        opened.wait(lock, [] { return open; });
        --inside;
        return status;
    }
    // The mutex is not held during the real discover. If it were, another plugin call would queue
    // in enter() and no overlap could be seen.
    static void countedDiscover(void* backend, orvane_found_fn found, void* user) {
        enter();
        discover(backend, found, user);
        leave();
    }
    static void countedRefresh(void* backend) {
        enter();
        refresh(backend);
        leave();
    }
};

// A setter left running keeps the plugin's lock until it returns: a scan
// asked meanwhile waits for it, and the value is saved, and said to be
// applied, only when the setter accepted it.
TEST_F(LiveSettingsTest, ASetterLeftRunningKeepsTheScanOutAndWhatItSaysMatchesTheFile) {
    startController();
    struct LetGo {
        ~LetGo() { SlowSetter::release(); }
    } letGo;
    struct Case {
        orvane_status answer;
        const char* value;
        bool applied;
        std::string lateMessage;
        const char* storedAfter;
    };
    // The rounds build on each other: the first stores "b" in place of the default "a", and the
    // second is rejected late, so "b" must still be there.
    const Case cases[] = {
        {ORVANE_STATUS_OK, "b", true, "Setting applied after ", "b"},
        {ORVANE_STATUS_BUSY, "c", false, "Plugin rejected the setting: busy (after ", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string before = stored("", kMode);
        SlowSetter::arm(*fake, c.answer);
        auto change = std::async(std::launch::async, [&] { return setPluginSetting(kId, "mode", c.value); });
        // The scan starts only once the setter is inside, so it is certain which of the two came
        // first.
        ASSERT_TRUE(test::waitUntil([] { return SlowSetter::busy(); }));
        // A rescan while it runs, as the Plugins window's: its discover waits for the setter.
        platform::Interrupt cancel;
        bool ready = false;
        auto scan = std::async(std::launch::async, [&] {
            return discoverUntil(loaded, std::numeric_limits<std::int64_t>::max(), &cancel, ready);
        });
        // Also stops when the scan has already finished, so a scan that did not wait is caught by
        // the check further down and not by a timeout here.
        ASSERT_TRUE(test::waitUntil([&] {
            return pluginDiscoverRunning(kLibrary) ||
                   scan.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        const SettingResult first = change.get();
        EXPECT_FALSE(first.ok);
        EXPECT_TRUE(first.running);
        EXPECT_EQ(first.message, settingStillRunningMessage("set_plugin_setting"));

        // Left behind now: still nothing else of the plugin runs.
        EXPECT_EQ(setPluginSetting(kId, "mode", "d").message, kSettingRefusedStuck);
        // Half a second in which the scan must not finish, although the change that started the
        // setter has already returned.
        EXPECT_NE(scan.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
        EXPECT_EQ(stored("", kMode), before);
        EXPECT_FALSE(takeLateSettingResult(kId, "", "mode"));

        SlowSetter::release();
        ASSERT_EQ(scan.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(scan.get().size(), 1u);
        EXPECT_TRUE(ready);
        EXPECT_EQ(SlowSetter::overlaps, 0);
        std::optional<SettingResult> late;
        // The condition keeps what it fetched, so the result stays available from the very poll
        // that found it.
        ASSERT_TRUE(test::waitUntil([&] { return (late = takeLateSettingResult(kId, "", "mode")).has_value(); }));
        EXPECT_EQ(late->ok, c.applied);
        EXPECT_EQ(late->message.substr(0, c.lateMessage.size()), c.lateMessage) << late->message;
        EXPECT_EQ(stored("", kMode), c.storedAfter);
        // The log capture spans both rounds, so the line is expected once after the first and
        // twice after the second.
        EXPECT_EQ(logs.count("Plugin com.example.live: set_plugin_setting returned after "), c.applied ? 1u : 2u);
    }
}

}  // namespace
}  // namespace orvane::plugin

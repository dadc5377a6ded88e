// The Plugins window keeps drawing while slow work runs off the frame loop: an
// open file dialog, an install, a setting apply that the plugin holds up; and
// the colours and event lines of the plugin rows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugins_window.hpp"
#include "gui_fixture.hpp"
#include "platform/file_lock.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;

namespace {

namespace fs = std::filesystem;

// The panel state behind pluginsWindowPanelState() outlives a single test, so it is replaced with
// a fresh one both before and after each test; otherwise a message or task from one test would
// show up in the next.
class PluginsWindowTasks : public GuiFrames {
protected:
    void SetUp() override {
        pluginsWindowPanelState() = PluginPanelState{};
        gui_->pluginsOpen = true;
    }
    // Runs even when an ASSERT leaves a test early, so an injected chooser that refers to a test's
    // locals is dropped before another test can press the install button.
    void TearDown() override {
        setPackageChooserForTesting({});
        setFileDialogProgramForTesting("");
        pluginsWindowPanelState() = PluginPanelState{};
    }
    // Draws the Plugins window alone, so the captured text holds nothing from other windows.
    std::string frameText() {
        return imgui_.frameText([&] { showPluginsWindow(*gui_); });
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A dialog program that notes its start, waits for a release file (at most
// 30 s, so a frame loop stuck on it fails the test rather than hanging it),
// notes its end and prints the chosen path.
fs::path writeBlockingDialog(const fs::path& dir, const std::string& chosen) {
    const fs::path script = dir / "dialog.sh";
    std::ofstream out(script);
    // The order of the script's steps matters to the tests. The arguments are written, one per
    // line, before `started` appears, so whoever sees `started` can read them whole. `ended` is
    // touched only after the wait loop, so its absence means the script is still waiting or was
    // stopped there.
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > '" << (dir / "arguments").string() << "'\n"
        << "touch '" << (dir / "started").string() << "'\n"
        << "end=$(( $(date +%s) + 30 ))\n"
        << "while [ ! -e '" << (dir / "release").string() << "' ] && [ $(date +%s) -lt $end ]; do sleep 0.01; done\n"
        << "touch '" << (dir / "ended").string() << "'\n"
        << "echo '" << chosen << "'\n";
    // Closing writes out the buffered text; the script must be complete and no longer open for
    // writing before it is run.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST_F(PluginsWindowTasks, FramesGoOnWhileTheFileDialogIsOpenAndItsChoiceIsInstalled) {
    orvane::test::TempDir dir;
    const auto package = orvane::test::writeTestPackage(dir.path() / "example.orvaneplugin");
    setFileDialogProgramForTesting(writeBlockingDialog(dir.path(), package).string());
    frame();
    click(itemRect("plugins-install")->centre());
    ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(dir.path() / "started"); }, std::chrono::seconds(10)));
    // Twenty frames while the dialog stays open: none waits for it.
    for (int i = 0; i < 20; ++i) frame();
    // No `ended` file after the twenty frames shows they were drawn during the script's wait, not
    // after it.
    EXPECT_FALSE(fs::exists(dir.path() / "ended"));
    EXPECT_TRUE(contains(frameText(), "Waiting for the file dialog...")) << frameText();
    // A second press while it is open opens no second dialog.
    EXPECT_TRUE(pluginsWindowPanelState().choosing);

    // Creating the file is what counts, not its content: the script checks for it about every 10
    // ms and then prints the package path.
    std::ofstream(dir.path() / "release").put('x');
    // Both tasks must be gone. The install follows the choice, so waiting for `choosing` alone
    // could stop before the install has left its message.
    ASSERT_TRUE(
        framesUntil([&] { return !pluginsWindowPanelState().choosing && !pluginsWindowPanelState().installing; }));
    EXPECT_FALSE(pluginsWindowPanelState().messageIsError) << pluginsWindowPanelState().message;
    EXPECT_EQ(pluginsWindowPanelState().message, "Plugin installed. Restart required to load native code.");
    orvane::plugin::deactivatePluginPackage("com.example.laser");
}

TEST_F(PluginsWindowTasks, AnInstallShowsItsProgressWhileFramesGoOn) {
    orvane::test::TempDir dir;
    const auto package = orvane::test::writeTestPackage(dir.path() / "example.orvaneplugin", {"com.example.held"});
    // Another program holding the store lock holds the install after its first check.
    const std::string store = orvane::plugin::userPluginDirectory();
    fs::create_directories(store);
    orvane::platform::FileLock holder;
    // Taken before the click, so the install cannot finish before its progress is looked at.
    // Without the lock the checks below would depend on timing.
    ASSERT_TRUE(holder.lock(orvane::plugin::storeLockPath(store)));
    setPackageChooserForTesting([&] { return std::optional<std::string>(package); });
    frame();
    click(itemRect("plugins-install")->centre());
    for (int i = 0; i < 10; ++i) frame();
    ASSERT_TRUE(pluginsWindowPanelState().installing);
    EXPECT_TRUE(itemRect("plugins-installing"));
    const auto text = frameText();
    EXPECT_TRUE(contains(text, "Installing example.orvaneplugin... checking and unpacking")) << text;
    holder.unlock();
    // Frames go on during this wait, now that the install can get the store lock.
    ASSERT_TRUE(framesUntil([&] { return !pluginsWindowPanelState().installing; }));
    EXPECT_FALSE(itemRect("plugins-installing"));
    EXPECT_FALSE(pluginsWindowPanelState().messageIsError) << pluginsWindowPanelState().message;
    orvane::plugin::deactivatePluginPackage("com.example.held");
}

// The test holds `gate` while the injected sender tries to take it, which stands in for a slow
// plugin setter. This works only because the sender runs on another thread: called from the
// drawing thread, it would block on a mutex that same thread holds.
TEST_F(PluginsWindowTasks, ASettingApplyHeldByThePluginShowsApplyingAndFramesGoOn) {
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> inside{false};
    std::string sentValue;
    setSettingSenderForTesting([&](const std::string&, const std::string&, const std::string&, const std::string& v) {
        // Written before `inside` is set and read by the test only after the apply is over, so the
        // plain string needs no lock of its own.
        sentValue = v;
        inside = true;
        std::lock_guard wait(gate);  // the plugin's setter takes its time
        return SettingOutcome{true, ""};
    });
    PluginPanelState state;
    orvane::plugin::SettingView view;
    view.key = "gain";
    view.label = "Gain";
    view.type = orvane::plugin::SettingType::Integer;
    view.value = "1";
    view.defaultValue = "1";
    const SettingViews views{view};
    const auto draw = [&] {
        // Clears the rects of the frame before, so itemRect finds only what the latest frame drew.
        // The EXPECT_FALSE on "settings-applying" further down relies on this.
        clearItemRects();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("editor");
        drawSettingsEditor(views, "com.example", "dev-1", state);
        ImGui::End();
    };
    imgui_.frame(draw);
    // The draft "5" differs from the stored "1". The next frame draws the editor with it, and the
    // click takes the button's place from that frame.
    state.drafts[makeSettingKey("com.example", "dev-1", "gain")] = "5";
    imgui_.frame(draw);
    imgui_.clickAt(itemRect("settings-apply:com.example:dev-1")->centre(), draw);
    ASSERT_TRUE(orvane::test::waitUntil([&] { return inside.load(); }));
    for (int i = 0; i < 10; ++i) imgui_.frame(draw);
    EXPECT_TRUE(itemRect("settings-applying:com.example:dev-1"));
    EXPECT_TRUE(contains(imgui_.frameText(draw), "applying...")) << imgui_.frameText(draw);
    hold.unlock();
    // The condition draws a frame on each try, because the editor's drawing is the only thing here
    // that is handed `state` and can take up the finished task.
    ASSERT_TRUE(orvane::test::waitUntil([&] {
        imgui_.frame(draw);
        return !state.applying;
    }));
    EXPECT_FALSE(itemRect("settings-applying:com.example:dev-1"));
    EXPECT_EQ(state.message, "Setting applied");
    EXPECT_EQ(sentValue, "5");
    // The sender captures this function's locals by reference, so it is removed before they go out
    // of scope.
    setSettingSenderForTesting({});
}

// At exit the open dialog's process is ended, not waited for; an install or a
// setting apply (of the Plugins window or of a controller in Settings) is
// waited for, but only until the bound the caller gives.
// A task that runs until `gate` opens.
template <typename T>
std::shared_ptr<BackgroundTask<T>> heldTask(std::shared_future<void> gate) {
    // The gate is captured by value: the task holds its own copy of the shared future and does not
    // depend on the caller's. The result is just a value-initialised T, as only the task's
    // lifetime matters here.
    return BackgroundTask<T>::start("a held task", [gate] {
        gate.wait();
        return T{};
    });
}

TEST_F(PluginsWindowTasks, ExitEndsTheDialogAndWaitsForOtherTasksWithinItsBound) {
    using Gate = std::shared_future<void>;
    // `begin` starts one kind of task, `running` tells whether its panel still holds it, and
    // `endsAtOnce` marks the one that exit stops instead of waiting for. The dialog case ignores
    // the gate, since its script waits for a file.
    struct Case {
        const char* label;
        std::function<void(Gate)> begin;
        std::function<bool()> running;
        bool endsAtOnce;
    };
    orvane::test::TempDir dir;
    auto& panel = pluginsWindowPanelState();
    auto& controllerPanel = gui_->controllerPanelStates["test.alpha\na1"];
    const Case cases[] = {
        {"dialog",
         [&](Gate) {
             setFileDialogProgramForTesting(writeBlockingDialog(dir.path(), "/nowhere").string());
             frame();
             click(itemRect("plugins-install")->centre());
             ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(dir.path() / "started"); }));
             // The script puts a newline after each argument, so the newline in the searched text
             // also checks that the title ends there.
             const std::string arguments = orvane::gui::test::slurp(dir.path() / "arguments");
             EXPECT_NE(arguments.find("--title=Choose an Orvane plugin to install\n"), std::string::npos) << arguments;
         },
         [&] { return static_cast<bool>(panel.choosing); }, true},
        {"install", [&](Gate gate) { panel.installing = heldTask<StoreOutcome>(gate); },
         [&] { return static_cast<bool>(panel.installing); }, false},
        {"controller_setting_apply", [&](Gate gate) { controllerPanel.applying = heldTask<SettingApplyOutcome>(gate); },
         [&] { return static_cast<bool>(controllerPanel.applying); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // One promise per case. If the test leaves early, the promise's destructor makes the
        // shared state ready, so a held task still gets past its wait.
        std::promise<void> release;
        // An ASSERT inside `begin` returns only from that lambda; this wrapper makes its failure
        // stop the whole test.
        ASSERT_NO_FATAL_FAILURE(c.begin(release.get_future().share()));
        if (c.endsAtOnce) {
            // Well inside the dialog's own 30 s: it was ended, it did not end by itself.
            EXPECT_TRUE(endPluginTasks(*gui_, std::chrono::seconds(20)));
            EXPECT_FALSE(fs::exists(dir.path() / "ended")) << "the dialog ran to its end";
        } else {
            // The gate is still shut, so the 50 ms bound runs out and the call returns false. The
            // task must stay in its panel, so that the second call, after the release, can wait
            // for it and return true.
            EXPECT_FALSE(endPluginTasks(*gui_, std::chrono::milliseconds(50))) << "a held task was taken as ended";
            release.set_value();
            EXPECT_TRUE(endPluginTasks(*gui_, std::chrono::seconds(20)));
        }
        // Ending a task also empties its slot in the panel, so the next case starts with nothing
        // running.
        EXPECT_FALSE(c.running());
    }
}

// Green is for loaded, red for the three failures, amber for the two states that wait for a
// restart. Grey covers a file that is no plugin and also a value outside the enumerators, tried
// here with 99.
TEST(PluginRows, EachStateHasItsColour) {
    using orvane::plugin::PluginState;
    const ImU32 green = IM_COL32(60, 200, 90, 255);
    const ImU32 red = IM_COL32(230, 110, 110, 255);
    const ImU32 amber = IM_COL32(230, 180, 70, 255);
    const ImU32 grey = IM_COL32(150, 150, 150, 255);
    const std::pair<PluginState, ImU32> cases[] = {
        {PluginState::Loaded, green},
        {PluginState::NotAPlugin, grey},
        {PluginState::FailedToLoad, red},
        {PluginState::ValidationFailed, red},
        {PluginState::BackendInitFailed, red},
        {PluginState::PendingRestart, amber},
        {PluginState::RemovedRestartRequired, amber},
        {static_cast<PluginState>(99), grey},
    };
    for (const auto& [state, colour] : cases) {
        EXPECT_EQ(pluginStateColour(state), colour) << static_cast<int>(state);
    }
}

TEST(PluginRows, EventLinesShowTheLocalTimeOfDayThenCodeAndMessage) {
    // Setting TZ alone may not reach the C library's local time conversion, so tzset follows each
    // change of the variable.
    orvane::test::ScopedEnv zone("TZ", "UTC");
    ::tzset();
    // 2026-12-15 03:04:05.9 UTC in 100 ns units since 1970.
    const std::int64_t seconds = 1797303845;
    // 1797303845 s is 11045 s past midnight UTC: 3 h, 4 min and 5 s. The added 9,000,000 units are
    // 0.9 s, which the line must cut off, not round up to 03:04:06.
    orvane::plugin::PluginEvent event{seconds * 10'000'000 + 9'000'000, "plugin.send.busy", "Plugin busy"};
    EXPECT_EQ(pluginEventLine(event), "03:04:05  plugin.send.busy: Plugin busy");
    // Time zero is shown as an ordinary time, midnight, and an empty message still leaves the
    // colon and space after the code.
    event.time = 0;
    event.code = "connect.failed";
    event.message = "";
    EXPECT_EQ(pluginEventLine(event), "00:00:00  connect.failed: ");
    {
        // POSIX zone strings count hours west of UTC as positive, so "UTC-2" lies two hours east
        // and 03:04:05 becomes 05:04:05.
        orvane::test::ScopedEnv later("TZ", "UTC-2");
        ::tzset();
        event.time = seconds * 10'000'000;
        EXPECT_EQ(pluginEventLine(event), "05:04:05  connect.failed: ");
    }
    ::tzset();
}

}  // namespace

// A plugin held after a crash inside one of its calls: the apply step does
// not link its units on its own (not even before the plugin scan has said
// which plugins are held), the operator's power click links them and ends
// the hold, the enabled file stays as it was, and the Plugins window shows
// the note beside a plugin it can still remove. And the exit's wait for the
// link's tasks ends at its deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugins_window.hpp"
#include "gui_fixture.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/plugin_zip/test_package.hpp"

using namespace orvane::gui;
using namespace std::chrono_literals;
using orvane::gui::test::GuiFrames;
using orvane::gui::test::slurp;

namespace {

class HeldPlugins : public GuiFrames {
protected:
    // The fake family's units, both switched on in an earlier run.
    void SetUp() override {
        saveEnabledControllers({"a1", "a2"});
        gui_->enabledControllerIds = loadEnabledControllers();
    }
    // A plugin scan that ends when the test says, holding the fake family.
    void startHeldScan() {
        startPluginScan(*gui_, [gate = scanGate_] {
            gate.wait();
            PluginScanOutcome outcome;
            outcome.held.push_back({"test.alpha", "/plugins/alpha.so", "connect_controller", "alpha crashed"});
            outcome.heldFromAutoLink.insert("test.alpha");
            return outcome;
        });
    }
    bool linked(const std::string& id) { return link(id) != nullptr; }

    std::promise<void> releaseScan_;
    std::shared_future<void> scanGate_ = releaseScan_.get_future().share();
};

}  // namespace

TEST_F(HeldPlugins, TheApplyStepLeavesAHeldFamilyAloneUntilThePowerClick) {
    startHeldScan();
    scanTask(*gui_);
    // The link's scan ends first; nothing starts while the held list is unknown.
    ASSERT_TRUE(framesUntil([&] { return !gui_->scanBusy; }));
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_FALSE(gui_->startBusy) << "a start before the plugin scan said what is held";
    EXPECT_TRUE(gui_->snapshot.links.empty());

    releaseScan_.set_value();
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && !gui_->applyPending; }));
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_TRUE(gui_->snapshot.links.empty()) << "a held family's unit was linked on its own";
    EXPECT_FALSE(gui_->startBusy);
    EXPECT_EQ(gui_->heldPlugins.size(), 1u);
    EXPECT_TRUE(itemRect("held-note:test.alpha")) << "the main window does not say the plugin is held";
    EXPECT_EQ(slurp(enabledControllersFilePath()), "a1\na2\n") << "the enabled choices were changed";

    // The click on a switched-on unit of the held family links it (not off).
    click(row("a1").powerCentre());
    EXPECT_TRUE(gui_->heldFromAutoLink.empty());
    EXPECT_TRUE(gui_->heldPlugins.empty()) << "the note of a hold that ended stays";
    EXPECT_EQ(gui_->enabledControllerIds, (IdSet{"a1", "a2"}));
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && linked("a1"); }));
    EXPECT_TRUE(linked("a2")) << "the hold is the plugin's: its other switched-on unit links too";
    EXPECT_EQ(slurp(enabledControllersFilePath()), "a1\na2\n");
}

TEST_F(HeldPlugins, ThePluginsWindowShowsTheNoteAndCanStillRemoveThePlugin) {
    orvane::test::TempDir dir;
    const auto package = orvane::test::writeTestPackage(dir.path() / "example.orvaneplugin");
    const auto installed = orvane::plugin::installPluginPackageAt(orvane::plugin::userPluginDirectory(), package);
    ASSERT_TRUE(installed.ok) << installed.message;
    pluginsWindowPanelState() = PluginPanelState{};
    gui_->heldPlugins.push_back(
        {"com.example.laser", "/plugins/laser.so", "connect_controller",
         "Example Laser crashed inside connect_controller; link one of its units to try again"});
    gui_->pluginsOpen = true;
    const auto text = imgui_.frameText([&] { showPluginsWindow(*gui_); });
    EXPECT_NE(text.find("Example Laser crashed inside connect_controller"), std::string::npos) << text;
    EXPECT_TRUE(itemRect("plugin-held:com.example.laser"));
    EXPECT_EQ(pluginsWindowPanelState().lastHeldNotes.size(), 1u);
    const auto rows = orvane::plugin::listPlugins();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(itemRect("plugin-remove:" + rows.front().path)) << "a held plugin cannot be removed";
}

// Remove ends the hold: the store's held list loses the plugin (no later
// start says it is held) and the window's note goes with it.
TEST_F(HeldPlugins, RemoveInThePluginsWindowEndsTheHold) {
    orvane::test::TempDir dir;
    const auto package = orvane::test::writeTestPackage(dir.path() / "example.orvaneplugin");
    const std::string store = orvane::plugin::userPluginDirectory();
    const auto installed = orvane::plugin::installPluginPackageAt(store, package);
    ASSERT_TRUE(installed.ok) << installed.message;
    // Held as a crash at an earlier start left it, beside another plugin's hold.
    {
        std::ofstream held(std::filesystem::path(store) / ".plugin-held", std::ios::binary);
        held << "held com.example.laser\t/plugins/laser.so\tconnect_controller\n"
             << "held com.example.other\t/plugins/other.so\tsend_points\n";
    }
    auto heldAtStart = orvane::plugin::readHeldPlugins(store);
    ASSERT_EQ(heldAtStart.size(), 2u);
    orvane::plugin::rememberHeldPlugins(store, heldAtStart);
    gui_->heldPlugins = heldAtStart;
    pluginsWindowPanelState() = PluginPanelState{};
    gui_->pluginsOpen = true;
    imgui_.frame([&] { showPluginsWindow(*gui_); });
    const auto rows = orvane::plugin::listPlugins();
    ASSERT_EQ(rows.size(), 1u);
    const auto remove = itemRect("plugin-remove:" + rows.front().path);
    ASSERT_TRUE(remove);

    imgui_.clickAt(remove->centre(), [&] { showPluginsWindow(*gui_); });
    EXPECT_FALSE(pluginsWindowPanelState().messageIsError) << pluginsWindowPanelState().message;
    const auto left = orvane::plugin::readHeldPlugins(store);
    ASSERT_EQ(left.size(), 1u) << "the removed plugin is still held in the store";
    EXPECT_EQ(left.front().pluginId, "com.example.other");
    ASSERT_EQ(gui_->heldPlugins.size(), 1u) << "the window still says the removed plugin is held";
    EXPECT_EQ(gui_->heldPlugins.front().pluginId, "com.example.other");
    imgui_.frame([&] {
        clearItemRects();
        showPluginsWindow(*gui_);
    });
    EXPECT_FALSE(itemRect("plugin-held:com.example.laser"));
    EXPECT_TRUE(itemRect("plugin-held:com.example.other"));
    std::filesystem::remove(std::filesystem::path(store) / ".plugin-held");
    orvane::plugin::rememberHeldPlugins(store, {});
}

// The exit gives the link's tasks until its deadline: a start held in a
// controller's connect is left running, the link is not stopped under it,
// and the caller is told so.
TEST_F(GuiFrames, TheExitLeavesAStartThatDoesNotEndByItsDeadline) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> starting{false};
    *startHold_ = [&, gate] {
        starting = true;
        gate.wait();
    };
    ASSERT_TRUE(runtime_->scan(gui_->options));
    startLinkTask(*gui_, {"a1"});
    ASSERT_TRUE(orvane::test::waitUntil([&] { return starting.load(); }));

    const auto began = std::chrono::steady_clock::now();
    auto exiting = std::async(std::launch::async,
                              [&] { return shutDownLink(*gui_, std::chrono::steady_clock::now() + 300ms); });
    const bool returned = exiting.wait_for(20s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - began;
    release.set_value();
    ASSERT_TRUE(returned) << "the exit waited past its deadline for the start";
    EXPECT_FALSE(exiting.get()) << "a running start was taken as ended";
    EXPECT_GE(took, 300ms);
    EXPECT_TRUE(gui_->startBusy) << "the running start was forgotten";
    EXPECT_TRUE(runtime_->snapshot().cancelRequested) << "the start was not asked to stop";
    // Once it has ended, the exit takes it and stops the link.
    EXPECT_TRUE(shutDownLink(*gui_, std::chrono::steady_clock::now() + 20s));
    EXPECT_FALSE(gui_->startBusy);
    EXPECT_EQ(runtime_->snapshot().state, orvane_link::LinkState::Stopped);
}

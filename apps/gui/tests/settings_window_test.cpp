#include <gtest/gtest.h>

#include <algorithm>

#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugin_bridge.hpp"
#include "gui_fixture.hpp"

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;
using orvane::gui::test::slurp;

namespace {

// A family named "IDN" in the process-wide registry, which the Settings
// window lists.
void registerIdnFamily() {
    static const bool once = [] {
        auto journal = std::make_shared<orvane::test::CallJournal>();
        orvane::core::registerControllerType(orvane::test::fakeRegistration("gui.test.idn", "IDN", true, journal));
        return true;
    }();
    (void)once;
}

class SettingsWindow : public GuiFrames {
protected:
    void SetUp() override {
        registerIdnFamily();
        std::filesystem::remove(disabledTypesFilePath());
        gui_->settingsOpen = true;
    }
    void TearDown() override {
        setControllerSettingsListerForTesting({});
        setSettingSenderForTesting({});
    }
};

}  // namespace

// Unchecking the only disabled family empties the set, rewrites the file and
// rescans; "Enable All" then disappears.
TEST_F(SettingsWindow, EnablingTheIdnFamilyRewritesTheFileAndScans) {
    gui_->editedDisabledTypes = {"IDN"};
    gui_->options.disabledControllerTypes = {"IDN"};
    frame();
    const auto box = itemRect("family:IDN");
    ASSERT_TRUE(box);
    click(box->centre());
    EXPECT_TRUE(gui_->editedDisabledTypes.empty());
    EXPECT_TRUE(gui_->options.disabledControllerTypes.empty());
    EXPECT_TRUE(std::filesystem::exists(disabledTypesFilePath()));
    EXPECT_EQ(slurp(disabledTypesFilePath()), "");
    EXPECT_TRUE(gui_->scanBusy || gui_->snapshot.hasScanResults);
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning(); }));

    // Unchecking it again disables it and writes it back.
    click(itemRect("family:IDN")->centre());
    EXPECT_EQ(gui_->editedDisabledTypes, (IdSet{"IDN"}));
    EXPECT_EQ(slurp(disabledTypesFilePath()), "IDN\n");
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning(); }));
}

// While the link runs, a family change stops it and rescans before starting
// again: the host instance is stopped and a new one made, the family is
// discovered afresh and its unit started again.
TEST_F(SettingsWindow, AFamilyChangeWhileRunningRescansThroughAStop) {
    gui_->enabledControllerIds = {"a1"};
    scanTask(*gui_);
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") != nullptr; }));
    const int hostsBefore = orvane::gui::test::guiHosts().first->created();
    journal_->clear();
    gui_->editedDisabledTypes = {"IDN"};
    applyDiscoverySettings(*gui_);
    EXPECT_TRUE(gui_->rescanPending);
    frame();
    EXPECT_TRUE(gui_->stopBusy) << "a running link rescans through a stop";
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && !gui_->rescanPending && link("a1") != nullptr; }));
    EXPECT_EQ(gui_->snapshot.state, orvane_link::LinkState::Running);
    EXPECT_GT(orvane::gui::test::guiHosts().first->created(), hostsBefore) << "the host was not started anew";
    const auto lines = journal_->lines();
    const auto discovered = std::find(lines.begin(), lines.end(), "Alpha discover");
    ASSERT_NE(discovered, lines.end()) << "no rescan";
    EXPECT_NE(std::find(discovered, lines.end(), "Alpha start a1"), lines.end());
}

// A family turned on while the link runs: its enabled unit, which the rows
// before the rescan did not hold, is linked by the start that follows, beside
// the unit that ran, and a unit left off stays unlinked.
TEST_F(SettingsWindow, AFamilyTurnedOnWhileRunningLinksItsEnabledUnits) {
    orvane::test::FakeFamilyManager::Script beta;
    beta.discovered = {orvane::test::FakeControllerInfo("Beta", "b1"), orvane::test::FakeControllerInfo("Beta", "b2")};
    registry_.registerControllerType(orvane::test::fakeRegistration("test.beta", "Beta", true, journal_, beta));
    gui_->editedDisabledTypes = {"Beta"};
    gui_->options.disabledControllerTypes = {"Beta"};
    gui_->enabledControllerIds = {"a1", "b1"};
    scanTask(*gui_);
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") != nullptr; }));
    ASSERT_EQ(gui_->snapshot.activeLinkCount, 1u);

    gui_->editedDisabledTypes.clear();
    applyDiscoverySettings(*gui_);
    ASSERT_TRUE(gui_->rescanPending);
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && !gui_->rescanPending && !gui_->applyPending; }));
    EXPECT_EQ(gui_->snapshot.state, orvane_link::LinkState::Running);
    EXPECT_NE(link("a1"), nullptr);
    EXPECT_NE(link("b1"), nullptr) << "the enabled unit of the family turned on was left unlinked";
    EXPECT_EQ(link("b2"), nullptr);
    EXPECT_EQ(gui_->snapshot.activeLinkCount, 2u);
    const auto& lines = gui_->snapshot.logLines;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Starting Orvane Link for 2 selected controller(s)"), lines.end());
}

// A discovered controller whose plugin has settings gets a tree node; an
// applied change goes out with the registration and controller ids, and the
// result shows under it.
TEST_F(SettingsWindow, PluginControllerSettingsAreEditedPerController) {
    std::vector<std::vector<std::string>> sent;
    setControllerSettingsListerForTesting([](const std::string& typeId, const std::string& id) {
        std::vector<orvane::plugin::SettingView> views;
        if (typeId == "test.alpha" && id == "a1") {
            orvane::plugin::SettingView v;
            v.key = "blank";
            v.label = "Blank on stop";
            v.type = orvane::plugin::SettingType::Bool;
            v.value = "false";
            views.push_back(v);
        }
        return views;
    });
    setSettingSenderForTesting(
        [&](const std::string& p, const std::string& c, const std::string& k, const std::string& v) {
            sent.push_back({p, c, k, v});
            return SettingOutcome{true, ""};
        });
    scanTask(*gui_);
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && itemRect("controller-settings:a1"); }));
    EXPECT_FALSE(itemRect("controller-settings:a2"));
    click(itemRect("controller-settings:a1")->centre());
    frame();
    ASSERT_TRUE(itemRect("setting:blank"));
    click(itemRect("setting:blank")->centre());
    frame();
    click(itemRect("settings-apply:test.alpha:a1")->centre());
    ASSERT_TRUE(framesUntil([&] { return !gui_->controllerPanelStates["test.alpha\na1"].applying; }));
    EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"test.alpha", "a1", "blank", "true"}}));
    EXPECT_EQ(gui_->controllerPanelStates["test.alpha\na1"].message, "Setting applied");
}

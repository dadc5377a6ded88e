// What the operator's choices do to work under way and to stored choices that
// no longer fit: a choice or a change of discovery settings while a start
// runs cancels it and starts again with the newest choice; a discovery change
// while idle rescans; a stored default host that is not registered is served
// by the registry's default without the file being changed; only a loaded
// plugin with an id offers its settings.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugin_bridge.hpp"
#include "apps/gui/plugins_window.hpp"
#include "gui_fixture.hpp"

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;
using orvane::gui::test::slurp;
using orvane_link::LinkState;

namespace {

enum class Before { StartUnderWay, Linked, Stopped };
enum class Choice { PowerA2, RouteA1, Discovery };

struct UnderWayCase {
    const char* label;
    Before before;
    Choice choice;
    // Right after the choice: the start was asked to end, what is pending,
    // and which task runs (a start held or launched, or a scan).
    bool cancelled, applyPending, rescanPending, starting, scanning;
    // The links once every task has ended: controller id and host id.
    std::vector<std::pair<std::string, std::string>> links;
};

void PrintTo(const UnderWayCase& c, std::ostream* os) { *os << c.label; }

class ChoiceUnderWay : public GuiFrames, public ::testing::WithParamInterface<UnderWayCase> {
protected:
    void scanned() {
        scanTask(*gui_);
        ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && gui_->snapshot.hasScanResults; }));
    }
    void prepare(Before before) {
        ASSERT_NO_FATAL_FAILURE(scanned());
        if (before == Before::Stopped) return;
        gui_->enabledControllerIds = {"a1"};
        gui_->applyPending = true;
        if (before == Before::Linked) {
            ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") != nullptr; }));
            return;
        }
        *startHold_ = [this] {
            started_ = true;
            gate_.wait();
        };
        frame();  // the apply step starts a1
        ASSERT_TRUE(gui_->startBusy);
        ASSERT_TRUE(orvane::test::waitUntil([&] { return started_.load(); }));
        frame();
    }
    void choose(Choice choice) {
        switch (choice) {
            case Choice::PowerA2: click(row("a2").powerCentre()); break;
            case Choice::RouteA1: {
                const RowGeometry g = row("a1");
                click(ImVec2(g.routeMin().x + 10, g.cy));
                const auto item = itemRect("route:Second Host");
                ASSERT_TRUE(item);
                click(item->centre());
                break;
            }
            case Choice::Discovery: applyDiscoverySettings(*gui_); break;
        }
    }

    std::promise<void> release_;
    std::shared_future<void> gate_ = release_.get_future().share();
    std::atomic<bool> started_{false};
};

}  // namespace

TEST_P(ChoiceUnderWay, CancelsAStartUnderWayOrRescansAndEndsOnTheNewestChoice) {
    const UnderWayCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare(c.before));
    ASSERT_NO_FATAL_FAILURE(choose(c.choice));
    EXPECT_EQ(runtime_->snapshot().cancelRequested, c.cancelled);
    EXPECT_EQ(gui_->applyPending, c.applyPending);
    EXPECT_EQ(gui_->rescanPending, c.rescanPending);
    EXPECT_EQ(gui_->startBusy, c.starting);
    EXPECT_EQ(gui_->scanBusy, c.scanning);

    release_.set_value();
    ASSERT_TRUE(framesUntil([&] {
        return !gui_->anyTaskRunning() && !gui_->applyPending && !gui_->rescanPending &&
               gui_->snapshot.links.size() == c.links.size();
    })) << "links: "
        << gui_->snapshot.links.size();
    for (const auto& [id, host] : c.links) {
        ASSERT_NE(link(id), nullptr) << id;
        EXPECT_EQ(link(id)->hostId, host) << id;
    }
    EXPECT_EQ(gui_->snapshot.state, c.links.empty() ? LinkState::Stopped : LinkState::Running);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChoiceUnderWay,
    ::testing::Values(
        UnderWayCase{"power_during_start",
                     Before::StartUnderWay,
                     Choice::PowerA2,
                     true,
                     true,
                     false,
                     true,
                     false,
                     {{"a1", "gui-first"}, {"a2", "gui-first"}}},
        UnderWayCase{"route_during_start",
                     Before::StartUnderWay,
                     Choice::RouteA1,
                     true,
                     true,
                     false,
                     true,
                     false,
                     {{"a1", "gui-second"}}},
        UnderWayCase{"discovery_during_start",
                     Before::StartUnderWay,
                     Choice::Discovery,
                     true,
                     true,
                     false,
                     true,
                     false,
                     {{"a1", "gui-first"}}},
        UnderWayCase{"route_while_linked",
                     Before::Linked,
                     Choice::RouteA1,
                     false,
                     false,
                     false,
                     true,
                     false,
                     {{"a1", "gui-second"}}},
        UnderWayCase{"discovery_while_linked",
                     Before::Linked,
                     Choice::Discovery,
                     false,
                     false,
                     true,
                     false,
                     false,
                     {{"a1", "gui-first"}}},
        UnderWayCase{
            "discovery_while_stopped", Before::Stopped, Choice::Discovery, false, false, false, false, true, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A stored default host that is not registered (or none) is replaced in
// memory by the registry's default, which then serves the link; the file
// keeps what the operator chose.
TEST_F(GuiFrames, AStoredDefaultHostThatIsNotRegisteredIsServedByTheRegistryDefault) {
    const auto fallback = orvane_link::virtual_controller::defaultVirtualControllerHost();
    ASSERT_TRUE(fallback);
    const struct {
        const char* stored;
        std::string serving;
    } cases[] = {{"gui-second", "gui-second"}, {"no-such-host", fallback->id}, {"", fallback->id}};
    scanTask(*gui_);
    gui_->enabledControllerIds = {"a1"};
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") != nullptr; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        saveDefaultHost(c.stored);
        const std::string file = slurp(defaultHostFilePath());
        gui_->options.virtualControllerId = loadDefaultHost();
        gui_->applyPending = true;
        ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && !gui_->applyPending; }));
        EXPECT_EQ(gui_->options.virtualControllerId, c.serving);
        ASSERT_NE(link("a1"), nullptr);
        EXPECT_EQ(link("a1")->hostId, c.serving);
        EXPECT_EQ(slurp(defaultHostFilePath()), file) << "the repair was written";
    }
}

// A plugin row offers its settings only when the plugin is loaded and has an
// id; every other state shows none, whatever settings the plugin declares.
TEST_F(GuiFrames, OnlyALoadedPluginWithAnIdOffersItsSettings) {
    using orvane::plugin::PluginState;
    setPluginSettingsListerForTesting([](const std::string&) {
        orvane::plugin::SettingView view;
        view.key = "gain";
        view.label = "Gain setting";
        view.type = orvane::plugin::SettingType::Integer;
        view.value = view.defaultValue = "1";
        return std::vector<orvane::plugin::SettingView>{view};
    });
    const struct {
        PluginState state;
        const char* pluginId;
        bool offers;
    } cases[] = {{PluginState::Loaded, "com.example.a", true},
                 {PluginState::Loaded, "", false},
                 {PluginState::NotAPlugin, "com.example.a", false},
                 {PluginState::FailedToLoad, "com.example.a", false},
                 {PluginState::ValidationFailed, "com.example.a", false},
                 {PluginState::BackendInitFailed, "com.example.a", false},
                 {PluginState::PendingRestart, "com.example.a", false},
                 {PluginState::RemovedRestartRequired, "com.example.a", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(orvane::plugin::pluginStateWord(c.state)) + " id '" + c.pluginId + "'");
        orvane::plugin::PluginListEntry row;
        row.path = std::string("/plugins/") + orvane::plugin::pluginStateWord(c.state) + c.pluginId;
        row.name = "Example";
        row.state = c.state;
        row.pluginId = c.pluginId;
        PluginPanelState panel;
        const auto draw = [&] {
            clearItemRects();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(700, 600));
            ImGui::Begin("rows");
            drawPluginRow(row, panel, PluginPanelCallbacks{}, PluginPanelOptions{});
            ImGui::End();
        };
        imgui_.frame(draw);
        imgui_.clickAt(itemRect("plugin-row:" + row.path)->centre(), draw);
        const std::string text = imgui_.frameText(draw);
        ASSERT_NE(text.find("State:"), std::string::npos) << "the row did not open\n" << text;
        EXPECT_EQ(text.find("Gain setting") != std::string::npos, c.offers) << text;
    }
    setPluginSettingsListerForTesting({});
}

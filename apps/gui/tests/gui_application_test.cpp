#include <gtest/gtest.h>

#include <future>

#include "apps/gui/gui_state.hpp"
#include "apps/gui/item_rects.hpp"
#include "apps/gui/link_overview_window.hpp"
#include "gui_fixture.hpp"
#include "headless_imgui.hpp"

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;
using orvane::gui::test::guiHosts;
using orvane::gui::test::slurp;
using orvane_link::LinkState;

namespace {

struct ApplyCase {
    const char* label;
    bool task, rescan, apply, running, empty;
    ApplyAction action;
};

void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.label; }

class ApplyDecision : public ::testing::TestWithParam<ApplyCase> {};

}  // namespace

TEST_P(ApplyDecision, PendingRescanOrApplyStartsStopsOrClearsTheLink) {
    const auto& c = GetParam();
    EXPECT_EQ(decideApplyAction(c.task, c.rescan, c.apply, c.running, c.empty), c.action);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ApplyDecision,
    ::testing::Values(ApplyCase{"task_running", true, true, true, true, false, ApplyAction::Nothing},
                      ApplyCase{"rescan_running_stops", false, true, false, true, true, ApplyAction::Stop},
                      ApplyCase{"rescan_stopped_scans", false, true, false, false, false, ApplyAction::Scan},
                      ApplyCase{"rescan_stopped_empty_scans", false, true, true, false, true, ApplyAction::Scan},
                      ApplyCase{"apply_selection_starts", false, false, true, true, false, ApplyAction::Start},
                      ApplyCase{"apply_empty_running_stops", false, false, true, true, true, ApplyAction::Stop},
                      ApplyCase{"apply_empty_stopped", false, false, true, false, true, ApplyAction::ClearApply},
                      ApplyCase{"nothing_pending", false, false, false, true, false, ApplyAction::Nothing}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// First run: a scan, no enabled controller, nothing starts. A click on a row's
// power button enables it, rewrites the file and starts the link in a task; a
// route chosen in the row's menu moves it to another host; shutting down stops
// the link after every task.
TEST_F(GuiFrames, PowerClickStartsRouteChangeUpdatesShutdownStops) {
    scanTask(*gui_);
    ASSERT_TRUE(framesUntil([&] { return !gui_->scanBusy && gui_->snapshot.hasScanResults; }));
    frame();
    EXPECT_EQ(gui_->snapshot.state, LinkState::Stopped);
    EXPECT_FALSE(gui_->startBusy);
    ASSERT_EQ(lastDrawnRows().size(), 2u);

    click(row("a1").powerCentre());
    EXPECT_EQ(gui_->enabledControllerIds, (IdSet{"a1"}));
    EXPECT_EQ(slurp(enabledControllersFilePath()), "a1\n");
    ASSERT_TRUE(framesUntil([&] { return !gui_->startBusy && link("a1") != nullptr; }));
    EXPECT_EQ(gui_->snapshot.state, LinkState::Running);
    EXPECT_EQ(link("a1")->hostId, "gui-first");
    EXPECT_EQ(link("a2"), nullptr);

    const RowGeometry g = row("a1");
    click(ImVec2(g.routeMin().x + 10, g.cy));
    const auto second = itemRect("route:Second Host");
    ASSERT_TRUE(second);
    click(second->centre());
    EXPECT_EQ(gui_->hostRoutes.at("a1"), "gui-second");
    EXPECT_EQ(slurp(routesFilePath()), "a1\tgui-second\n");
    ASSERT_TRUE(
        framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") && link("a1")->hostId == "gui-second"; }));

    // Choosing the default host again drops the route instead of storing it.
    click(ImVec2(g.routeMin().x + 10, g.cy));
    const auto byDefault = itemRect("route:Default: First Host");
    ASSERT_TRUE(byDefault);
    click(byDefault->centre());
    EXPECT_EQ(gui_->hostRoutes.count("a1"), 0u);
    EXPECT_EQ(slurp(routesFilePath()), "");

    shutDownLink(*gui_);
    EXPECT_EQ(runtime_->snapshot().state, LinkState::Stopped);
    EXPECT_EQ(guiHosts().first->running() + guiHosts().second->running(), 0);
}

// Stored choices that cannot be used now are kept: a route to a host that is
// not registered stays in its file while the unit links through the default
// host; the enabled choice of a unit the scan did not find is kept (it links
// once the unit is back), also through START ALL, and only STOP ALL, the
// user's own choice, drops it.
TEST_F(GuiFrames, StoredChoicesAreRepairedAgainstTheScan) {
    saveEnabledControllers({"a1", "gone"});
    saveHostRoutes({{"a1", "no-such-host"}, {"a2", "gui-second"}});
    gui_->enabledControllerIds = loadEnabledControllers();
    gui_->hostRoutes = loadHostRoutes();
    frame();
    scanTask(*gui_);
    ASSERT_TRUE(framesUntil([&] { return gui_->snapshot.hasScanResults && !gui_->scanBusy; }));
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") != nullptr; }));
    EXPECT_EQ(link("a1")->hostId, "gui-first");
    EXPECT_EQ(slurp(routesFilePath()), "a1\tno-such-host\na2\tgui-second\n");
    EXPECT_EQ(gui_->enabledControllerIds, (IdSet{"a1", "gone"}));
    EXPECT_EQ(slurp(enabledControllersFilePath()), "a1\ngone\n");
    EXPECT_EQ(gui_->snapshot.links.size(), 1u);

    const auto startAll = itemRect("start-all");
    ASSERT_TRUE(startAll);
    click(startAll->centre());
    EXPECT_EQ(slurp(enabledControllersFilePath()), "a1\na2\ngone\n");
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && gui_->allLinked; }));
    click(itemRect("start-all")->centre());  // now STOP ALL
    EXPECT_EQ(slurp(enabledControllersFilePath()), "");
}

// An exception escaping a task shows the link as Failed with its text instead
// of ending the program.
TEST_F(GuiFrames, AnExceptionFromATaskShowsFailed) {
    std::promise<bool> failing;
    failing.set_exception(std::make_exception_ptr(std::runtime_error("device exploded")));
    gui_->startFuture = failing.get_future();
    gui_->startBusy = true;
    frame();
    EXPECT_FALSE(gui_->startBusy);
    EXPECT_EQ(gui_->snapshot.state, LinkState::Failed);
    EXPECT_EQ(gui_->snapshot.lastError, "device exploded");
    scanTask(*gui_);
    EXPECT_TRUE(gui_->taskFailure.empty());
}

TEST(SubtractInterval, SplitsAndKeepsOrder) {
    std::vector<Interval> list{{0, 100}};
    subtractInterval(list, 20, 30);
    subtractInterval(list, 80, 120);
    subtractInterval(list, 50, 50);
    EXPECT_EQ(list, (std::vector<Interval>{{0, 20}, {30, 80}}));
    subtractInterval(list, -5, 25);
    EXPECT_EQ(list, (std::vector<Interval>{{30, 80}}));
}

TEST(RowGeometryRules, CardsClampAndShareANarrowRow) {
    const RowGeometry wide = rowGeometry(ImVec2(0, 0), 800);
    EXPECT_FLOAT_EQ(wide.leftMax.x - wide.leftMin.x, 336.72f);  // (796-64) * 0.46
    EXPECT_FLOAT_EQ(wide.rightMax.x - wide.rightMin.x, 307.44f);
    EXPECT_FLOAT_EQ(wide.cy, 22);
    const RowGeometry narrow = rowGeometry(ImVec2(0, 0), 300);
    const float inner = 296 - 64;
    EXPECT_FLOAT_EQ(narrow.leftMax.x - narrow.leftMin.x, inner * 0.52f);
    EXPECT_FLOAT_EQ(narrow.rightMax.x - narrow.rightMin.x, inner - inner * 0.52f);
}

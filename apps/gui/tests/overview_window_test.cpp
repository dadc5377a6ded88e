// The link overview as the operator uses it: what the command bar offers and
// does in each link state, which rows can be clicked, and the wording of the
// status lines. The windows are drawn over a snapshot the test sets.

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include "apps/gui/item_rects.hpp"
#include "gui_fixture.hpp"

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;
using orvane::gui::test::rowOf;
using orvane::gui::test::slurp;
using orvane_link::LinkState;

namespace {

class Overview : public GuiFrames {
protected:
    // Sets the frame values as the frame loop would for this snapshot,
    // without asking the runtime.
    void show(LinkState state, std::vector<orvane_link::DiscoveredController> rows,
              std::vector<std::string> linked = {}) {
        gui_->snapshot = {};
        gui_->snapshot.state = state;
        gui_->snapshot.statusText = orvane_link::linkStateName(state);
        gui_->snapshot.hasScanResults = true;
        gui_->snapshot.controllers = std::move(rows);
        for (const auto& id : linked) {
            orvane_link::LinkStatus l;
            l.id = id;
            l.hostId = "gui-first";
            gui_->snapshot.links.push_back(l);
        }
        gui_->snapshot.activeLinkCount = linked.size();
        gui_->hosts = orvane_link::virtual_controller::listVirtualControllerHosts();
        gui_->linkByControllerId.clear();
        for (const auto& l : gui_->snapshot.links) gui_->linkByControllerId[l.id] = &l;
        gui_->linkableCount = 0;
        bool all = true;
        for (const auto& r : gui_->snapshot.controllers) {
            if (!r.linkable) continue;
            ++gui_->linkableCount;
            all = all && gui_->linkByControllerId.count(r.id) != 0;
        }
        gui_->allLinked = gui_->linkableCount > 0 && state == LinkState::Running && all;
        gui_->defaultHostName = gui_->hostLabel(gui_->options.virtualControllerId);
    }
    void draw() {
        clearItemRects();
        drawLinkOverviewWindow(*gui_);
    }
    std::string text() {
        return imgui_.frameText([&] { draw(); });
    }
    void clickOverview(ImVec2 at) {
        imgui_.clickAt(at, [&] { draw(); });
    }
};

struct BarCase {
    const char* label;
    LinkState state;
    bool scanBusy, rescanPending, startBusy, allLinked;
    const char* first;   // the first button's label
    bool firstWorks;     // a click on it acts
    const char* second;  // START ALL or STOP ALL
    bool secondWorks;
};

void PrintTo(const BarCase& c, std::ostream* os) { *os << c.label; }

class CommandBar : public Overview, public ::testing::WithParamInterface<BarCase> {};

}  // namespace

// Each link state offers the buttons it should, and only those act.
TEST_P(CommandBar, OffersAndActsAsTheLinkStateAllows) {
    const BarCase& c = GetParam();
    show(c.state, {rowOf("a1", true), rowOf("a2", true), rowOf("x", false)},
         c.allLinked ? std::vector<std::string>{"a1", "a2"} : std::vector<std::string>{});
    gui_->scanBusy = c.scanBusy;
    gui_->rescanPending = c.rescanPending;
    gui_->startBusy = c.startBusy;
    const std::string shown = text();
    EXPECT_NE(shown.find(c.first), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.second), std::string::npos) << shown;

    // The first button: a rescan of a running link goes through a stop; otherwise a scan at once.
    const auto first = itemRect("command:scan");
    ASSERT_TRUE(first);
    clickOverview(first->centre());
    const bool scanned = !c.scanBusy && gui_->scanBusy;
    const bool rescans = !c.rescanPending && gui_->rescanPending;
    EXPECT_EQ(scanned || rescans, c.firstWorks);
    if (c.firstWorks) {
        EXPECT_EQ(rescans, c.state == LinkState::Running) << "a running link rescans through a stop";
    }
    if (scanned) {
        ASSERT_TRUE(framesUntil([&] { return !gui_->scanBusy; }));
    }

    // The second: START ALL enables every linkable row, STOP ALL none.
    show(c.state, {rowOf("a1", true), rowOf("a2", true), rowOf("x", false)},
         c.allLinked ? std::vector<std::string>{"a1", "a2"} : std::vector<std::string>{});
    gui_->scanBusy = c.scanBusy;
    gui_->rescanPending = c.rescanPending;
    gui_->startBusy = c.startBusy;
    gui_->applyPending = false;
    gui_->enabledControllerIds = {"a1"};
    imgui_.frame([&] { draw(); });
    clickOverview(itemRect("command:all")->centre());
    EXPECT_EQ(gui_->applyPending, c.secondWorks);
    if (!c.secondWorks) {
        EXPECT_EQ(gui_->enabledControllerIds, (IdSet{"a1"}));
    } else if (c.allLinked) {
        EXPECT_TRUE(gui_->enabledControllerIds.empty());
        EXPECT_EQ(slurp(enabledControllersFilePath()), "");
    } else {
        EXPECT_EQ(gui_->enabledControllerIds, (IdSet{"a1", "a2"})) << "the unlinkable row stays off";
        EXPECT_EQ(slurp(enabledControllersFilePath()), "a1\na2\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, CommandBar,
    ::testing::Values(
        BarCase{"stopped", LinkState::Stopped, false, false, false, false, "RESCAN", true, "START ALL", true},
        BarCase{"scanning", LinkState::Scanning, true, false, false, false, "Scanning...", false, "START ALL", false},
        BarCase{"rescanning", LinkState::Running, false, true, false, false, "Rescanning...", false, "START ALL",
                false},
        BarCase{"starting", LinkState::Starting, false, false, true, false, "RESCAN", false, "START ALL", false},
        BarCase{"running_some", LinkState::Running, false, false, false, false, "RESCAN", true, "START ALL", true},
        BarCase{"running_all", LinkState::Running, false, false, false, true, "RESCAN", true, "STOP ALL", true},
        BarCase{"failed", LinkState::Failed, false, false, false, false, "RESCAN", true, "START ALL", true}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// The status line says the state once, then its text when that says more;
// the counts are in the singular for one.
TEST_F(Overview, StatusLineWording) {
    struct Case {
        LinkState state;
        std::string status;
        std::vector<std::string> linked;
        std::vector<std::string> want, never;
    };
    const Case cases[] = {
        {LinkState::Running,
         "Running",
         {"a1"},
         {"Running", "1 linkable controller | 1 enabled | 1 active endpoint"},
         {"Running Running", "Running  Running", "controllers", "endpoints"}},
        {LinkState::Stopped,
         "Stopped",
         {},
         {"Stopped", "1 linkable controller | 1 enabled | 0 active endpoints"},
         {"Stopped Stopped", "Stopped  Stopped"}},
        {LinkState::Running, "Running 1 link", {"a1"}, {"Running", "Running 1 link"}, {}},
    };
    gui_->enabledControllerIds = {"a1"};
    for (const auto& c : cases) {
        show(c.state, {rowOf("a1", true), rowOf("x", false)}, c.linked);
        gui_->snapshot.statusText = c.status;
        const std::string shown = text();
        for (const auto& w : c.want) EXPECT_NE(shown.find(w), std::string::npos) << w << " in\n" << shown;
        for (const auto& n : c.never) EXPECT_EQ(shown.find(n), std::string::npos) << n << " in\n" << shown;
    }
    EXPECT_EQ(linkCountsLine(2, 0, 3), "2 linkable controllers | 0 enabled | 3 active endpoints");
}

// A row's power button and route area act only when the row is linkable,
// the route area only while a host type exists.
TEST_F(Overview, OnlyLinkableRowsAreClickable) {
    struct Case {
        const char* label;
        bool linkable, hosts;
        bool powerActs, routeOpens;
    };
    const Case cases[] = {{"linkable", true, true, true, true},
                          {"unlinkable", false, true, false, false},
                          {"no_host_types", true, false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(enabledControllersFilePath());
        gui_->enabledControllerIds.clear();
        gui_->applyPending = false;
        show(LinkState::Stopped, {rowOf("r", c.linkable)});
        if (!c.hosts) gui_->hosts.clear();
        imgui_.frame([&] { draw(); });
        const RowGeometry g = row("r");
        clickOverview(g.powerCentre());
        EXPECT_EQ(gui_->enabledControllerIds.count("r") == 1, c.powerActs);
        EXPECT_EQ(gui_->applyPending, c.powerActs);
        EXPECT_EQ(std::filesystem::exists(enabledControllersFilePath()), c.powerActs);

        clickOverview(ImVec2(g.routeMin().x + 10, g.cy));
        imgui_.frame([&] { draw(); });
        EXPECT_EQ(itemRect("route:Default: First Host").has_value(), c.routeOpens);
        imgui_.clickAt(ImVec2(790, 890), [&] { draw(); });  // closes the menu
    }
}

// The route menu gives the selected entry the keyboard focus: the default
// entry when the row follows the default host, else the routed host's.
TEST_F(Overview, TheRouteMenuFocusesTheSelectedEntry) {
    struct Case {
        const char* label;
        HostRoutes routes;
        const char* focused;
    };
    const Case cases[] = {{"default", {}, "route:Default: First Host"},
                          {"second", {{"r", "gui-second"}}, "route:Second Host"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        gui_->hostRoutes = c.routes;
        show(LinkState::Stopped, {rowOf("r", true)});
        imgui_.frame([&] { draw(); });
        const RowGeometry g = row("r");
        clickOverview(ImVec2(g.routeMin().x + 10, g.cy));
        imgui_.frame([&] { draw(); });
        const auto entry = itemRect(c.focused);
        ASSERT_TRUE(entry);
        EXPECT_NE(entry->id, 0u);
        EXPECT_EQ(ImGui::GetFocusID(), entry->id);
        imgui_.clickAt(ImVec2(790, 890), [&] { draw(); });  // closes the menu
    }
}

// The host badge's tooltip says where laser software reaches the unit: a host
// bound to every address lists the machine's own addresses with the port.
TEST_F(Overview, HostTooltipListsWhereTheHostIsReached) {
    show(orvane_link::LinkState::Running, {rowOf("a1", true)}, {"a1"});
    gui_->snapshot.links[0].hostAddress = "0.0.0.0";
    gui_->snapshot.links[0].port = 7255;
    gui_->linkByControllerId["a1"] = &gui_->snapshot.links[0];
    imgui_.frame([&] { draw(); });
    const RowGeometry g = row("a1");
    imgui_.mouseTo(ImVec2(g.leftMax.x - 40, g.cy));
    imgui_.frame([&] { draw(); });
    const std::string shown = text();
    EXPECT_NE(shown.find("Address: 127.0.0.1:7255"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("0.0.0.0"), std::string::npos) << shown;
}

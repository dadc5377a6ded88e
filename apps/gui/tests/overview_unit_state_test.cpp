// What a row and the command bar say about the units behind the link: a unit
// that cannot be reached shows as such (card word, wire broken at the unit,
// no traffic, the status line), STOP ALL only while every linkable unit is
// linked, and the tooltips name the unit's own address and family.

#include <gtest/gtest.h>

#include "gui_fixture.hpp"

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;
using orvane::gui::test::rowOf;
using orvane_link::LinkState;

namespace {

// A link row as the runtime would report it.
struct LinkShape {
    bool connected = true, receiving = true;
    std::uint32_t inputRate = 30000;
    bool stalled = false;
};

class UnitState : public GuiFrames {
protected:
    // The frame values for this snapshot, as the frame loop sets them.
    void show(LinkState state, std::vector<orvane_link::DiscoveredController> rows,
              const std::vector<std::pair<std::string, LinkShape>>& links) {
        gui_->snapshot = {};
        gui_->snapshot.state = state;
        gui_->snapshot.statusText = "Link running.";
        gui_->snapshot.hasScanResults = true;
        gui_->snapshot.controllers = std::move(rows);
        for (const auto& [id, shape] : links) {
            orvane_link::LinkStatus l;
            l.id = id;
            l.name = "Unit " + id;
            l.hostId = "gui-first";
            l.unitConnected = shape.connected;
            l.unitReceiving = shape.receiving;
            l.unitStalled = shape.stalled;
            l.stats.pointsReceived = shape.inputRate > 0 ? 1000 : 0;
            l.stats.inputPointRate = shape.inputRate;
            gui_->snapshot.links.push_back(l);
        }
        gui_->snapshot.activeLinkCount = links.size();
        gui_->hosts = orvane_link::virtual_controller::listVirtualControllerHosts();
        gui_->linkByControllerId.clear();
        for (const auto& l : gui_->snapshot.links) gui_->linkByControllerId[l.id] = &l;
        gui_->linkableCount = 0;
        for (const auto& r : gui_->snapshot.controllers) gui_->linkableCount += r.linkable ? 1 : 0;
        gui_->defaultHostName = gui_->hostLabel(gui_->options.virtualControllerId);
    }
    std::string draw() {
        return imgui_.frameText([&] { drawLinkOverviewWindow(*gui_); });
    }
    std::string stateWord(const std::string& id) {
        for (const auto& [rid, word] : lastDrawnRowStates()) {
            if (rid == id) return word;
        }
        return "(not drawn)";
    }
    // Where the last frame drew the wire's red break strokes on a row: near
    // its virtual controller (left half of the wire) and near the unit.
    WireBreaks drawnBreaks(const std::string& id) {
        const RowGeometry& g = row(id);
        const float mid = (g.leftMax.x + g.rightMin.x) * 0.5f;
        const ImU32 red = IM_COL32(238, 87, 78, 0);
        WireBreaks b;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i) {
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
                if ((v.col & ~IM_COL32_A_MASK) != red || v.pos.y < g.cy - 10 || v.pos.y > g.cy + 10) continue;
                if (v.pos.x < g.leftMax.x || v.pos.x > g.rightMin.x) continue;
                (v.pos.x < mid ? b.atStart : b.atEnd) = true;
            }
        }
        return b;
    }
};

}  // namespace

// Each row's card word, wire breaks and traffic, from its link and its unit.
TEST_F(UnitState, RowShowsWhetherItsUnitIsThere) {
    struct Case {
        const char* label;
        bool linkable, enabled, linked;
        LinkShape link;
        const char* word;
        bool breakAtStart, breakAtEnd, traffic;
    };
    const Case cases[] = {
        {"off", true, false, false, {}, "Off", true, false, false},
        {"unlinkable", false, false, false, {}, "Unavailable", true, true, false},
        {"streaming", true, true, true, {}, "Linked", false, false, true},
        {"linked, no sender", true, true, true, {true, true, 0}, "Linked", false, false, false},
        {"sender, but the unit takes nothing", true, true, true, {true, false, 30000}, "Linked", false, false, false},
        {"unit lost", true, true, true, {false, true, 30000}, "Reconnecting", false, true, false},
        {"unit lost a while", true, true, true, {false, false, 30000}, "Reconnecting", false, true, false},
        {"driver call stalled", true, true, true, {true, false, 30000, true}, "Stalled", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        gui_->enabledControllerIds = c.enabled ? IdSet{"r"} : IdSet{};
        show(LinkState::Running, {rowOf("r", c.linkable)},
             c.linked ? std::vector<std::pair<std::string, LinkShape>>{{"r", c.link}}
                      : std::vector<std::pair<std::string, LinkShape>>{});
        draw();
        EXPECT_EQ(stateWord("r"), c.word);
        const WireBreaks b = drawnBreaks("r");
        EXPECT_EQ(b.atStart, c.breakAtStart);
        EXPECT_EQ(b.atEnd, c.breakAtEnd);
        EXPECT_EQ(rowHasTraffic("r"), c.traffic);
        EXPECT_EQ(overviewAnimating(), c.traffic);
    }
}

// While a linked unit cannot be reached the status line says so and names
// it, instead of the link's "Running"; with every unit back it says Running.
TEST_F(UnitState, StatusLineNamesUnreachableUnits) {
    struct Case {
        const char* label;
        bool a1, a2;  // whether each unit is connected
        std::vector<std::string> want, never;
    };
    const Case cases[] = {
        {"all there", true, true, {"Running", "Link running."}, {"Reconnecting", "cannot be reached"}},
        {"one away",
         false,
         true,
         {"Reconnecting", "Unit a1 cannot be reached; it links again when it is back."},
         {"Running", "Unit a2 cannot"}},
        {"both away", false, false, {"Reconnecting", "2 units cannot be reached: Unit a1, Unit a2"}, {"Running"}},
    };
    gui_->enabledControllerIds = {"a1", "a2"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        show(LinkState::Running, {rowOf("a1", true), rowOf("a2", true)},
             {{"a1", LinkShape{c.a1, c.a1, 0}}, {"a2", LinkShape{c.a2, c.a2, 0}}});
        const std::string shown = draw();
        for (const auto& w : c.want) EXPECT_NE(shown.find(w), std::string::npos) << w << " in\n" << shown;
        for (const auto& n : c.never) EXPECT_EQ(shown.find(n), std::string::npos) << n << " in\n" << shown;
    }
    // Not running: nothing is reconnecting, whatever the rows say.
    auto snapshot = gui_->snapshot;
    snapshot.state = LinkState::Stopping;
    EXPECT_EQ(unreachableUnitsLine(snapshot), "");
}

// STOP ALL stands while the link runs and every linkable unit is linked, as
// the frame values work it out from the runtime's own snapshot.
TEST_F(UnitState, StopAllOnlyWhileEveryLinkableUnitIsLinked) {
    struct Case {
        const char* label;
        IdSet linked;
        bool stopping;
        const char* button;
    };
    const Case cases[] = {{"none", {}, false, "START ALL"},
                          {"one of two", {"a1"}, false, "START ALL"},
                          {"both", {"a1", "a2"}, false, "STOP ALL"},
                          {"both, link stopping", {"a1", "a2"}, true, "START ALL"}};
    ASSERT_TRUE(runtime_->scan(gui_->options));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        runtime_->stop();
        if (!c.linked.empty()) {
            ASSERT_TRUE(runtime_->start(gui_->options, c.linked));
        }
        if (c.stopping) runtime_->requestStop();
        refreshFrameValues(*gui_);
        const std::string shown = draw();
        EXPECT_NE(shown.find(c.button), std::string::npos) << shown;
        EXPECT_EQ(gui_->allLinked, std::string(c.button) == "STOP ALL");
    }
    runtime_->stop();
}

// The unit's tooltip gives its own address and its family's name; the host's
// gives where senders reach it, with the transport, also for a host that
// advertises no address.
TEST_F(UnitState, TooltipsNameTheUnitsAddressAndTheHostsPort) {
    auto unit = rowOf("r", true);
    unit.address = "127.0.0.2:7765";
    gui_->enabledControllerIds = {"r"};
    show(LinkState::Running, {unit}, {{"r", LinkShape{}}});
    gui_->controllerTypes = {{"test.other", "Alpha", "Other Alpha", "", false},
                             {"test.alpha", "Alpha", "Alpha Lasers", "", true}};
    auto& link = gui_->snapshot.links[0];
    link.hostAddress = "";
    link.port = 45426;
    link.transport = "tcp";
    link.address = "UDP source address, port 45426";
    draw();
    const RowGeometry g = row("r");

    imgui_.mouseTo(ImVec2(g.rightMax.x - 40, g.cy));
    draw();
    std::string shown = draw();
    EXPECT_NE(shown.find("Address: 127.0.0.2:7765"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Type: Alpha Lasers"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("45426"), std::string::npos) << "the host's port on the unit's tooltip\n" << shown;

    // The family's name: the row's own registration's, else its family's first, else the family key.
    const std::pair<std::pair<const char*, const char*>, const char*> families[] = {
        {{"test.alpha", "Alpha"}, "Alpha Lasers"}, {{"plugin.gone", "Alpha"}, "Other Alpha"}, {{"x", "Beta"}, "Beta"}};
    for (const auto& [row, name] : families) {
        unit.typeId = row.first;
        unit.controllerType = row.second;
        EXPECT_EQ(familyName(*gui_, unit), name) << row.first;
    }

    imgui_.mouseTo(ImVec2(g.leftMax.x - 40, g.cy));
    draw();
    shown = draw();
    EXPECT_NE(shown.find("Address: 127.0.0.1:45426 (TCP)"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("UDP source address"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("127.0.0.2"), std::string::npos) << "the unit's address on the host's tooltip\n" << shown;
}

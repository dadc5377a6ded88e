// When the frame loop holds AVB Setup's changes back: while a task runs, a
// rescan is pending or an AVB controller is linked.

#include <gtest/gtest.h>

#include "apps/gui/gui_state.hpp"
#include "gui_fixture.hpp"

using orvane::gui::avbSetupBusy;
using orvane::gui::test::GuiFrames;

// Sets up one cause at a time and compares avbSetupBusy with the expected answer: a scan, a start,
// a stop, a pending rescan or a linked "AVB" controller makes it busy, while a linked "Alpha"
// controller does not. Each row overwrites all four flags and clears the links, so nothing carries
// over from the row before.
TEST_F(GuiFrames, AvbSetupIsBusyDuringTasksARescanAndAnAvbLink) {
    struct Case {
        const char* name;
        bool scan, start, stop, rescan;
        const char* linkedType;  // nullptr: nothing linked
        bool busy;
    };
    const Case cases[] = {
        {"idle", false, false, false, false, nullptr, false},
        {"scanning", true, false, false, false, nullptr, true},
        {"starting", false, true, false, false, nullptr, true},
        {"stopping", false, false, true, false, nullptr, true},
        {"rescan pending", false, false, false, true, nullptr, true},
        {"an AVB controller linked", false, false, false, false, "AVB", true},
        {"another family linked", false, false, false, false, "Alpha", false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; EXPECT_EQ lets the remaining rows run.
        SCOPED_TRACE(c.name);
        gui_->scanBusy = c.scan;
        gui_->startBusy = c.start;
        gui_->stopBusy = c.stop;
        gui_->rescanPending = c.rescan;
        gui_->snapshot.links.clear();
        if (c.linkedType != nullptr) {
            orvane_link::LinkStatus link;
            link.id = "unit";
            link.controllerType = c.linkedType;
            gui_->snapshot.links.push_back(link);
        }
        EXPECT_EQ(avbSetupBusy(*gui_), c.busy);
    }
    // Leaves all four flags idle; the last row's link stays in the snapshot.
    gui_->scanBusy = gui_->startBusy = gui_->stopBusy = gui_->rescanPending = false;
}

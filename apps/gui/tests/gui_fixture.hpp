/*
 * Builds the GUI stack over fakes and lets a test work it as a user would, by drawing frames and
 * clicking. The constructor removes the stored enabled ids and routes, then creates registry,
 * runtime and GuiState, one over the other. From there frame(), framesUntil() and click() run
 * drawGuiFrame, while row() and link() look up what was drawn and what the snapshot holds. The two
 * hosts are shared by the whole process; the rest is built anew for a test.
 */
#pragma once
// A GUI under test: headless ImGui frames over a GuiState whose runtime links
// a fake family of two controllers ("a1", "a2") to two fake hosts
// ("gui-first", the default, and "gui-second"), on an auto-advancing clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "apps/gui/gui_state.hpp"
#include "apps/gui/link_overview_window.hpp"
#include "headless_imgui.hpp"
#include "platform/clock.hpp"
#include "test_support/registry/fake_family.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/vc/fake_host.hpp"
#include "test_support/wait.hpp"

namespace orvane::gui::test {

using orvane::platform::ManualClock;
using orvane::platform::ScopedClockOverride;
using orvane::test::FakeControllerInfo;
using orvane::test::FakeHostJournal;

struct GuiHosts {
    std::shared_ptr<FakeHostJournal> first = std::make_shared<FakeHostJournal>();
    std::shared_ptr<FakeHostJournal> second = std::make_shared<FakeHostJournal>();
    GuiHosts() {
        first->behaviour.liveChanges = true;
        second->behaviour.liveChanges = true;
        orvane::test::registerFakeHost("gui-first", "First Host", first);
        orvane::test::registerFakeHost("gui-second", "Second Host", second);
    }
};

// The hosts are registered at the first call only, and later calls return the same pair. Their
// journals therefore carry over from one test to the next.
inline GuiHosts& guiHosts() {
    static GuiHosts h;
    return h;
}

// A missing file gives an empty string too, so an empty result does not prove that the file
// exists.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A discovered row of the fake family, as a snapshot of a test shows it.
inline orvane_link::DiscoveredController rowOf(const std::string& id, bool linkable) {
    orvane_link::DiscoveredController r;
    r.id = id;
    r.name = "Unit " + id;
    r.controllerType = "Alpha";
    r.typeId = "test.alpha";
    r.linkable = linkable;
    if (!linkable) r.reason = "in use by another program";
    return r;
}

class GuiFrames : public ::testing::Test {
protected:
    GuiFrames()
        : registry_({[] { return std::vector<std::string>{}; }, [](const std::string&) {},
                     [] { return orvane::core::ControllerDriverChoices{}; }}) {
        orvane::test::processUserFolders();
        guiHosts();
        std::filesystem::remove(enabledControllersFilePath());
        std::filesystem::remove(routesFilePath());
        orvane::test::FakeFamilyManager::Script script;
        script.discovered = {FakeControllerInfo("Alpha", "a1"), FakeControllerInfo("Alpha", "a2")};
        // The lambda shares the pointer, not the function in it, so a test can fill *startHold_
        // after construction and later starts still run it. An empty function is skipped.
        script.onStart = [hold = startHold_](const FakeControllerInfo&) {
            if (*hold) (*hold)();
        };
        registry_.registerControllerType(
            orvane::test::fakeRegistration("test.alpha", "Alpha", true, journal_, std::move(script)));
        runtime_ = std::make_unique<orvane_link::LinkRuntime>(registry_);
        gui_ = std::make_unique<GuiState>(*runtime_);
        gui_->window = imgui_.window();
        loadGuiChoices(*gui_);
        // Set after the load because the default host and disabled types files are not removed
        // above: what an earlier test stored there must not decide this one.
        gui_->options.virtualControllerId = "gui-first";
        gui_->options.disabledControllerTypes.clear();
        gui_->editedDisabledTypes.clear();
    }
    ~GuiFrames() override {
        // The link is stopped while both objects still exist. GuiState was built on *runtime_, so
        // it goes before the runtime.
        shutDownLink(*gui_);
        gui_.reset();
        runtime_.reset();
    }

    void frame() {
        imgui_.frame([&] { drawGuiFrame(*gui_); });
    }
    // Draws frames until `done` holds (bounded).
    template <typename Pred>
    bool framesUntil(Pred done) {
        return orvane::test::waitUntil([&] {
            frame();
            return done();
        });
    }
    const RowGeometry& row(const std::string& id) {
        for (const auto& [rid, g] : lastDrawnRows()) {
            if (rid == id) return g;
        }
        throw std::runtime_error("row not drawn: " + id);
    }
    void click(ImVec2 at) {
        imgui_.clickAt(at, [&] { drawGuiFrame(*gui_); });
    }
    // Null when the unit has no link. The pointer leads into gui_->snapshot, so look it up again
    // after drawing a frame instead of keeping it.
    const orvane_link::LinkStatus* link(const std::string& id) {
        for (const auto& l : gui_->snapshot.links) {
            if (l.id == id) return &l;
        }
        return nullptr;
    }

    // When set, every controller's start runs it first (a start under way).
    std::shared_ptr<std::function<void()>> startHold_ = std::make_shared<std::function<void()>>();
    // Declared before its override and before the runtime: members are destroyed in reverse order,
    // so the clock outlives its users.
    ManualClock clock_{1'000'000'000'000LL, true};
    ScopedClockOverride useClock_{clock_};
    HeadlessImGui imgui_;
    std::shared_ptr<orvane::test::CallJournal> journal_ = std::make_shared<orvane::test::CallJournal>();
    orvane::core::ControllerTypeRegistry registry_;
    std::unique_ptr<orvane_link::LinkRuntime> runtime_;
    std::unique_ptr<GuiState> gui_;
};

}  // namespace orvane::gui::test

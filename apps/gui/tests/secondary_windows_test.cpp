// The secondary windows as the operator meets them: each opens wholly inside
// the main window (title bar and close box in sight) at the program's size and
// at a smaller one; Link Logs wraps long lines and shows the last error in
// red; Settings' default host, driver and Enable All choices act, and a driver
// the plugin store refuses changes nothing.

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <fstream>

#include "apps/gui/item_rects.hpp"
#include "apps/gui/settings_window.hpp"
#include "core/registry/controller_drivers.hpp"
#include "gui_fixture.hpp"

// Display sizes read as such in test names and messages.
void PrintTo(const ImVec2& v, std::ostream* os) { *os << v.x << "x" << v.y; }

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;
using orvane::gui::test::slurp;

namespace {

const char* const kWindowTitles[] = {"\xef\x80\x93  Settings", "Link Logs", "\xef\x81\x95  Plugins", "AVB Setup"};

// Whether any vertex that `window`'s draw lists (its own and its children's)
// hold has colour `colour`.
bool windowDrewColour(const char* window, ImU32 colour) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int k = 0; data != nullptr && k < data->CmdListsCount; ++k) {
        const ImDrawList* list = data->CmdLists[k];
        if (list->_OwnerName == nullptr || std::string(list->_OwnerName).rfind(window, 0) != 0) continue;
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.col == colour) return true;
        }
    }
    return false;
}

class SecondaryWindows : public GuiFrames {
protected:
    void openAll() { gui_->settingsOpen = gui_->logsOpen = gui_->pluginsOpen = gui_->avbSetupOpen = true; }
    void frames(int n) {
        for (int k = 0; k < n; ++k) frame();
    }
};

}  // namespace

// Opened together, at the program's 800 × 900 and in a main window made
// smaller, every window lies inside the display: its close box can be clicked.
// A window open or closed while the main window changes size is fitted to the
// new size when it is next drawn, at its own size when there is room again.
struct FitCase {
    const char* label;
    ImVec2 first, then;
    bool closedMeanwhile;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.label; }

class WindowsFit : public SecondaryWindows, public ::testing::WithParamInterface<FitCase> {};

TEST_P(WindowsFit, EachLiesInsideTheMainWindowAfterItsSizeChanges) {
    const FitCase& c = GetParam();
    // Each window's own size when there is room.
    const std::pair<const char*, ImVec2> own[] = {{kWindowTitles[0], ImVec2(620, 500)},
                                                  {kWindowTitles[1], ImVec2(900, 420)},
                                                  {kWindowTitles[2], ImVec2(720, 520)},
                                                  {kWindowTitles[3], ImVec2(650, 480)}};
    ImGui::GetIO().DisplaySize = c.first;
    openAll();
    frames(3);
    if (c.closedMeanwhile) {
        gui_->settingsOpen = gui_->logsOpen = gui_->pluginsOpen = gui_->avbSetupOpen = false;
        frames(2);
    }
    ImGui::GetIO().DisplaySize = c.then;
    frames(2);
    openAll();
    frames(3);
    for (const auto& [title, size] : own) {
        SCOPED_TRACE(title);
        const ImGuiWindow* w = ImGui::FindWindowByName(title);
        ASSERT_NE(w, nullptr);
        EXPECT_GE(w->Pos.x, 0);
        EXPECT_GE(w->Pos.y, 0);
        EXPECT_LE(w->Pos.x + w->Size.x, c.then.x);
        EXPECT_LE(w->Pos.y + w->Size.y, c.then.y);
        EXPECT_GE(w->Size.x, 200) << "still wide enough to use";
        // 16 px kept free on each side.
        EXPECT_EQ(w->Size.x, std::min(size.x, c.then.x - 32));
        EXPECT_EQ(w->Size.y, std::min(size.y, c.then.y - 32));
    }
}

INSTANTIATE_TEST_SUITE_P(Displays, WindowsFit,
                         ::testing::Values(FitCase{"program_size", ImVec2(800, 900), ImVec2(800, 900), false},
                                           FitCase{"small", ImVec2(640, 400), ImVec2(640, 400), false},
                                           FitCase{"shrunk_while_open", ImVec2(800, 900), ImVec2(640, 400), false},
                                           FitCase{"shrunk_while_closed", ImVec2(800, 900), ImVec2(640, 400), true},
                                           FitCase{"grown_while_closed", ImVec2(640, 400), ImVec2(800, 900), true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

// Link Logs: "No logs yet." while empty; every line inside the window however
// long; the last error's line, and only that, in red.
TEST_F(SecondaryWindows, LinkLogsWrapsLongLinesAndMarksTheLastError) {
    gui_->logsOpen = true;
    const auto logsText = [&] {
        return imgui_.frameText([&] {
            clearItemRects();
            drawLinkLogsWindow(*gui_);
        });
    };
    EXPECT_NE(logsText().find("No logs yet."), std::string::npos);

    const ImU32 red = ImGui::ColorConvertFloat4ToU32(ImVec4(0.95f, 0.34f, 0.34f, 1.0f));
    const std::string longLine = "Link running. " + std::string(400, 'x') + " end";
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        std::string lastError;
        bool red;
    };
    const Case cases[] = {
        {"plain", {"Scanning...", longLine}, "", false},
        {"error_shown", {"Scanning...", "Start failed: port in use", longLine}, "Start failed: port in use", true},
        {"error_not_among_lines", {"Scanning...", longLine}, "Start failed: port in use", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        gui_->snapshot.logLines = c.lines;
        gui_->snapshot.lastError = c.lastError;
        for (int k = 0; k < 3; ++k) {
            imgui_.frame([&] {
                clearItemRects();
                drawLinkLogsWindow(*gui_);
            });
        }
        const ImGuiWindow* w = ImGui::FindWindowByName("Link Logs");
        ASSERT_NE(w, nullptr);
        const auto lines = itemRect("log-lines");
        ASSERT_TRUE(lines);
        EXPECT_LE(lines->max.x, w->Pos.x + w->Size.x) << "a line runs out of the window";
        EXPECT_GT(lines->max.y - lines->min.y, 3 * ImGui::GetTextLineHeight()) << "the long line wraps";
        EXPECT_EQ(windowDrewColour("Link Logs", red), c.red);
        EXPECT_NE(logsText().find("end"), std::string::npos);
    }
}

namespace {

// A family of two registrations in the process-wide registry, which the
// Settings window lists with a driver choice.
void registerDuoFamily() {
    static const bool once = [] {
        auto journal = std::make_shared<orvane::test::CallJournal>();
        orvane::core::registerControllerType(orvane::test::fakeRegistration("gui.test.duo.a", "Duo", true, journal));
        orvane::core::registerControllerType(orvane::test::fakeRegistration("gui.test.duo.b", "Duo", false, journal));
        return true;
    }();
    (void)once;
}

class SettingsChoices : public GuiFrames {
protected:
    void SetUp() override {
        registerDuoFamily();
        std::filesystem::remove(disabledTypesFilePath());
        std::filesystem::remove(defaultHostFilePath());
        std::filesystem::remove(stateFile());
        gui_->settingsOpen = true;
    }
    static std::filesystem::path stateFile() {
        return std::filesystem::path(orvane::core::primaryPluginDirectory()) / "state.json";
    }
    // Opens the combo noted as `combo` and clicks its entry `entry`; false
    // when the combo did not open.
    bool choose(const std::string& combo, const std::string& entry) {
        frame();
        const auto box = itemRect(combo);
        if (!box) return false;
        click(box->centre());
        frame();
        const auto item = itemRect(entry);
        if (!item) return false;
        click(item->centre());
        return true;
    }
};

}  // namespace

// The default host: chosen, stored and applied; not offered while a task runs.
TEST_F(SettingsChoices, DefaultHostIsStoredAndAppliedButNotWhileBusy) {
    gui_->scanBusy = true;
    gui_->scanFuture = {};
    EXPECT_FALSE(choose("default-host", "default-host:gui-second")) << "the list opened while a scan ran";
    EXPECT_EQ(gui_->options.virtualControllerId, "gui-first");
    gui_->scanBusy = false;

    gui_->applyPending = false;
    ASSERT_TRUE(choose("default-host", "default-host:gui-second"));
    EXPECT_EQ(gui_->options.virtualControllerId, "gui-second");
    EXPECT_EQ(loadDefaultHost(), "gui-second");
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning(); }));
}

// A driver the store accepts is taken and rescans; one it refuses (its state
// file is invalid) leaves the choice, the file and the link untouched.
TEST_F(SettingsChoices, DriverChoiceFollowsTheStoreAndItsRefusal) {
    std::filesystem::create_directories(stateFile().parent_path());
    std::ofstream(stateFile()) << "{ not json";
    ASSERT_TRUE(choose("driver:Duo", "driver:Duo:gui.test.duo.b"));
    EXPECT_EQ(gui_->options.controllerDrivers.count("Duo"), 0u);
    EXPECT_FALSE(gui_->anyTaskRunning());
    EXPECT_EQ(slurp(stateFile()), "{ not json");

    std::filesystem::remove(stateFile());
    ASSERT_TRUE(choose("driver:Duo", "driver:Duo:gui.test.duo.b"));
    EXPECT_EQ(gui_->options.controllerDrivers.at("Duo"), "gui.test.duo.b");
    EXPECT_EQ(orvane::core::currentControllerDrivers().at("Duo"), "gui.test.duo.b");
    EXPECT_TRUE(gui_->scanBusy);
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning(); }));
    std::filesystem::remove(stateFile());
}

// Enable All shows only while some family is off; it turns every family on,
// rewrites the file and scans.
TEST_F(SettingsChoices, EnableAllTurnsEveryFamilyOnAndScans) {
    frame();
    EXPECT_FALSE(itemRect("enable-all"));
    gui_->editedDisabledTypes = {"Duo", "IDN"};
    frame();
    const auto button = itemRect("enable-all");
    ASSERT_TRUE(button);
    click(button->centre());
    EXPECT_TRUE(gui_->editedDisabledTypes.empty());
    EXPECT_TRUE(gui_->options.disabledControllerTypes.empty());
    EXPECT_EQ(slurp(disabledTypesFilePath()), "");
    EXPECT_TRUE(gui_->scanBusy || gui_->snapshot.hasScanResults);
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning(); }));
    EXPECT_FALSE(itemRect("enable-all"));
}

// orvane-link as a whole program under Xvfb, in a private network namespace,
// with a plugin that makes one of the mistakes plugin authors make:
//
// - connect_controller never returns, its unit linked by a click: SIGTERM or
//   the window's close ends the program with exit 0 within 3 s;
// - get_setting_count (read at load) never returns: the window is drawn
//   within 2 s of the start all the same, and SIGTERM ends it within 3 s;
// - destroy_backend never returns, nothing linked: SIGTERM or the window's
//   close ends it within 3 s, and a second SIGTERM ends it at once;
// - a plugin setter never returns once applied from the Plugins window:
//   SIGTERM ends the program within 3 s;
// - connect_controller crashes, its unit linked once (that run dies of it):
//   the next two starts draw the window and the plugin's note, do not link
//   the unit on their own, and end with exit 0 on SIGTERM; the enabled
//   choices stay as they were;
// - send_points calls exit(3), its unit linked once and points sent (that run
//   ends with 3): the next two starts show the plugin held, naming the call
//   and that it called exit, and end with exit 0 on SIGTERM;
// - a thread the plugin starts in connect_controller crashes (that run dies
//   of SIGSEGV): the next two starts show the plugin held, named first as
//   the one that ended the program "on a thread it started", leave its unit
//   out and end with exit 0 on SIGTERM;
// - a thread the plugin starts in create_backend calls exit(3) 2 s later,
//   outside any host call (that run ends with 3): the next two starts show
//   the plugin held, naming the thread and that it called exit, and end with
//   exit 0 on SIGTERM.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;
using orvane::test::programBound;

namespace {

using Plugin = orvane::test::MisbehavingPlugin;
using namespace orvane::test;  // the plugins' identities

// The plugin's one unit.
const std::string kUnit = "bad-1";

std::int64_t msSince(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then).count();
}

// A start afresh that tells the plugin where to mark that its slow call was reached.
bool startAfresh(GuiProgram& program, const VirtualDisplay& display, const std::filesystem::path& mark,
                 const std::string& openWindows = {}, std::map<std::string, std::string> env = {}) {
    env["ORVANE_TEST_STUCK_MARK"] = mark.string();
    return program.startAfresh(display.name(), openWindows, std::move(env));
}

void clickPowerButton(GuiProgram& program, const VirtualDisplay& display, const std::string& id) {
    ASSERT_TRUE(program.process().waitForOutput("row " + id + " power ", 30s)) << program.transcript();
    std::smatch m;
    const std::string out = program.process().stdoutText();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("row " + id + " power (\\d+) (\\d+)"))) << out;
    std::string toolOut;
    ASSERT_EQ(runTool({"xdotool", "search", "--sync", "--name", "^Orvane Link$", "mousemove", "--window", "%1",
                       m[1].str(), m[2].str(), "click", "1"},
                      display.name(), &toolOut),
              0)
        << toolOut;
}

enum class Ending { Terminate, CloseWindow };

// Ends the program as `ending` says; it must have exited 0 within 3 s.
void endWithinThreeSeconds(GuiProgram& program, const VirtualDisplay& display, Ending ending, const char* what) {
    const auto asked = std::chrono::steady_clock::now();
    if (ending == Ending::Terminate) {
        ASSERT_TRUE(program.process().signal(SIGTERM));
    } else {
        ASSERT_TRUE(requestClose(display.name()));
    }
    const auto status = program.waitForOrderlyEnd(3s);
    ASSERT_TRUE(status) << "still running 3 s after " << (ending == Ending::Terminate ? "SIGTERM" : "the close") << "\n"
                        << program.transcript() << program.linkLog();
    EXPECT_EQ(*status, 0) << program.transcript() << program.linkLog();
    std::cout << "[ stopped ] " << what << ": exit " << *status << " after " << msSince(asked) << " ms\n";
}

// The main window was drawn within `bound` of the start (the program
// reports its first frame), and a screenshot, once the Plugins window opened
// at start has settled, shows more than a black window.
void expectWindowDrawn(GuiProgram& program, const VirtualDisplay& display, std::chrono::steady_clock::time_point start,
                       const char* name, std::chrono::milliseconds bound) {
    ASSERT_TRUE(program.process().waitForOutput("first frame\n", bound - 1ms * msSince(start)))
        << "no window drawn " << bound.count() << " ms after the start\n"
        << program.transcript();
    std::cout << "[ drawn ] " << name << ": first frame " << msSince(start) << " ms after the start\n";
    ASSERT_TRUE(program.process().waitForOutput("windows shown 800 900\n", 30s)) << program.transcript();
    const Picture pic = screenshot(display.name(), name);
    ASSERT_EQ(pic.width, 800);
    EXPECT_GE(pic.brightPixels(0, 0, 800, 900, 120), 2000) << "the window is black";
}

// The note the Plugins window shows for the held plugin.
void readHeldNote(GuiProgram& program, std::string& note) {
    ASSERT_TRUE(program.process().waitForOutput("plugins held ", 20s)) << program.transcript();
    std::smatch found;
    const std::string out = program.process().stdoutText();
    ASSERT_TRUE(std::regex_search(out, found, std::regex("plugins held ([^\n]*)\n"))) << out;
    note = found[1].str();
}

// A start after the plugin ended the program: the window is drawn (shot as
// `shot`), the Plugins window's note names `call`, the unit is listed
// switched on and not linked on its own, and SIGTERM ends it with 0 in 3 s.
void expectHeldAtTheNextStart(GuiProgram& program, const VirtualDisplay& display, const std::filesystem::path& mark,
                              const char* shot, const std::string& call, const char* what) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(startAfresh(program, display, mark, "plugins"));
    ASSERT_NO_FATAL_FAILURE(expectWindowDrawn(program, display, started, shot, 30s));
    std::string note;
    ASSERT_NO_FATAL_FAILURE(readHeldNote(program, note));
    EXPECT_NE(note.find(call), std::string::npos) << note;
    ASSERT_TRUE(program.process().waitForOutput("row " + kUnit + " state Enabled\n", 20s)) << program.transcript();
    EXPECT_EQ(program.process().stdoutText().find("row " + kUnit + " state Starting"), std::string::npos)
        << program.transcript();
    ASSERT_TRUE(program.process().running()) << program.transcript();
    endWithinThreeSeconds(program, display, Ending::Terminate, what);
}

void hungConnectLinkedByAClick(Ending ending) {
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kHangConnect));
    const auto mark = scratch.path() / "stuck";
    ASSERT_TRUE(startAfresh(program, display, mark));
    ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, kUnit));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(mark); }, 20s))
        << "connect_controller was never reached\n"
        << program.linkLog();
    endWithinThreeSeconds(program, display, ending, "connect_controller never returns");
}

void hungDestroyBackendNothingLinked(Ending ending) {
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kHangDestroyBackend));
    ASSERT_TRUE(startAfresh(program, display, scratch.path() / "stuck"));
    // The scan's row: the backend was made and asked.
    ASSERT_TRUE(program.process().waitForOutput("row " + kUnit + " power ", 30s)) << program.transcript();
    endWithinThreeSeconds(program, display, ending, "destroy_backend never returns");
}

}  // namespace

TEST(GuiMisbehavingPlugin, SigtermEndsItWithinThreeSecondsWhileAClickedUnitsConnectNeverReturns) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    hungConnectLinkedByAClick(Ending::Terminate);
}

TEST(GuiMisbehavingPlugin, ClosingTheWindowEndsItWithinThreeSecondsWhileAClickedUnitsConnectNeverReturns) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    hungConnectLinkedByAClick(Ending::CloseWindow);
}

TEST(GuiMisbehavingPlugin, TheWindowIsDrawnWithinTwoSecondsWhileAPluginsLoadNeverReturnsAndSigtermEndsIt) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kHangSettingCount));
    const auto mark = scratch.path() / "stuck";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(startAfresh(program, display, mark, "plugins"));
    ASSERT_NO_FATAL_FAILURE(expectWindowDrawn(program, display, started, "load-never-returns", programBound(2s)));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(mark); }, 20s))
        << "get_setting_count was never reached\n"
        << program.linkLog();
    endWithinThreeSeconds(program, display, Ending::Terminate, "get_setting_count never returns");
}

TEST(GuiMisbehavingPlugin, SigtermEndsItWithinThreeSecondsWhileDestroyBackendNeverReturns) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    hungDestroyBackendNothingLinked(Ending::Terminate);
}

TEST(GuiMisbehavingPlugin, ClosingTheWindowEndsItWithinThreeSecondsWhileDestroyBackendNeverReturns) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    hungDestroyBackendNothingLinked(Ending::CloseWindow);
}

// The stop with a teardown that never returns takes its whole bound; a
// second SIGTERM does not wait for it.
TEST(GuiMisbehavingPlugin, ASecondSigtermDuringTheStopEndsItAtOnce) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kHangDestroyBackend));
    const auto mark = scratch.path() / "stuck";
    ASSERT_TRUE(startAfresh(program, display, mark));
    ASSERT_TRUE(program.process().waitForOutput("row " + kUnit + " power ", 30s)) << program.transcript();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.process().signal(SIGTERM));
    // The stop has reached the teardown that never returns.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(mark) || !program.process().running(); },
                                        programBound(3s)))
        << program.transcript();
    ASSERT_TRUE(program.process().running()) << "the stop did not wait for the teardown; nothing to test";
    const auto again = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.process().signal(SIGTERM));
    const auto status = program.process().waitExit(programBound(500ms));
    if (!status) program.process().kill();
    ASSERT_TRUE(status) << "still running 500 ms after the second SIGTERM (" << msSince(asked)
                        << " ms after the first)\n"
                        << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
    std::cout << "[ stopped ] second SIGTERM: exit " << *status << " after " << msSince(again) << " ms\n";
}

// The first run links the unit and dies of the plugin's crash; each of the
// next two draws the window with the plugin's note in the Plugins window,
// shows the unit switched on but not linking, and ends with 0 on SIGTERM.
TEST(GuiMisbehavingPlugin, AfterACrashInConnectTheNextTwoStartsShowTheNoteAndEndWithZero) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kCrashConnect));
    const auto mark = scratch.path() / "stuck";
    ASSERT_TRUE(startAfresh(program, display, mark));
    ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, kUnit));
    const auto crashed = program.process().waitExit(30s);
    ASSERT_TRUE(crashed) << "the plugin's connect did not crash the program\n" << program.transcript();
    EXPECT_NE(*crashed, 0) << program.transcript();
    ASSERT_EQ(program.enabledFile(), kUnit + "\n");

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the crash");
        ASSERT_NO_FATAL_FAILURE(
            expectHeldAtTheNextStart(program, display, mark, run == 1 ? "held-after-crash-1" : "held-after-crash-2",
                                     "connect_controller", "held after a crash in connect_controller"));
        EXPECT_EQ(program.enabledFile(), kUnit + "\n") << "the enabled choices were changed";
    }
}

// The Plugins window applies a plugin setting whose setter never returns;
// SIGTERM during that apply ends the program within 3 s.
TEST(GuiMisbehavingPlugin, SigtermEndsItWithinThreeSecondsWhileAPluginSettersApplyNeverReturns) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    const Plugin& plugin = kHangSetPluginSetting;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), plugin));
    const auto mark = scratch.path() / "stuck";
    const std::string apply = std::string("settings-apply:") + plugin.id + ":";
    ASSERT_TRUE(startAfresh(program, display, mark, "plugins",
                            {{"ORVANE_GUI_TEST_ITEMS", "plugin-row:,setting:mode," + apply}}));
    // Loaded, its backend started by the scan (the setter's first call).
    ASSERT_TRUE(program.process().waitForOutput(std::string("plugin ") + plugin.id + " state Loaded\n", 30s))
        << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("row " + kUnit + " power ", 30s)) << program.transcript();
    const auto row = reportedItem(program, "plugin-row:");
    ASSERT_TRUE(row) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(
        xdotool(display, {"mousemove", "--window", "%1", std::to_string(((*row)[0] + (*row)[2]) / 2),
                          std::to_string(((*row)[1] + (*row)[3]) / 2), "click", "1"}));
    // The row opens to its settings: a new value in the field, then Apply.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return reportedItem(program, "setting:mode").has_value(); }, 20s))
        << program.transcript();
    // Scrolled into the Plugins window's view (it ends at 580 in the 800 x 900 window).
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            const auto at = *reportedItem(program, apply);
            if (at[3] <= 572) return true;
            xdotool(display, {"mousemove", "--window", "%1", "400", "400", "click", "--repeat", "3", "5"});
            return false;
        },
        20s))
        << program.transcript();
    const auto field = *reportedItem(program, "setting:mode");
    ASSERT_NO_FATAL_FAILURE(xdotool(display, {"mousemove", "--window", "%1", std::to_string(field[0] + 20),
                                              std::to_string((field[1] + field[3]) / 2), "click", "1"}));
    ASSERT_NO_FATAL_FAILURE(xdotool(display, {"windowfocus", "--sync", "%1", "key", "ctrl+a", "7", "Return"}));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return reportedItem(program, apply).has_value(); }, 20s))
        << program.transcript();
    // Until the draft shows, Apply stays disabled: click until the setter is reached.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            const auto button = *reportedItem(program, apply);
            xdotool(display, {"mousemove", "--window", "%1", std::to_string((button[0] + button[2]) / 2),
                              std::to_string((button[1] + button[3]) / 2), "click", "1"});
            return std::filesystem::exists(mark);
        },
        20s))
        << "the setter was never reached\n"
        << program.transcript() << program.linkLog();
    endWithinThreeSeconds(program, display, Ending::Terminate, "a plugin setter never returns");
}

// The first run links the unit and points reach it until the plugin calls
// exit(3) inside send_points; each of the next two draws the window with the
// plugin held (the note names the call and that it called exit), does not
// link the unit on its own, and ends with 0 on SIGTERM.
TEST(GuiMisbehavingPlugin, AfterExitInSendPointsTheNextTwoStartsShowTheHoldAndEndWithZero) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kExitSend));
    const auto mark = scratch.path() / "reached";
    ASSERT_TRUE(startAfresh(program, display, mark));
    ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, kUnit));
    const auto pattern = orvane::test::squarePattern();
    orvane::test::PatternStream stream;
    stream.duration = 300ms;
    orvane::test::waitUntil(
        [&] {
            std::string error;
            (void)orvane::test::sendPatternOverIdn(7255, 1, pattern, stream, error);
            return !program.process().running();
        },
        programBound(30s));
    const auto ended = program.process().waitExit(0ms);
    ASSERT_TRUE(ended) << "the plugin's send_points did not end the program\n" << program.transcript();
    EXPECT_EQ(*ended, 3) << program.transcript();
    ASSERT_EQ(program.enabledFile(), kUnit + "\n");

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the exit");
        ASSERT_NO_FATAL_FAILURE(
            expectHeldAtTheNextStart(program, display, mark, run == 1 ? "held-after-exit-1" : "held-after-exit-2",
                                     "send_points (it called exit)", "held after exit in send_points"));
    }
}

// The first start ends by a thread the plugin started itself, in no host
// call (after a click links its unit when `link`), with `end` (128 + a
// signal, or an exit code). Each of the next two draws the window with the
// plugin held, its note naming the plugin first and `where`, leaves its unit
// out, and ends with 0 on SIGTERM.
void heldAfterAnEndOnAThreadOfItsOwn(const Plugin& plugin, bool link, int end, const std::string& where,
                                     const std::string& shot) {
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), plugin));
    const auto mark = scratch.path() / "reached";
    ASSERT_TRUE(startAfresh(program, display, mark, {}, orvane::test::crashByTheSignal()));
    if (link) {
        ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, kUnit));
    }
    const auto ended = program.process().waitExit(programBound(30s));
    ASSERT_TRUE(ended) << "the plugin's thread did not end the program\n" << program.transcript();
    EXPECT_EQ(*ended, end) << program.transcript();

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the end");
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(startAfresh(program, display, mark, "plugins"));
        ASSERT_NO_FATAL_FAILURE(
            expectWindowDrawn(program, display, started, (shot + "-" + std::to_string(run)).c_str(), 30s));
        std::string note;
        ASSERT_NO_FATAL_FAILURE(readHeldNote(program, note));
        EXPECT_EQ(note.rfind("Held: " + std::string(plugin.id) + " ended the program " + where + ". ", 0), 0u) << note;
        const std::string out = program.process().stdoutText();
        EXPECT_EQ(out.find("row " + kUnit + " "), std::string::npos) << out;
        ASSERT_TRUE(program.process().running()) << program.transcript();
        endWithinThreeSeconds(program, display, Ending::Terminate, shot.c_str());
    }
}

// The first run links the unit; a thread the plugin started there crashes the program.
TEST(GuiMisbehavingPlugin, AfterACrashOnAThreadOfThePluginsOwnTheNextTwoStartsShowTheHoldAndEndWithZero) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    heldAfterAnEndOnAThreadOfItsOwn(kThreadCrash, true, 128 + SIGSEGV, "on a thread it started (it crashed)",
                                    "held-after-own-thread");
}

// The first run's scan starts the plugin's backend; 2 s later a thread the
// plugin started there calls exit(3).
TEST(GuiMisbehavingPlugin, AfterExitOnAThreadOfThePluginsOwnTheNextTwoStartsShowTheHoldAndEndWithZero) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    heldAfterAnEndOnAThreadOfItsOwn(kThreadExit, false, 3, "on a thread it started (it called exit)",
                                    "held-after-own-exit");
}

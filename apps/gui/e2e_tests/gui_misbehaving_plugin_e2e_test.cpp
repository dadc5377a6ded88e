// orvane-link as a whole program under Xvfb, in a private network namespace,
// with a plugin that makes one of the mistakes plugin authors make:
//
// - connect_controller never returns, its unit linked by a click: SIGTERM or
//   the window's close ends the program with exit 0 within 3 s;
// - get_setting_count (read at load) never returns: the window is drawn
//   within 2 s of the start all the same, and SIGTERM ends it within 3 s;
// - destroy_backend never returns, nothing linked: SIGTERM or the window's
//   close ends it within 3 s, and a second SIGTERM ends it at once;
// - connect_controller crashes, its unit linked once (that run dies of it):
//   the next two starts draw the window and the plugin's note, do not link
//   the unit on their own, and end with exit 0 on SIGTERM; the enabled
//   choices stay as they were.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;
using orvane::test::programBound;

namespace {

struct Plugin {
    const char* library;
    const char* id;
    const char* displayName;
    const char* controllerType;
};

const Plugin kHangConnect{ORVANE_TEST_HANG_CONNECT_PLUGIN, "com.example.hangconnect", "Hang Connect Plugin",
                          "HangConnect"};
const Plugin kHangSettingCount{ORVANE_TEST_HANG_SETTING_COUNT_PLUGIN, "com.example.hangsettingcount",
                               "Hang Setting Count Plugin", "HangSettingCount"};
const Plugin kHangDestroyBackend{ORVANE_TEST_HANG_DESTROY_BACKEND_PLUGIN, "com.example.hangdestroybackend",
                                 "Hang Destroy Backend Plugin", "HangDestroyBackend"};
const Plugin kCrashConnect{ORVANE_TEST_CRASH_CONNECT_PLUGIN, "com.example.crashconnect", "Crash Connect Plugin",
                           "CrashConnect"};

// The plugin's one unit.
const std::string kUnit = "bad-1";

std::int64_t msSince(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then).count();
}

void install(GuiProgram& program, const std::filesystem::path& scratch, const Plugin& plugin) {
    orvane::test::TestPackageOptions options;
    options.id = plugin.id;
    options.name = plugin.displayName;
    options.controllerType = plugin.controllerType;
    options.libraryBytes = orvane::test::readWholeFile(plugin.library);
    const auto package = orvane::test::writeTestPackage(scratch / (std::string(plugin.id) + ".orvaneplugin"), options);
    std::filesystem::create_directories(program.pluginFolder());
    const auto installed = orvane::plugin::installPluginPackageAt(program.pluginFolder().string(), package);
    ASSERT_TRUE(installed.ok) << installed.message;
}

// A start whose stdout and stderr hold only this run's text.
bool startAfresh(GuiProgram& program, const VirtualDisplay& display, const std::filesystem::path& mark,
                 const std::string& openWindows = {}) {
    std::filesystem::remove(program.root() / "stdout.txt");
    std::filesystem::remove(program.root() / "stderr.txt");
    return program.start(display.name(), openWindows, {{"ORVANE_TEST_STUCK_MARK", mark.string()}});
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
    const auto status = program.process().waitExit(programBound(3s));
    if (!status) program.process().kill();
    ASSERT_TRUE(status) << "still running 3 s after " << (ending == Ending::Terminate ? "SIGTERM" : "the close") << "\n"
                        << program.transcript() << program.linkLog();
    EXPECT_EQ(*status, 0) << program.transcript() << program.linkLog();
    std::cout << "[ stopped ] " << what << ": exit " << *status << " after " << msSince(asked) << " ms\n";
}

// The main window was drawn: the Plugins window, opened at start, reports
// its frames, and a screenshot shows more than a black window.
void expectWindowDrawn(GuiProgram& program, const VirtualDisplay& display, std::chrono::steady_clock::time_point start,
                       const char* name) {
    ASSERT_TRUE(program.process().waitForOutput("windows shown 800 900\n", programBound(2s) - 1ms * msSince(start)))
        << "no window drawn 2 s after the start\n"
        << program.transcript();
    std::cout << "[ drawn ] " << name << ": window drawn " << msSince(start) << " ms after the start\n";
    const Picture pic = screenshot(display.name(), name);
    ASSERT_EQ(pic.width, 800);
    EXPECT_GE(pic.brightPixels(0, 0, 800, 900, 120), 2000) << "the window is black";
}

void hungConnectLinkedByAClick(Ending ending) {
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(install(program, scratch.path(), kHangConnect));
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
    ASSERT_NO_FATAL_FAILURE(install(program, scratch.path(), kHangDestroyBackend));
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
    ASSERT_NO_FATAL_FAILURE(install(program, scratch.path(), kHangSettingCount));
    const auto mark = scratch.path() / "stuck";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(startAfresh(program, display, mark, "plugins"));
    ASSERT_NO_FATAL_FAILURE(expectWindowDrawn(program, display, started, "load-never-returns"));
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
    ASSERT_NO_FATAL_FAILURE(install(program, scratch.path(), kHangDestroyBackend));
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
    ASSERT_NO_FATAL_FAILURE(install(program, scratch.path(), kCrashConnect));
    const auto mark = scratch.path() / "stuck";
    ASSERT_TRUE(startAfresh(program, display, mark));
    ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, kUnit));
    const auto crashed = program.process().waitExit(30s);
    ASSERT_TRUE(crashed) << "the plugin's connect did not crash the program\n" << program.transcript();
    EXPECT_NE(*crashed, 0) << program.transcript();
    ASSERT_EQ(program.enabledFile(), kUnit + "\n");

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the crash");
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(startAfresh(program, display, mark, "plugins"));
        ASSERT_NO_FATAL_FAILURE(
            expectWindowDrawn(program, display, started, run == 1 ? "held-after-crash-1" : "held-after-crash-2"));
        // The note names the call, in the Plugins window.
        ASSERT_TRUE(program.process().waitForOutput("plugins held ", 20s)) << program.transcript();
        std::smatch note;
        const std::string out = program.process().stdoutText();
        ASSERT_TRUE(std::regex_search(out, note, std::regex("plugins held ([^\n]*)\n"))) << out;
        EXPECT_NE(note[1].str().find("connect_controller"), std::string::npos) << note[1].str();
        // The unit is listed, switched on, and not linked on its own.
        ASSERT_TRUE(program.process().waitForOutput("row " + kUnit + " state Enabled\n", 20s)) << program.transcript();
        EXPECT_EQ(program.process().stdoutText().find("row " + kUnit + " state Starting"), std::string::npos)
            << program.transcript();
        ASSERT_TRUE(program.process().running()) << program.transcript();
        endWithinThreeSeconds(program, display, Ending::Terminate, "held after a crash in connect_controller");
        EXPECT_EQ(program.enabledFile(), kUnit + "\n") << "the enabled choices were changed";
    }
}

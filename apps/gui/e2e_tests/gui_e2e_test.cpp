// orvane-link as a whole program, in a real window under Xvfb, inside a
// private network namespace with an emulated Ether Dream: the first scan shows
// the unit's row, a real click on its power button links it, points sent over
// IDN reach the unit; SIGTERM and closing the window both stop the link and
// exit 0. A screenshot of the window is kept in the build folder. A plugin
// whose library failed to load is installed again through the Plugins window
// and its file dialog, and the window asks for a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;

namespace {

using namespace orvane::gui::e2e;

enum class Ending { Terminate, CloseWindow };

// Waits for the first scan's row of a controller and clicks its power button.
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

void linkByClickAndEnd(Ending ending) {
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    GuiProgram program;
    ASSERT_TRUE(program.start(display.name()));

    // The first scan shows the unit's row; its power button is reported.
    ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, "001122AABBCC"));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); }, 20s)) << program.transcript();
    EXPECT_EQ(program.enabledFile(), "001122AABBCC\n");
    // The unit connects before the IDN host serves: points sent earlier are lost.
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return program.linkLog().find("Link running.") != std::string::npos; }, 20s))
        << program.linkLog() << program.transcript();

    const auto pattern = orvane::test::squarePattern();
    orvane::test::PatternStream stream;
    // Two seconds of pattern for 20,000 lit points: a loaded machine may lose
    // some to trimming while the sender catches up, which this test is not about.
    stream.duration = 2000ms;
    std::string error;
    ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, pattern, stream, error)) << error;
    const auto lit = [&] {
        std::size_t n = 0;
        for (const auto& p : unit.points()) n += (p.r != 0 || p.g != 0 || p.b != 0) ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(orvane::test::waitUntil([&] { return lit() >= 20000; }, 10s)) << "lit points: " << lit();
    const auto report = orvane::test::analysePattern(unit.points(), pattern);
    EXPECT_GE(report.matching * 100, report.lit * 99) << "lit points off the pattern";

    // The wire moves while points arrive and stops within about a second of the sender.
    EXPECT_TRUE(program.process().waitForOutput("row 001122AABBCC traffic 1", 10s)) << program.transcript();
    EXPECT_TRUE(program.process().waitForOutput("row 001122AABBCC traffic 0", 10s))
        << "the wire still moves after the sender stopped\n"
        << program.transcript();

    // The controller card writes the unit's name where the program says it does.
    const Picture overview = screenshot(display.name(), "overview");
    ASSERT_EQ(overview.width, 800);
    const auto names = reportedRects(program.process().stdoutText(), "row");
    ASSERT_EQ(names.size(), 1u) << program.process().stdoutText();
    const auto& r = names[0].second;
    EXPECT_GE(overview.brightPixels(r[0], r[1], r[2], r[3], 170), 30) << "no name drawn on the unit's card";
    EXPECT_EQ(overview.brightPixels(r[0], r[3] + 8, r[2], r[3] + 20, 170), 0) << "text below the last card";

    if (ending == Ending::Terminate) {
        ASSERT_TRUE(program.process().signal(SIGTERM));
    } else {
        ASSERT_TRUE(requestClose(display.name()));
    }
    const auto status = program.waitForOrderlyEnd(20s);
    ASSERT_TRUE(status) << "still running\n" << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
    EXPECT_TRUE(orvane::test::waitUntil([&] { return !unit.connected(); })) << "the unit was never let go";
}

}  // namespace

TEST(GuiProgram, ClickLinksTheUnitAndSigtermStopsIt) {
    RUN_IN_PRIVATE_NETWORK();
    linkByClickAndEnd(Ending::Terminate);
}

TEST(GuiProgram, ClickLinksTheUnitAndClosingTheWindowStopsIt) {
    RUN_IN_PRIVATE_NETWORK();
    linkByClickAndEnd(Ending::CloseWindow);
}

// A closed terminal (SIGHUP) ends the program as SIGTERM does: the link
// stopped in order, exit 0 within 3 s, the unit let go.
TEST(GuiProgram, AHangupStopsTheLinkAndEndsTheProgramInOrder) {
    RUN_IN_PRIVATE_NETWORK();
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    GuiProgram program;
    ASSERT_TRUE(program.start(display.name()));
    ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, "001122AABBCC"));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); }, 20s)) << program.transcript();
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return program.linkLog().find("Link running.") != std::string::npos; }, 20s))
        << program.linkLog() << program.transcript();

    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGHUP, 3s));
    EXPECT_NE(program.linkLog().find(" INFO  Link stopped.\r\n"), std::string::npos) << program.linkLog();
    EXPECT_TRUE(orvane::test::waitUntil([&] { return !unit.connected(); })) << "the unit was never let go";
}

namespace {

// A plugin whose send_points stops returning after 20 calls, its controller
// linked until the call is stuck. Then the program is ended, or the
// controller unlinked while an emulated unit stays linked (a link update)
// and then the program: 3 s after the user's action it has exited 0, and the
// log names the call once.
enum class StuckEnding { Terminate, CloseWindow, Unlink };

void endWithAStuckPluginSend(StuckEnding ending) {
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    std::optional<orvane::test::EtherDreamEmulator> unit;
    if (ending == StuckEnding::Unlink) unit.emplace(orvane::test::etherDreamOnDefaultPorts());
    GuiProgram program;
    orvane::test::TempDir scratch;
    const orvane::test::TestPackageOptions stuck{"com.example.stucksend", "1.0.0", "Stuck Send Plugin", "StuckSend",
                                                 orvane::test::readWholeFile(ORVANE_TEST_STUCK_SEND_PLUGIN)};
    const std::string package = orvane::test::writeTestPackage(scratch.path() / "stuck.orvaneplugin", stuck);
    std::filesystem::create_directories(program.pluginFolder());
    const auto installed = orvane::plugin::installPluginPackageAt(program.pluginFolder().string(), package);
    ASSERT_TRUE(installed.ok) << installed.message;
    const auto mark = scratch.path() / "stuck";
    ASSERT_TRUE(program.start(display.name(), {}, {{"ORVANE_TEST_STUCK_MARK", mark.string()}}));
    const auto logged = [&](const std::string& line) {
        const std::string log = program.linkLog();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };

    if (unit) {
        ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, "001122AABBCC"));
        ASSERT_TRUE(orvane::test::waitUntil([&] { return logged("Link running.") == 1; }, 20s))
            << program.linkLog() << program.transcript();
    }
    ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, "stuck-1"));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(mark); }, 20s))
        << "the plugin call never got stuck\n"
        << program.linkLog();

    const auto started = std::chrono::steady_clock::now();
    const auto tookMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    };
    if (ending == StuckEnding::Unlink) {
        const std::size_t updates = logged("Link selection updated.");
        ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display, "stuck-1"));
        ASSERT_TRUE(orvane::test::waitUntil([&] { return logged("Link selection updated.") > updates; },
                                            orvane::test::programBound(3s)))
            << "the update waited on the plugin call\n"
            << program.linkLog();
        std::cout << "[ updated ] stuck send_points unlinked after " << tookMs() << " ms\n";
        EXPECT_TRUE(unit->connected()) << "the unit was let go";
        ASSERT_TRUE(program.process().signal(SIGTERM));
    } else if (ending == StuckEnding::Terminate) {
        ASSERT_TRUE(program.process().signal(SIGTERM));
    } else {
        ASSERT_TRUE(requestClose(display.name()));
    }
    // The update ends, and the program with it, within 3 s of the user's action.
    const auto bound = orvane::test::programBound(3s);
    const auto left = std::max(
        0ms, bound - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    const auto status = program.waitForOrderlyEndWithin(left);
    ASSERT_TRUE(status) << "still running " << bound.count() << " ms later\n"
                        << program.transcript() << program.linkLog();
    EXPECT_EQ(*status, 0) << program.transcript();
    std::cout << "[ stopped ] stuck send_points: exit " << *status << " after " << tookMs() << " ms\n";
    EXPECT_EQ(logged("Plugin com.example.stucksend: send_points did not return (controller stuck-1); left running "
                     "until the program ends"),
              1u)
        << program.linkLog();
    EXPECT_EQ(logged("[shutdown]"), 0u) << program.linkLog();
}

}  // namespace

TEST(GuiProgram, SigtermEndsItWithinThreeSecondsWhileAPluginSendNeverReturns) {
    RUN_IN_PRIVATE_NETWORK();
    endWithAStuckPluginSend(StuckEnding::Terminate);
}

TEST(GuiProgram, ClosingTheWindowEndsItWithinThreeSecondsWhileAPluginSendNeverReturns) {
    RUN_IN_PRIVATE_NETWORK();
    endWithAStuckPluginSend(StuckEnding::CloseWindow);
}

TEST(GuiProgram, UnlinkingAControllerWhoseSendNeverReturnsUpdatesTheLinkWithinThreeSeconds) {
    RUN_IN_PRIVATE_NETWORK();
    endWithAStuckPluginSend(StuckEnding::Unlink);
}

// Each secondary window, opened at start through the test hook, as a
// screenshot in the build's artifacts; the program still exits cleanly.
TEST(GuiProgram, ScreenshotsOfEachWindow) {
    // A longer bound: the program starts four times.
    RUN_IN_PRIVATE_NETWORK_WITHIN(ORVANE_GUI_SCREENSHOTS_SECONDS * 1s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    std::filesystem::create_directories(ORVANE_GUI_ARTIFACTS);
    for (const std::string name : {"settings", "logs", "plugins", "avb"}) {
        GuiProgram program;
        ASSERT_TRUE(program.start(display.name(), name));
        ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
        const Picture pic = screenshot(display.name(), name);
        ASSERT_EQ(pic.width, 800) << name;
        ASSERT_EQ(pic.height, 900) << name;
        // The window's close box lies inside the frame and its cross is drawn there.
        const auto boxes = reportedRects(program.process().stdoutText(), "window");
        ASSERT_EQ(boxes.size(), 1u) << program.process().stdoutText();
        EXPECT_EQ(boxes[0].first, name);
        const auto& b = boxes[0].second;
        EXPECT_GE(b[0], 0) << name;
        EXPECT_GE(b[1], 0) << name;
        EXPECT_LE(b[2], 800) << name;
        EXPECT_LE(b[3], 900) << name;
        EXPECT_GE(pic.brightPixels(b[0], b[1], b[2], b[3], 200), 4) << "no close box drawn for " << name;
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
    }
}

// A package whose library needs a library it does not ship fails to load at
// start; installing that package again through the Plugins window (its file
// dialog a stand-in that names the package) installs it and asks for a
// restart, never "Plugin is already active.".
TEST(GuiProgram, ReinstallingAPluginWhoseLibraryFailedToLoadInstallsItAndAsksForARestart) {
    // A longer bound: a loaded machine under a sanitizer took 32 s where an
    // idle one takes 3.
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));

    GuiProgram program;
    orvane::test::TempDir scratch;
    orvane::test::TestPackageOptions broken{"com.example.broken", "1.0.0", "Broken Laser", "BrokenLaser",
                                            orvane::test::readWholeFile(ORVANE_TEST_MISSING_DEPENDENCY_PLUGIN)};
    const std::string package = orvane::test::writeTestPackage(scratch.path() / "broken.orvaneplugin", broken);
    const std::string store = program.pluginFolder().string();
    std::filesystem::create_directories(store);
    const auto installed = orvane::plugin::installPluginPackageAt(store, package);
    ASSERT_TRUE(installed.ok) << installed.message;
    // What a killed installation leaves; the start removes it, before any click.
    std::filesystem::create_directories(program.pluginFolder() / "staging" / "com.example.broken-1" / "payload");

    // The file dialog the window runs: found on the PATH, it names the package.
    const auto bin = scratch.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "zenity");
        script << "#!/bin/sh\nprintf '%s\\n' '" << package << "'\n";
    }
    std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(program.start(display.name(), "plugins",
                              {{"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}}));

    ASSERT_TRUE(program.process().waitForOutput("plugin com.example.broken state Failed to load\n", 30s))
        << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    EXPECT_TRUE(std::filesystem::is_empty(program.pluginFolder() / "staging")) << program.linkLog();
    const auto button = lastPoint(program.process().stdoutText(), "plugins install ");
    ASSERT_TRUE(button) << program.transcript();
    std::string toolOut;
    ASSERT_EQ(runTool({"xdotool", "search", "--sync", "--name", "^Orvane Link$", "mousemove", "--window", "%1",
                       button->first, button->second, "click", "1"},
                      display.name(), &toolOut),
              0)
        << toolOut;

    ASSERT_TRUE(program.process().waitForOutput("plugins message ", 30s)) << program.transcript();
    EXPECT_TRUE(program.process().waitForOutput(
        "plugins message Plugin installed. Restart required to load native code.\n", 5s))
        << program.transcript();
    EXPECT_TRUE(program.process().waitForOutput("plugins restart 1\n", 5s)) << program.transcript();

    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
    // The store still names that revision, whole on disk, as the one to load.
    const auto active = orvane::plugin::loadActivePackages(store);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].manifest.id, "com.example.broken");
    EXPECT_EQ(active[0].revisionDir, installed.path);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(installed.path) / "bin/linux/libexample.so"));
}

// orvane-link as a whole program under Xvfb, in a private network namespace:
// the secondary windows follow the main window when it shrinks; a damaged
// routes file is left byte for byte as it was and the window says so; SIGTERM
// while the plugin file dialog is open ends the dialog with the program.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Whether the process runs (a zombie waiting to be reaped has ended).
bool processRuns(const std::string& pid) {
    const std::string stat = readFile("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Clicks at the point the program reported, in its window.
void clickAt(const std::string& display, const std::pair<std::string, std::string>& at) {
    std::string out;
    ASSERT_EQ(runTool({"xdotool", "search", "--sync", "--name", "^Orvane Link$", "mousemove", "--window", "%1",
                       at.first, at.second, "click", "1"},
                      display, &out),
              0)
        << out;
}

void terminateAndExpectZero(GuiProgram& program) { ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s)); }

}  // namespace

// Every secondary window open, then the main window shrunk to 640 × 400: each
// window is fitted again, its close box inside the frame and drawn there.
TEST(GuiProgramWindows, EveryWindowIsFittedAgainWhenTheMainWindowShrinks) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    GuiProgram program;
    ASSERT_TRUE(program.start(display.name(), "settings,logs,plugins,avb"));
    ASSERT_TRUE(program.process().waitForOutput("windows shown 800 900\n", 30s)) << program.transcript();

    std::string out;
    ASSERT_EQ(runTool({"xdotool", "search", "--sync", "--name", "^Orvane Link$", "windowsize", "%1", "640", "400"},
                      display.name(), &out),
              0)
        << out;
    ASSERT_TRUE(program.process().waitForOutput("windows shown 640 400\n", 30s)) << program.transcript();
    const Picture pic = screenshot(display.name(), "shrunk-windows", 640, 400);
    ASSERT_EQ(pic.width, 640);

    const std::string all = program.process().stdoutText();
    const auto boxes = reportedRects(all.substr(all.find("windows shown 800 900\n")), "window");
    ASSERT_EQ(boxes.size(), 4u) << all;
    for (const auto& [name, b] : boxes) {
        SCOPED_TRACE(name);
        EXPECT_GE(b[0], 0);
        EXPECT_GE(b[1], 0);
        EXPECT_LE(b[2], 640);
        EXPECT_LE(b[3], 400);
        EXPECT_GE(pic.brightPixels(b[0], b[1], b[2], b[3], 200), 4) << "no close box drawn";
    }
    terminateAndExpectZero(program);
}

// A routes file of damaged bytes: held, not rewritten at start, at the link's
// start or at exit, and named under the status with what to do, after the
// scan has cleared the recent messages.
TEST(GuiProgramStateFiles, ADamagedRoutesFileIsLeftAsItIsAndSaidInTheWindow) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    GuiProgram program;
    // 300 bytes as a damaged disk might leave them, with one route line inside.
    std::mt19937 random(51);
    std::string damaged;
    for (int k = 0; k < 300; ++k) damaged.push_back(static_cast<char>(random() & 0xff));
    damaged += "\n001122AABBCC\torvane\n";
    const auto routes = program.dataFolder() / "controller-host-routes.txt";
    writeFile(routes, damaged);
    writeFile(program.dataFolder() / "enabled-controllers.txt", "001122AABBCC\n");
    ASSERT_TRUE(program.start(display.name()));

    ASSERT_TRUE(
        program.process().waitForOutput("notice controller-host-routes.txt cannot be used (not a text file", 30s))
        << program.transcript();
    EXPECT_TRUE(program.process().waitForOutput("Fix or remove " + routes.string() + ", then restart.\n", 5s))
        << program.transcript();
    // The scan found the unit and the link started with it.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); }, 30s)) << program.transcript();
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return program.linkLog().find("Link running.") != std::string::npos; }, 20s))
        << program.linkLog();

    // Still drawn after the scan: red text where the program says the notice is.
    ASSERT_TRUE(program.process().waitForOutput("notices at ", 10s)) << program.transcript();
    std::smatch m;
    const std::string out = program.process().stdoutText();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("notices at (\\d+) (\\d+) (\\d+) (\\d+)\n"))) << out;
    const int r[4] = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    const Picture pic = screenshot(display.name(), "bad-file-notice");
    int red = 0;
    for (int y = std::max(r[1], 0); y < std::min(r[3], pic.height); ++y) {
        for (int x = std::max(r[0], 0); x < std::min(r[2], pic.width); ++x) {
            const unsigned char* p = &pic.rgb[(static_cast<std::size_t>(y) * pic.width + x) * 3];
            red += (p[0] >= 180 && p[1] < 120 && p[2] < 120) ? 1 : 0;
        }
    }
    EXPECT_GE(red, 100) << "no notice drawn at " << r[0] << " " << r[1] << " " << r[2] << " " << r[3];

    terminateAndExpectZero(program);
    EXPECT_EQ(readFile(routes), damaged) << "the routes file was rewritten";
}

// SIGTERM while the plugin file dialog is open: the dialog (and what it
// started) ends with the program, which does not wait for the dialog.
TEST(GuiProgramExit, SigtermWithTheFileDialogOpenEndsTheDialog) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    const auto bin = scratch.path() / "bin";
    // A dialog that stays open: it notes its own process and the one it starts.
    writeFile(bin / "zenity", "#!/bin/sh\necho $$ > '" + (scratch.path() / "dialog.pid").string() +
                                  "'\nsleep 120 &\necho $! > '" + (scratch.path() / "child.pid").string() +
                                  "'\nwait\n");
    std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    GuiProgram program;
    ASSERT_TRUE(program.start(display.name(), "plugins",
                              {{"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}}));
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    const auto button = lastPoint(program.process().stdoutText(), "plugins install ");
    ASSERT_TRUE(button) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(clickAt(display.name(), *button));
    const auto pidOf = [&](const char* file) {
        std::string text = readFile(scratch.path() / file);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    ASSERT_TRUE(orvane::test::waitUntil([&] { return !pidOf("child.pid").empty(); }, 20s)) << program.transcript();
    const std::string dialog = pidOf("dialog.pid"), child = pidOf("child.pid");
    ASSERT_TRUE(processRuns(dialog) && processRuns(child));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(terminateAndExpectZero(program));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            signalled);
    std::printf("exit with the file dialog open took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_FALSE(processRuns(dialog)) << "the dialog outlived the program";
    EXPECT_FALSE(processRuns(child)) << "what the dialog started outlived the program";
    EXPECT_EQ(program.linkLog().find("did not finish"), std::string::npos) << program.linkLog();
}

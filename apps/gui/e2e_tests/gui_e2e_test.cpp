// orvane-link as a whole program, in a real window under Xvfb, inside a
// private network namespace with an emulated Ether Dream: the first scan shows
// the unit's row, a real click on its power button links it, points sent over
// IDN reach the unit; SIGTERM and closing the window both stop the link and
// exit 0. A screenshot of the window is kept in the build folder. A plugin
// whose library failed to load is installed again through the Plugins window
// and its file dialog, and the window asks for a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "gui_program.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/plugin_zip/test_package.hpp"

using namespace orvane::gui::e2e;

namespace {

enum class Ending { Terminate, CloseWindow };

void linkByClickAndEnd(Ending ending) {
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    GuiProgram program;
    ASSERT_TRUE(program.start(display.name()));

    // The first scan shows the unit's row; its power button is reported.
    ASSERT_TRUE(program.process().waitForOutput("row 001122AABBCC power ", 30s)) << program.transcript();
    std::smatch m;
    const std::string out = program.process().stdoutText();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("row 001122AABBCC power (\\d+) (\\d+)"))) << out;
    std::string toolOut;
    ASSERT_EQ(runTool({"xdotool", "search", "--sync", "--name", "^Orvane Link$", "mousemove", "--window", "%1",
                       m[1].str(), m[2].str(), "click", "1"},
                      display.name(), &toolOut),
              0)
        << toolOut;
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
    const auto status = program.process().waitExit(20s);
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
        ASSERT_TRUE(program.process().signal(SIGTERM));
        const auto status = program.process().waitExit(20s);
        ASSERT_TRUE(status) << "still running\n" << program.transcript();
        EXPECT_EQ(*status, 0) << program.transcript();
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

    ASSERT_TRUE(program.process().signal(SIGTERM));
    const auto status = program.process().waitExit(20s);
    ASSERT_TRUE(status) << "still running\n" << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
    // The store still names that revision, whole on disk, as the one to load.
    const auto active = orvane::plugin::loadActivePackages(store);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].manifest.id, "com.example.broken");
    EXPECT_EQ(active[0].revisionDir, installed.path);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(installed.path) / "bin/linux/libexample.so"));
}

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace orvane::gui::e2e {

namespace {

// The window's id by its title, through Xlib.
unsigned long findWindow(Display* dpy, const std::string& title) {
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    if (XQueryTree(dpy, root, &root, &parent, &children, &count) == 0) return 0;
    for (unsigned int k = 0; k < count && found == 0; ++k) {
        char* name = nullptr;
        if (XFetchName(dpy, children[k], &name) != 0 && name != nullptr) {
            if (title == name) found = children[k];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

bool displayAnswers(const std::string& displayName) {
    Display* dpy = XOpenDisplay(displayName.c_str());
    if (dpy == nullptr) return false;
    XCloseDisplay(dpy);
    return true;
}

bool requestClose(const std::string& displayName) {
    Display* dpy = XOpenDisplay(displayName.c_str());
    if (dpy == nullptr) return false;
    const unsigned long win = findWindow(dpy, "Orvane Link");
    bool sent = false;
    if (win != 0) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = win;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(dpy, win, False, NoEventMask, &ev) != 0;
        XFlush(dpy);
    }
    XCloseDisplay(dpy);
    return sent;
}

}  // namespace orvane::gui::e2e

// orvane-link as a whole program, in a real window under Xvfb, inside a
// private network namespace with an emulated Ether Dream: the first scan shows
// the unit's row, a real click on its power button links it, points sent over
// IDN reach the unit; SIGTERM and closing the window both stop the link and
// exit 0. A screenshot of the window is kept in the build folder. A plugin
// whose library failed to load is installed again through the Plugins window
// and its file dialog, and the window asks for a restart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using orvane::test::ChildOptions;
using orvane::test::ChildProcess;

namespace {

// Whether an X server answers on that display (defined at the end: Xlib's
// macros clash with GoogleTest's).
bool displayAnswers(const std::string& displayName);

// An X server of our own, on a display number unlikely to be in use.
class VirtualDisplay {
public:
    // Whether an Xvfb program is on the PATH: the one reason to skip. A server
    // that is there but slow to answer is a failure, never a skip.
    static bool programFound() {
        const char* path = std::getenv("PATH");
        std::string rest = path != nullptr ? path : "";
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::string dir = rest.substr(0, colon);
            if (!dir.empty() && ::access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
            rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
        }
        return false;
    }
    // Tries a few display numbers: a lock file left by a server that was
    // killed names a process id that may belong to a live process by now,
    // and Xvfb then takes that display for one in use.
    bool start(std::string& error) {
        const int first = 200 + static_cast<int>(::getpid() % 5000);
        for (int attempt = 0; attempt < 20; ++attempt) {
            number_ = first + attempt;
            ChildOptions o;
            o.argv = {"Xvfb", ":" + std::to_string(number_), "-screen", "0", "1024x1000x24", "-nolisten", "tcp"};
            o.stderrPath = dir_.path() / ("xvfb-" + std::to_string(number_) + ".err");
            server_ = ChildProcess::start(o, error);
            if (!server_) return false;
            // Ready once it answers: a socket file left by an earlier server can
            // stand there before this one listens.
            if (orvane::test::waitUntil([&] { return !server_->running() || displayAnswers(name()); }, 15s) &&
                server_->running()) {
                return true;
            }
            error = "Xvfb did not start on " + name() + ": " + server_->stderrText();
            if (server_->running()) return false;  // it neither answered nor ended
        }
        return false;
    }
    // Ends the server with SIGTERM, so that it removes its lock file.
    ~VirtualDisplay() {
        if (server_ && server_->signal(SIGTERM)) server_->waitExit(5s);
    }
    VirtualDisplay() = default;
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    std::string name() const { return ":" + std::to_string(number_); }

private:
    orvane::test::TempDir dir_;
    int number_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

// Runs a helper program to its end; its exit code, or -1.
int runTool(const std::vector<std::string>& argv, const std::string& display, std::string* out = nullptr) {
    orvane::test::TempDir dir;
    ChildOptions o;
    o.argv = argv;
    o.environment["DISPLAY"] = display;
    o.stdoutPath = dir.path() / "out";
    o.stderrPath = dir.path() / "err";
    std::string error;
    auto child = ChildProcess::start(o, error);
    if (!child) return -1;
    const auto status = child->waitExit(20s);
    if (out) *out = child->stdoutText() + child->stderrText();
    return status ? *status : -1;
}

// A screenshot as RGB pixels, read from the binary PPM that ImageMagick writes.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Pixels in [x0, x1) × [y0, y1) whose every channel is at least `level`.
    int brightPixels(int x0, int y0, int x1, int y1, int level) const {
        int n = 0;
        for (int y = std::max(y0, 0); y < std::min(y1, height); ++y) {
            for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
                const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
                n += (p[0] >= level && p[1] >= level && p[2] >= level) ? 1 : 0;
            }
        }
        return n;
    }
};

Picture readPpm(const std::filesystem::path& path) {
    Picture pic;
    std::ifstream in(path, std::ios::binary);
    // Header fields, with the comment lines ImageMagick may put between them.
    const auto field = [&]() {
        std::string token;
        while (in >> token && token[0] == '#') {
            std::string rest;
            std::getline(in, rest);
        }
        return token;
    };
    const std::string magic = field();
    const std::string w = field(), h = field(), m = field();
    in.get();
    if (w.empty() || h.empty() || m.empty() || w.size() > 5 || h.size() > 5 || m.size() > 5) return {};
    pic.width = std::atoi(w.c_str());
    pic.height = std::atoi(h.c_str());
    const int maxValue = std::atoi(m.c_str());
    if (magic != "P6" || maxValue != 255 || pic.width <= 0 || pic.height <= 0 || pic.width > 4096 ||
        pic.height > 4096) {
        return {};
    }
    pic.rgb.resize(static_cast<std::size_t>(pic.width) * pic.height * 3);
    in.read(reinterpret_cast<char*>(pic.rgb.data()), static_cast<std::streamsize>(pic.rgb.size()));
    if (!in) return {};
    return pic;
}

// The program's 800 × 900 window as a PNG in the build's artifacts, and its pixels.
Picture screenshot(const std::string& display, const std::string& name) {
    std::filesystem::create_directories(ORVANE_GUI_ARTIFACTS);
    const std::string png = std::string(ORVANE_GUI_ARTIFACTS) + "/gui-" + name + ".png";
    orvane::test::TempDir dir;
    const std::string ppm = (dir.path() / "shot.ppm").string();
    std::filesystem::remove(png);
    std::string out;
    const int rc = runTool({"sh", "-c",
                            "xwd -silent -root | /usr/bin/convert xwd:- -crop 800x900+0+0 +repage " + png +
                                " && /usr/bin/convert " + png + " " + ppm},
                           display, &out);
    EXPECT_EQ(rc, 0) << out;
    return readPpm(ppm);
}

// The numbers after `prefix` on each output line that begins with it.
std::vector<std::pair<std::string, std::vector<int>>> reportedRects(const std::string& out, const std::string& kind) {
    std::vector<std::pair<std::string, std::vector<int>>> found;
    const std::regex line(kind + " (\\S+) (?:close|name) (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        found.push_back(
            {m[1].str(), {std::stoi(m[2].str()), std::stoi(m[3].str()), std::stoi(m[4].str()), std::stoi(m[5].str())}});
    }
    return found;
}

// Asks the window titled "Orvane Link" to close as a window manager's close
// button does (defined at the end: Xlib's macros clash with GoogleTest's).
bool requestClose(const std::string& displayName);

class GuiProgram : public orvane::test::ProgramRun {
public:
    bool start(const std::string& display, const std::string& openWindows = {},
               std::map<std::string, std::string> env = {}) {
        env["DISPLAY"] = display;
        env["LIBGL_ALWAYS_SOFTWARE"] = "1";
        env["ORVANE_GUI_TEST_LAYOUT"] = "1";
        if (!openWindows.empty()) env["ORVANE_GUI_TEST_OPEN"] = openWindows;
#ifdef ORVANE_GUI_TSAN_SUPPRESSIONS
        env["TSAN_OPTIONS"] = "suppressions=" ORVANE_GUI_TSAN_SUPPRESSIONS;
#endif
        return ProgramRun::start(ORVANE_GUI_PROGRAM, {"orvane-link"}, env);
    }
    std::string enabledFile() const { return fileText(dataFolder() / "enabled-controllers.txt"); }
    std::string linkLog() const { return fileText(dataFolder() / "logs" / "orvane-link.log"); }

private:
    static std::string fileText(const std::filesystem::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// The whole-program GUI tests need Xvfb; install-deps puts it on every
// machine that runs them.
void startDisplay(VirtualDisplay& display) {
    ASSERT_TRUE(VirtualDisplay::programFound()) << "no Xvfb on the PATH (scripts/install-deps.sh installs it)";
    std::string error;
    ASSERT_TRUE(display.start(error)) << error;
}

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
    const auto status = program.process().waitExit(20s);
    ASSERT_TRUE(status) << "still running\n" << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
    EXPECT_TRUE(orvane::test::waitUntil([&] { return !unit.connected(); })) << "the unit was never let go";
}

// The last "<prefix><x> <y>" line of the program's output.
std::optional<std::pair<std::string, std::string>> lastPoint(const std::string& out, const std::string& prefix) {
    std::optional<std::pair<std::string, std::string>> found;
    const std::regex line(prefix + "(-?\\d+) (-?\\d+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        found = std::make_pair((*it)[1].str(), (*it)[2].str());
    }
    return found;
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
        ASSERT_TRUE(orvane::test::waitUntil([&] { return logged("Link selection updated.") > updates; }, 3s))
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
    const auto left = std::max(0ms, 3000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started));
    const auto status = program.process().waitExit(left);
    if (!status) program.process().signal(SIGKILL);
    ASSERT_TRUE(status) << "still running 3 s later\n" << program.transcript() << program.linkLog();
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

}  // namespace

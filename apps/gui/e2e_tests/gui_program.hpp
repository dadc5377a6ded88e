#pragma once
// What the GUI's whole-program tests share: an Xvfb display of their own,
// helper programs run against it (xdotool, screenshots through xwd and
// ImageMagick), the program's reported rectangles, and orvane-link itself
// with its data in a temporary folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "apps/gui/exit_deadline.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::gui::e2e {

// The file dialog the window runs names the file that `choice` holds; the
// environment that puts it first on the PATH.
inline std::map<std::string, std::string> chooserEnvironment(const std::filesystem::path& scratch,
                                                             const std::filesystem::path& choice) {
    const auto bin = scratch / "bin";
    std::filesystem::create_directories(bin);
    orvane::test::writeBytes(bin / "zenity", "#!/bin/sh\ncat '" + choice.string() + "'\n");
    std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    return {{"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
}

using orvane::test::ChildOptions;
using orvane::test::ChildProcess;

// Whether an X server answers on that display, and a close request to the
// window with that title as a window manager's close button sends (both
// through Xlib, in gui_x11.cpp: its macros clash with GoogleTest's).
bool displayAnswers(const std::string& displayName);
bool requestClose(const std::string& displayName, const std::string& title = "Orvane Link");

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
        using namespace std::chrono_literals;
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
        if (server_ && server_->signal(SIGTERM)) server_->waitExit(std::chrono::seconds(5));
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

// The whole-program GUI tests need Xvfb; install-deps puts it on every
// machine that runs them.
inline void startDisplay(VirtualDisplay& display) {
    ASSERT_TRUE(VirtualDisplay::programFound()) << "no Xvfb on the PATH (scripts/install-deps.sh installs it)";
    std::string error;
    ASSERT_TRUE(display.start(error)) << error;
}

// Runs a helper program to its end; its exit code, or -1.
inline int runTool(const std::vector<std::string>& argv, const std::string& display, std::string* out = nullptr) {
    orvane::test::TempDir dir;
    ChildOptions o;
    o.argv = argv;
    o.environment["DISPLAY"] = display;
    o.stdoutPath = dir.path() / "out";
    o.stderrPath = dir.path() / "err";
    std::string error;
    auto child = ChildProcess::start(o, error);
    if (!child) return -1;
    const auto status = child->waitExit(std::chrono::seconds(20));
    if (out) *out = child->stdoutText() + child->stderrText();
    return status ? *status : -1;
}

// A screenshot as RGB pixels, read from the binary PPM that ImageMagick writes.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // Pixels in [x0, x1) × [y0, y1) for which `take(r, g, b)` holds.
    template <typename Take>
    int count(int x0, int y0, int x1, int y1, Take take) const {
        int n = 0;
        for (int y = std::max(y0, 0); y < std::min(y1, height); ++y) {
            for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
                const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
                n += take(p[0], p[1], p[2]) ? 1 : 0;
            }
        }
        return n;
    }
    // Pixels whose every channel is at least `level`.
    int brightPixels(int x0, int y0, int x1, int y1, int level) const {
        return count(x0, y0, x1, y1, [level](int r, int g, int b) { return r >= level && g >= level && b >= level; });
    }
};

inline Picture readPpm(const std::filesystem::path& path) {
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

// The program's window (800 × 900 unless it was resized) as "gui-<name>.png"
// in the build's artifacts, and its pixels.
inline Picture screenshot(const std::string& display, const std::string& name, int width = 800, int height = 900) {
    const std::string artifacts = ORVANE_GUI_ARTIFACTS;
    std::filesystem::create_directories(artifacts);
    const std::string png = artifacts + "/gui-" + name + ".png";
    orvane::test::TempDir dir;
    const std::string ppm = (dir.path() / "shot.ppm").string();
    std::filesystem::remove(png);
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+0+0";
    std::string out;
    const int rc = runTool({"sh", "-c",
                            "xwd -silent -root | /usr/bin/convert xwd:- -crop " + crop + " +repage " + png +
                                " && /usr/bin/convert " + png + " " + ppm},
                           display, &out);
    EXPECT_EQ(rc, 0) << out;
    return readPpm(ppm);
}

// Each "<kind> <id> <word> x0 y0 x1 y1" line of the program's output whose
// word is one of `words` (a regular expression alternative, "close|name").
inline std::vector<std::pair<std::string, std::vector<int>>> reportedRects(const std::string& out,
                                                                           const std::string& kind,
                                                                           const std::string& words = "close|name") {
    std::vector<std::pair<std::string, std::vector<int>>> found;
    const std::regex line(kind + " (\\S+) (?:" + words + ") (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        found.push_back(
            {m[1].str(), {std::stoi(m[2].str()), std::stoi(m[3].str()), std::stoi(m[4].str()), std::stoi(m[5].str())}});
    }
    return found;
}

// orvane-link under test: its layout reported, software GL.
class GuiProgram : public orvane::test::ProgramRun {
public:
    bool start(const std::string& display, const std::string& openWindows = {},
               std::map<std::string, std::string> env = {}) {
        env["DISPLAY"] = display;
        env["LIBGL_ALWAYS_SOFTWARE"] = "1";
        env["ORVANE_GUI_TEST_LAYOUT"] = "1";
        if (!openWindows.empty()) env["ORVANE_GUI_TEST_OPEN"] = openWindows;
#ifdef ORVANE_GUI_TSAN_SUPPRESSIONS
        // After what the caller set (crashByTheSignal's, say), not in its place.
        std::string& tsan = env["TSAN_OPTIONS"];
        tsan = (tsan.empty() ? std::string() : tsan + ":") + "suppressions=" ORVANE_GUI_TSAN_SUPPRESSIONS;
#endif
        return ProgramRun::start(ORVANE_GUI_PROGRAM, {"orvane-link"}, env);
    }
    // Every whole-program exit waits through this: within programBound(plain),
    // and ended by the program's own exit, not by its watchdog.
    std::optional<int> waitForOrderlyEnd(std::chrono::milliseconds plain) {
        return waitForOrderlyEndWithin(orvane::test::programBound(plain));
    }
    std::optional<int> waitForOrderlyEndWithin(std::chrono::milliseconds bound) {
        return ProgramRun::waitForOrderlyEndWithin(bound, orvane::gui::kExitBackstopLine);
    }
    // Sends `signal`, then waitForOrderlyEnd.
    std::optional<int> endBy(int signal, std::chrono::milliseconds plain) {
        EXPECT_TRUE(process().signal(signal)) << transcript();
        return waitForOrderlyEnd(plain);
    }
    // A start whose stdout and stderr hold only this run's text.
    bool startAfresh(const std::string& display, const std::string& openWindows = {},
                     std::map<std::string, std::string> env = {}) {
        std::filesystem::remove(root() / "stdout.txt");
        std::filesystem::remove(root() / "stderr.txt");
        return start(display, openWindows, std::move(env));
    }
    // Installs the package at `package` into this run's plugin store.
    void installPackage(const std::filesystem::path& package) {
        std::filesystem::create_directories(pluginFolder());
        const auto installed = orvane::plugin::installPluginPackageAt(pluginFolder().string(), package.string());
        ASSERT_TRUE(installed.ok) << installed.message;
    }
    // A test plugin (its library and identity) packed in `scratch` and installed.
    template <typename Plugin>
    void installPlugin(const std::filesystem::path& scratch, const Plugin& plugin) {
        orvane::test::TestPackageOptions options;
        options.id = plugin.id;
        options.name = plugin.displayName;
        options.controllerType = plugin.controllerType;
        options.libraryBytes = orvane::test::readWholeFile(plugin.library);
        installPackage(orvane::test::writeTestPackage(scratch / (std::string(plugin.id) + ".orvaneplugin"), options));
    }
    // The example point plugin as its author ships it, from its manifest and library.
    void installExamplePlugin(const std::filesystem::path& scratch, const std::filesystem::path& manifest,
                              const std::filesystem::path& library) {
        orvane::test::ZipLayout example;
        example.entries.push_back(orvane::test::zipFile("manifest.json", orvane::test::readWholeFile(manifest)));
        example.entries.push_back(
            orvane::test::zipFile("bin/linux/libexample_point_plugin.so", orvane::test::readWholeFile(library)));
        const auto package = scratch / "example.orvaneplugin";
        orvane::test::writeZip(package, example);
        installPackage(package);
    }
    // Sends `signal`; the program must end in order within
    // programBound(plain), with 0.
    void endInOrderBy(int signal, std::chrono::milliseconds plain) {
        const auto status = endBy(signal, plain);
        ASSERT_TRUE(status) << "still running " << orvane::test::programBound(plain).count() << " ms after "
                            << ::strsignal(signal) << "\n"
                            << transcript() << linkLog();
        EXPECT_EQ(*status, 0) << transcript();
    }
    std::string enabledFile() const { return fileText(dataFolder() / "enabled-controllers.txt"); }
    // What makes another program use this run's data folder and plugin store.
    std::map<std::string, std::string> sameFoldersEnvironment() const {
        const auto roaming = dataFolder().parent_path().string();
        const auto local = pluginFolder().parent_path().parent_path().string();
        return {{"APPDATA", roaming}, {"XDG_CONFIG_HOME", roaming}, {"LOCALAPPDATA", local}, {"XDG_DATA_HOME", local}};
    }
    std::string linkLog() const { return fileText(dataFolder() / "logs" / "orvane-link.log"); }

private:
    static std::string fileText(const std::filesystem::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// The last "<prefix><x> <y>" line of the program's output.
inline std::optional<std::pair<std::string, std::string>> lastPoint(const std::string& out, const std::string& prefix) {
    std::optional<std::pair<std::string, std::string>> found;
    const std::regex line(prefix + "(-?\\d+) (-?\\d+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        found = std::make_pair((*it)[1].str(), (*it)[2].str());
    }
    return found;
}

// Each row's state words in the order printed after the first `from` characters of the output.
inline std::map<std::string, std::vector<std::string>> rowStates(const std::string& out, std::size_t from) {
    std::map<std::string, std::vector<std::string>> states;
    static const std::regex line("row (\\S+) state ([^\n]*)\n");
    for (auto it = std::sregex_iterator(out.begin() + static_cast<std::ptrdiff_t>(std::min(from, out.size())),
                                        out.end(), line);
         it != std::sregex_iterator(); ++it) {
        states[(*it)[1].str()].push_back((*it)[2].str());
    }
    return states;
}

// Runs xdotool on the program's window (its words follow the window search).
inline void xdotool(const VirtualDisplay& display, const std::vector<std::string>& words) {
    std::vector<std::string> argv{"xdotool", "search", "--sync", "--name", "^Orvane Link$"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string out;
    ASSERT_EQ(runTool(argv, display.name(), &out), 0) << out;
}

// Waits for a row's power button in that program's window and clicks it where
// it was last reported.
inline void clickPower(GuiProgram& program, const VirtualDisplay& display, const std::string& id) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(program.process().waitForOutput("row " + id + " power ", 30s)) << program.transcript();
    const auto at = lastPoint(program.process().stdoutText(), "row " + id + " power ");
    ASSERT_TRUE(at) << program.transcript();
    xdotool(display, {"mousemove", "--window", "%1", at->first, at->second, "click", "1"});
}

// Waits until the program's output holds `text` after its first `from` bytes.
inline bool waitForOutputAfter(GuiProgram& program, std::size_t from, const std::string& text,
                               std::chrono::milliseconds timeout) {
    return orvane::test::waitUntil(
        [&] {
            const std::string out = program.process().stdoutText();
            return out.size() > from && out.find(text, from) != std::string::npos;
        },
        timeout);
}

// The last reported rectangle of an item whose name begins with `prefix`.
inline std::optional<std::vector<int>> reportedItem(GuiProgram& program, const std::string& prefix) {
    std::optional<std::vector<int>> found;
    const std::string out = program.process().stdoutText();
    const std::regex line("item " + prefix + "\\S* (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        found = std::vector<int>{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])};
    }
    return found;
}

}  // namespace orvane::gui::e2e

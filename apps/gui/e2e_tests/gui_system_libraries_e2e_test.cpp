// orvane-link under Xvfb, in a private network namespace, with LD_LIBRARY_PATH
// whose first folder holds 32-bit files named as the X and GL libraries GLFW
// and the GL dispatch open by name. The loader passes over them; so must the
// program's own dlopen for code that is no plugin's: the window maps the same
// X and GL libraries as a plain GLFW program under the same environment.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/other_word_size_library.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;
namespace fs = std::filesystem;

namespace {

// Opened by name with dlopen (GLFW's X extensions and GL, libglvnd's vendor library).
constexpr const char* kOpenedByName[] = {"libGL.so.1",      "libGLX_mesa.so.0", "libXrandr.so.2",
                                         "libXcursor.so.1", "libXi.so.6",       "libXinerama.so.1",
                                         "libXxf86vm.so.1", "libXrender.so.1",  "libX11-xcb.so.1"};

bool isXOrGl(const std::string& name) {
    for (const char* start : {"libX", "libGL", "libxcb", "libglapi"})
        if (name.rfind(start, 0) == 0) return true;
    return name.size() > 7 && name.compare(name.size() - 7, 7, "_dri.so") == 0;
}

// The X and GL libraries process `pid` maps, by file name.
std::set<std::string> mappedXAndGl(pid_t pid) {
    std::set<std::string> names;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string name = fs::path(line.substr(slash)).filename().string();
        if (isXOrGl(name)) names.insert(name);
    }
    return names;
}

std::string listed(const std::set<std::string>& names) {
    std::ostringstream text;
    for (const auto& name : names) text << name << ' ';
    return text.str();
}

TEST(GuiSystemLibraries, TheWindowMapsTheXAndGlLibrariesAPlainGlfwProgramMaps) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    const fs::path offered = scratch.path() / "lib32";
    fs::create_directories(offered);
    for (const char* name : kOpenedByName) ASSERT_TRUE(orvane::test::writeOtherWordSizeLibrary(offered / name));
    const std::map<std::string, std::string> environment{{"LD_LIBRARY_PATH", offered.string()},
                                                         {"LIBGL_ALWAYS_SOFTWARE", "1"}};

    ChildOptions plainOptions;
    plainOptions.argv = {"plain-glfw-window"};
    plainOptions.program = ORVANE_PLAIN_GLFW_WINDOW;
    plainOptions.environment = environment;
    plainOptions.environment["DISPLAY"] = display.name();
    plainOptions.stdoutPath = scratch.path() / "plain.out";
    plainOptions.stderrPath = scratch.path() / "plain.err";
    std::string error;
    auto plain = ChildProcess::start(plainOptions, error);
    ASSERT_TRUE(plain) << error;
    ASSERT_TRUE(plain->waitForOutput("window shown", 30s)) << plain->stdoutText() << plain->stderrText();
    const std::set<std::string> plainMaps = mappedXAndGl(plain->pid());
    plain->kill();
    // The environment is the one that shows the fault: each library offered is one a window maps.
    // (Mapped by the real file's name: libXi.so.6 is libXi.so.6.1.0.)
    for (const std::string name : kOpenedByName) {
        const auto at = plainMaps.lower_bound(name);
        EXPECT_TRUE(at != plainMaps.end() && at->rfind(name, 0) == 0) << name << ": " << listed(plainMaps);
    }

    GuiProgram program;
    ASSERT_TRUE(program.start(display.name(), {}, environment));
    ASSERT_TRUE(program.process().waitForOutput("first frame", 30s)) << program.transcript();
    const std::set<std::string> windowMaps = mappedXAndGl(program.process().pid());
    EXPECT_EQ(listed(windowMaps), listed(plainMaps));
    const auto status = program.endBy(SIGTERM, 20s);
    ASSERT_TRUE(status) << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
}

}  // namespace

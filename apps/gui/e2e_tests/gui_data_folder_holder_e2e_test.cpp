// orvane-link under Xvfb, in a private network namespace, with a plugin whose
// connect_controller forks by the raw system call (no fork handlers run):
// the child sleeps on, holding the data folder, after the program has ended.
// The next program names that process and says nothing of another Orvane
// Link program; once the process ends, it takes the folder at its next try.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;
namespace fs = std::filesystem;

namespace {

// Whether `pid` is gone or a zombie (its parent, the program, ended unreaped).
bool processEnded(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0;
}

// Ends the child however the test ends: it would sleep on past it.
struct ChildEnder {
    int pid = 0;
    ~ChildEnder() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(orvane::test::waitUntil([&] { return processEnded(pid); }, 10s));
    }
};

TEST(GuiDataFolderHolder, AChildOfTheRawForkThatHoldsTheFolderIsNamedAndTheFolderTakenOnceItEnds) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram a, b;
    ASSERT_NO_FATAL_FAILURE(a.installPlugin(scratch.path(), orvane::test::kRawForkConnect));
    fs::create_directories(a.dataFolder());
    std::ofstream(a.dataFolder() / "enabled-controllers.txt") << "rawfork-1\n";
    const auto childPid = scratch.path() / "child-pid";
    ASSERT_TRUE(a.start(display.name(), {}, {{"ORVANE_TEST_FORK_CHILD_PID", childPid.string()}}));
    // The unit is linked: its plugin forked.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(childPid) || !a.process().running(); }, 30s))
        << a.transcript();
    ASSERT_TRUE(fs::exists(childPid)) << a.transcript() << a.linkLog();
    const int child = std::stoi(orvane::test::readWholeFile(childPid));
    ASSERT_GT(child, 0);
    ChildEnder ender{child};
    ASSERT_NO_FATAL_FAILURE(a.endInOrderBy(SIGTERM, 20s));
    ASSERT_FALSE(processEnded(child)) << "the child ended with the program";

    // The next program, with no plugins of its own, names the child (its log is
    // the folder's: the one the first program wrote).
    std::string name = orvane::test::readWholeFile("/proc/" + std::to_string(child) + "/comm");
    const std::string file = fs::read_symlink("/proc/" + std::to_string(child) + "/exe").string();
    ASSERT_FALSE(name.empty());
    name.pop_back();
    const auto roaming = a.dataFolder().parent_path().string();
    const auto noPlugins = (scratch.path() / "no-plugins").string();
    ASSERT_TRUE(b.start(display.name(), {},
                        {{"APPDATA", roaming},
                         {"XDG_CONFIG_HOME", roaming},
                         {"LOCALAPPDATA", noPlugins},
                         {"XDG_DATA_HOME", noPlugins}}));
    const std::string folder = " (" + a.dataFolder().string() + ")";
    const std::string named = "notice This data folder" + folder + " is held by process " + std::to_string(child) +
                              " (" + name + ", " + file +
                              "), not by a running Orvane Link program; choices made here are not saved. End that "
                              "process and this program takes the folder over.\n";
    EXPECT_TRUE(b.process().waitForOutput(named, 30s)) << b.transcript();
    EXPECT_TRUE(orvane::test::waitUntil(
        [&] { return a.linkLog().find(named.substr(7, named.size() - 8)) != std::string::npos; }, 10s))
        << a.linkLog();

    // The child ends: the next try takes the folder and says the process let go of it.
    ::kill(child, SIGKILL);
    ASSERT_TRUE(orvane::test::waitUntil([&] { return processEnded(child); }, 10s));
    EXPECT_TRUE(
        b.process().waitForOutput("notice The process that held this data folder" + folder + " let go of it at ", 10s))
        << b.transcript();
    ASSERT_NO_FATAL_FAILURE(b.endInOrderBy(SIGTERM, 20s));
    EXPECT_EQ(b.process().stdoutText().find("Another Orvane Link program"), std::string::npos) << b.transcript();
    EXPECT_EQ(a.linkLog().find("Another Orvane Link program"), std::string::npos) << a.linkLog();
}

}  // namespace

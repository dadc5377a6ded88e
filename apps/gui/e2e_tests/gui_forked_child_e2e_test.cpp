// orvane-link under Xvfb, in a private network namespace, with a plugin whose
// connect_controller forks a child that sleeps on (its unit linked from the
// start). The child does not keep the data folder: once the program ends, a
// second program on the folder takes it at its next try (one a second),
// while the child still sleeps.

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

TEST(GuiForkedChild, AChildForkedByAPluginDoesNotKeepTheDataFolderOnceTheProgramEnds) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram a, b;
    ASSERT_NO_FATAL_FAILURE(a.installPlugin(scratch.path(), orvane::test::kForkConnect));
    fs::create_directories(a.dataFolder());
    std::ofstream(a.dataFolder() / "enabled-controllers.txt") << "fork-1\n";
    const auto childPid = scratch.path() / "child-pid";
    ASSERT_TRUE(a.start(display.name(), {},
                        {{"ORVANE_TEST_FORK_AFTER_MS", "100000"}, {"ORVANE_TEST_FORK_CHILD_PID", childPid.string()}}));
    // The unit is linked: its plugin forked.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(childPid) || !a.process().running(); }, 30s))
        << a.transcript();
    ASSERT_TRUE(fs::exists(childPid)) << a.transcript() << a.linkLog();
    const int child = std::stoi(orvane::test::readWholeFile(childPid));
    ASSERT_GT(child, 0);
    ChildEnder ender{child};

    // The second program, with no plugins of its own, finds the folder held.
    const auto roaming = a.dataFolder().parent_path().string();
    const auto noPlugins = (scratch.path() / "no-plugins").string();
    ASSERT_TRUE(b.start(display.name(), {},
                        {{"APPDATA", roaming},
                         {"XDG_CONFIG_HOME", roaming},
                         {"LOCALAPPDATA", noPlugins},
                         {"XDG_DATA_HOME", noPlugins}}));
    EXPECT_TRUE(b.process().waitForOutput("notice Another Orvane Link program uses this data folder (", 30s))
        << b.transcript();

    ASSERT_NO_FATAL_FAILURE(a.endInOrderBy(SIGTERM, 20s));
    ASSERT_FALSE(processEnded(child)) << "the forked child ended with the program";
    // The second takes the folder at its next try, the child still asleep.
    EXPECT_TRUE(b.process().waitForOutput("notice The other Orvane Link program left this data folder (", 10s))
        << b.transcript();
    EXPECT_FALSE(processEnded(child));
    ASSERT_NO_FATAL_FAILURE(b.endInOrderBy(SIGTERM, 20s));
}

}  // namespace

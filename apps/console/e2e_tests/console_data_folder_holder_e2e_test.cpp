// The console program with a plugin whose connect_controller forks by the raw
// system call (no fork handlers run): the child sleeps on, holding the data
// folder, after the program has ended. The next start says which process
// holds the folder and what to do, and says nothing of another Orvane Link
// program, as none runs.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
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

TEST(ConsoleDataFolderHolder, AChildOfTheRawForkThatHoldsTheFolderIsNamedAtTheNextStart) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), orvane::test::kRawForkConnect), "");
    const auto childPid = scratch.path() / "child-pid";
    ASSERT_TRUE(
        program.start(orvane::test::discoveryWithin(1000ms), {{"ORVANE_TEST_FORK_CHILD_PID", childPid.string()}}));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(childPid) || !program.process().running(); }, 30s));
    ASSERT_TRUE(fs::exists(childPid)) << program.transcript();
    const int child = std::stoi(orvane::test::readWholeFile(childPid));
    ASSERT_GT(child, 0);
    ChildEnder ender{child};
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
    ASSERT_FALSE(processEnded(child)) << "the child ended with the program";

    // The next start; a child its own plugin forks ends at once.
    const std::string name = orvane::test::readWholeFile("/proc/" + std::to_string(child) + "/comm");
    const std::string file = fs::read_symlink("/proc/" + std::to_string(child) + "/exe").string();
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(1000ms), {{"ORVANE_TEST_RAW_FORK_SLEEP_MS", "0"}}));
    const std::string line = "This data folder (" + program.dataFolder().string() + ") is held by process " +
                             std::to_string(child) + " (" + name.substr(0, name.size() - 1) + ", " + file +
                             "), not by a running Orvane Link program; this run only adds to the log. End that "
                             "process, then start again.\n";
    EXPECT_TRUE(program.waitForOutputWhileRunning(line, 30s)) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
    EXPECT_EQ(program.out().find("Another Orvane Link program"), std::string::npos) << program.transcript();
    EXPECT_FALSE(processEnded(child));
}

}  // namespace

// The console program, inside a private network namespace, stopped from
// outside (SIGSTOP, as Ctrl+Z or a debugger does) for 10 s and continued:
// once inside its own load of a library whose constructor takes 3 s, and once
// inside a connect_controller that takes 1.5 s. Time stopped counts for
// nobody: nothing is held, no call is named as not returning, both units
// link, and the next start holds nothing either.
//
// And a busy machine is no evidence: a library whose constructor uses 4 s of
// processor time, with the program pinned to one processor beside two busy
// loops, loads (in its trial and in the program) and is not held.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin/timed_plugins.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/starved_core.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::ConsoleProgram;
using orvane::test::occurrences;
using orvane::test::programBound;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What no start may say of a plugin that did nothing wrong.
void expectNothingHeldOrNamed(const std::string& log) {
    EXPECT_FALSE(contains(log, "is held")) << log;
    EXPECT_FALSE(contains(log, "it is held")) << log;
    EXPECT_FALSE(contains(log, "did not return")) << log;
    EXPECT_FALSE(contains(log, "left out of this start")) << log;
    EXPECT_FALSE(contains(log, "not loaded this start")) << log;
    EXPECT_FALSE(contains(log, "has not returned")) << log;
}

// The program stopped as a whole for `time`, then continued.
void stopFor(ConsoleProgram& program, std::chrono::seconds time) {
    ASSERT_TRUE(program.process().signal(SIGSTOP)) << program.transcript();
    // The stop itself is the case: it lasts this long, whatever the machine does.
    std::this_thread::sleep_for(time);
    ASSERT_TRUE(program.process().signal(SIGCONT)) << program.transcript();
}

}  // namespace

TEST(ConsoleStopped, AStopFromOutsideDuringALoadAndAConnectHoldsAndNamesNobody) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), orvane::test::kSleepLoad), "");
    ASSERT_EQ(program.installPlugin(scratch.path(), orvane::test::kSleepConnect), "");
    const auto loading = scratch.path() / "loading";
    const auto connecting = scratch.path() / "connecting";
    const std::map<std::string, std::string> marks{{"ORVANE_TEST_LOAD_MARK", loading.string()},
                                                   {"ORVANE_TEST_CONNECT_MARK", connecting.string()}};
    const auto options = orvane::test::discoveryWithin(4000ms);
    ASSERT_TRUE(program.start(options, marks));

    // Inside the program's own load of the 3 s constructor (after its trial).
    ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(loading); }, programBound(30s)))
        << program.transcript() << program.log();
    ASSERT_NO_FATAL_FAILURE(stopFor(program, 10s));
    // Inside the 1.5 s connect.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(connecting); }, programBound(30s)))
        << program.transcript() << program.log();
    ASSERT_NO_FATAL_FAILURE(stopFor(program, 10s));

    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", programBound(30s)))
        << program.transcript() << program.log();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
    EXPECT_EQ(occurrences(program.out(), "timed-1"), 2u) << program.transcript();
    EXPECT_FALSE(contains(program.out(), "Skipping")) << program.transcript();
    expectNothingHeldOrNamed(program.log());

    // The next start: nothing held from the stopped one.
    std::filesystem::remove(loading);
    std::filesystem::remove(connecting);
    const auto before = program.logSize();
    ASSERT_TRUE(program.startAfresh(options, marks));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", programBound(30s)))
        << program.transcript() << program.logSince(before);
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
    EXPECT_EQ(occurrences(program.out(), "timed-1"), 2u) << program.transcript();
    expectNothingHeldOrNamed(program.logSince(before));
}

TEST(ConsoleStopped, ALibraryThatWorksWhileTheProgramIsStarvedIsNotHeld) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(240s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), orvane::test::kSpinLoad), "");
    {
        // The program and two busy loops on one processor: its load gets a
        // third of it, so 4 s of processor time take some 12 s, twice.
        const orvane::test::StarvedCore starved(2);
        ASSERT_TRUE(starved.ready(2));
        ASSERT_TRUE(program.start(orvane::test::discoveryWithin(2000ms), {{"ORVANE_TEST_LOAD_MS", "4000"}}));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", programBound(180s)))
            << program.transcript() << program.log();
    }
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
    EXPECT_TRUE(contains(program.out(), "timed-1")) << program.transcript();
    expectNothingHeldOrNamed(program.log());
    EXPECT_FALSE(contains(program.log(), "could not be checked")) << program.log();
}

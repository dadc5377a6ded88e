// The console program with plugins whose own threads call the host's
// callbacks, inside a private network namespace: a thread that logs and
// reports until the process ends never makes the exit crash, and a plugin
// that logs a thousand lines a second hides neither another plugin's error
// line nor how many of its own lines were left out.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether some "<prefix><a number><suffix>" stands in `text`.
bool hasCount(const std::string& text, const std::string& prefix, const std::string& suffix) {
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const auto digits = at + prefix.size();
        const auto end = text.find_first_not_of("0123456789", digits);
        if (end != digits && end != std::string::npos && text.compare(end, suffix.size(), suffix) == 0) return true;
    }
    return false;
}

// SIGINT ends the program within the stop's bound; its exit code.
std::optional<int> interrupt(orvane::test::ConsoleProgram& program) {
    const auto status = program.endBy(SIGINT, 3s);
    EXPECT_TRUE(status) << "still running 3 s after SIGINT\n" << program.transcript() << program.log();
    return status;
}

TEST(ConsolePluginCallbacks, APluginThreadThatCallsTheHostUntilTheProcessEndsNeverCrashesTheExit) {
    // Ten program runs: most of the test's own time limit.
    RUN_IN_PRIVATE_NETWORK_WITHIN(55s);
    int clean = 0;
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A fresh program folder each run: its output and log then tell of this run only.
        orvane::test::TempDir scratch;
        orvane::test::ConsoleProgram program;
        ASSERT_EQ(program.installPlugin(scratch.path(), ORVANE_TEST_LOG_TICKS_PLUGIN, "com.example.logticks",
                                        "Log Ticks Plugin", "LogTicks"),
                  "");
        ASSERT_TRUE(program.start(orvane::test::discoveryWithin(2s)));
        ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 30s)) << program.transcript() << program.log();
        // The thread logs, and reports on the controller it was handed.
        ASSERT_TRUE(orvane::test::waitUntil(
            [&] {
                const std::string log = program.log();
                return contains(log, "log thread tick") && contains(log, "logticks.tick reported: still here");
            },
            20s))
            << program.transcript() << program.log();
        const auto status = interrupt(program);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << program.transcript();
        if (*status == 0) ++clean;
    }
    std::cout << "[ exits ] " << clean << " of 10 runs ended with exit 0\n";
    EXPECT_EQ(clean, 10);
}

TEST(ConsolePluginCallbacks, APluginLoggingAThousandLinesASecondHidesNeitherAnotherPluginsErrorNorItsOwnCount) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), ORVANE_TEST_CHATTY_PLUGIN, "com.example.chatty", "Chatty Plugin",
                                    "Chatty"),
              "");
    ASSERT_EQ(program.installPlugin(scratch.path(), ORVANE_TEST_ONE_ERROR_PLUGIN, "com.example.quiet", "Quiet Plugin",
                                    "Quiet"),
              "");
    // The quiet plugin logs its error once the chatty one has logged 100 lines.
    const auto mark = scratch.path() / "chatty";
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s), {{"ORVANE_TEST_LOG_MARK", mark.string()}}));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 30s)) << program.transcript() << program.log();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(mark); }, 20s))
        << "the chatty plugin never logged 100 lines\n"
        << program.transcript();
    EXPECT_TRUE(
        orvane::test::waitUntil([&] { return contains(program.log(), "quiet plugin: the one error line"); }, 20s))
        << program.log();
    EXPECT_TRUE(orvane::test::waitUntil(
        [&] {
            return hasCount(program.log(),
                            "Plugin com.example.chatty: ", " log lines left out (more than 10 a second)");
        },
        20s))
        << program.log();
    EXPECT_EQ(interrupt(program), 0) << program.transcript();
    const std::string log = program.log();
    EXPECT_FALSE(contains(log, "Plugin com.example.quiet: ")) << "the quiet plugin had nothing left out\n" << log;
}

}  // namespace

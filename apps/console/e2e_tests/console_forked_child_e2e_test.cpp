// The console program with a plugin whose connect_controller forks without
// exec; the child ends 0.5 s later on the thread that was inside the call,
// by exit(0) or by writing through a null pointer. The child is not the
// program: it ends as a plain child does, the program streams on and ends 0
// at SIGTERM, nothing in the store says a plugin ended it, and the next
// start holds and names nobody.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct ForkedChildCase {
    const char* name;
    const char* end;       // ORVANE_TEST_FORK_END
    const char* childEnd;  // how the child ends, as the plugin's waiting thread writes it
};

void PrintTo(const ForkedChildCase& c, std::ostream* out) { *out << c.name; }

class ConsoleForkedChild : public ::testing::TestWithParam<ForkedChildCase> {};

TEST_P(ConsoleForkedChild, TheChildsEndIsNotTheProgramsAndTheNextStartHoldsNothing) {
    const ForkedChildCase& c = GetParam();
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    const auto& plugin = orvane::test::kForkConnect;
    ASSERT_EQ(program.installPlugin(scratch.path(), plugin), "");
    const std::vector<std::string> options = orvane::test::discoveryWithin(1000ms);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        const auto childEnd = scratch.path() / ("child-end-" + std::to_string(run));
        auto environment = orvane::test::crashByTheSignal();
        // A forked child's leak check at its exit takes what the program's
        // other threads hold for lost and ends it with 1: no plain child's end.
        environment["ASAN_OPTIONS"] += ":detect_leaks=0";
        environment["ORVANE_TEST_FORK_END"] = c.end;
        environment["ORVANE_TEST_FORK_CHILD_END"] = childEnd.string();
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(options, environment));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
            << program.transcript() << program.logSince(logStart);
        EXPECT_TRUE(contains(program.out(), "fork-1")) << program.transcript();
        // The child has ended; the program runs on and streams.
        ASSERT_TRUE(orvane::test::waitUntil(
            [&] { return std::filesystem::exists(childEnd) || !program.process().running(); }, 30s));
        ASSERT_TRUE(program.process().running()) << program.transcript() << program.logSince(logStart);
        EXPECT_EQ(orvane::test::readWholeFile(childEnd), c.childEnd) << program.transcript();
        orvane::test::streamAMoment();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
        // Nothing in the store says a plugin ended a program.
        for (const auto& entry : std::filesystem::directory_iterator(program.pluginFolder())) {
            EXPECT_EQ(entry.path().filename().string().rfind(".plugin-", 0), std::string::npos) << entry.path();
        }
        const std::string log = program.logSince(logStart);
        EXPECT_FALSE(contains(log, "when the program last ended unexpectedly")) << log;
        EXPECT_FALSE(contains(log, "is held")) << log;
        EXPECT_FALSE(contains(log, std::string("Plugin: ") + plugin.id + " (")) << log;
    }
}

const ForkedChildCase kForkedChildEnds[] = {
    {"the_child_calls_exit", "exit", "exit 0\n"},
    {"the_child_writes_through_a_null_pointer", "crash", "signal 11\n"},
};

INSTANTIATE_TEST_SUITE_P(EachEnd, ConsoleForkedChild, ::testing::ValuesIn(kForkedChildEnds),
                         [](const ::testing::TestParamInfo<ForkedChildCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace

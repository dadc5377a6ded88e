// The console program, inside a private network namespace, with a library
// whose constructor hangs only in the program (it passes its trial in the
// helper), installed beside the example plugin whose id sorts after it. Its
// load is left behind and keeps the system loader's lock: the loader starts
// no further load in that start and names, once, the plugins it did not
// load and why; the hung library is held. SIGTERM ends the program in order
// with 0 within 3 s (its stop needs nothing of that lock). The next start
// leaves the hung library out and links the example's unit in its usual
// discovery time.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::ConsoleProgram;
using orvane::test::occurrences;
using orvane::test::programBound;

const orvane::test::MisbehavingPlugin& kHung = orvane::test::kCtorHangProgram;
const std::string kLeftOutLine =
    "Plugin: com.example.point not loaded this start: com.example.ctorhangprogram's library is still loading";

}  // namespace

TEST(ConsoleLoadLeftBehind, NoLoadWaitsBehindAHungOneAndTheStopNeedsNoneOfItsLock) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    ASSERT_EQ(program.installPlugin(scratch.path(), kHung), "");

    // A discovery without a time limit: the program runs until the signal.
    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "0"}));
    // The hung load's 5 s, its trial's and the trial's of the example.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return program.log().find(kLeftOutLine) != std::string::npos; },
                                        programBound(30s)))
        << program.transcript() << program.log();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
    const std::string log = program.log();
    EXPECT_EQ(occurrences(log, kLeftOutLine), 1u) << log;
    EXPECT_EQ(occurrences(log, "Plugin: com.example.ctorhangprogram ("), 1u) << log;
    EXPECT_NE(
        log.find(
            "its load did not return in the program: did not finish loading within 5 s; it is held and not loaded."),
        std::string::npos)
        << log;
    // The example's load was never started, so it never waited on the lock.
    EXPECT_EQ(occurrences(log, "com.example.point: load did not return"), 0u) << log;

    // The next start leaves the hung library out and links the example's unit.
    const std::size_t before = program.logSize();
    ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(1000ms)));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
    const std::string next = program.logSince(before);
    EXPECT_EQ(occurrences(next, "Plugin: com.example.ctorhangprogram is held. Held: its load did not return"), 1u)
        << next;
    EXPECT_EQ(occurrences(next, "not loaded this start"), 0u) << next;
}

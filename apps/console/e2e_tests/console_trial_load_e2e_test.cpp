// The console program with plugin libraries that misbehave while they load,
// inside a private network namespace: a constructor that never returns (its
// library installed under an id before and after the example's, so either
// would load first), one that crashes, and one whose setting reads (part of
// its load) never return. The program starts, links the
// example's unit, names each held library with its id and reason, and
// SIGTERM ends it in order with 0 within 3 s. The next start leaves them
// out without trying them again.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::ConsoleProgram;
using orvane::test::programBound;

using orvane::test::occurrences;

struct HeldLibrary {
    orvane::test::MisbehavingPlugin plugin;
    const char* reason;
};

const HeldLibrary kHeld[] = {
    {orvane::test::kCtorHang, "its library did not finish loading within 5 s"},
    // The same library under an id the store orders after the example's.
    {{ORVANE_TEST_CTOR_HANG_PLUGIN, "org.example.ctorhang", "Late Hang", "LateHang"},
     "its library did not finish loading within 5 s"},
    {orvane::test::kCtorCrash, "crashed while loading (SIGSEGV)"},
    // Its setting definitions, read as part of the load, never return.
    {orvane::test::kHangSettingCount, "its library did not finish loading within 5 s"},
};

// SIGTERM ends the run within 3 s with 0, through its orderly stop.
void terminateInOrder(ConsoleProgram& program, std::size_t logFrom) {
    ASSERT_TRUE(program.process().signal(SIGTERM));
    const auto status = program.waitForOrderlyEnd(3s);
    if (!status) program.process().kill();
    ASSERT_TRUE(status) << "still running 3 s after SIGTERM\n" << program.transcript() << program.log();
    EXPECT_EQ(*status, 0) << program.transcript();
    EXPECT_EQ(occurrences(program.logSince(logFrom), "Link stopped."), 1u) << program.logSince(logFrom);
}

}  // namespace

TEST(ConsoleTrialLoad, LibrariesThatHangOrCrashWhileLoadingAreHeldAndTheOtherPluginLinks) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    for (const auto& held : kHeld) {
        ASSERT_EQ(program.installPlugin(scratch.path(), held.plugin.library, held.plugin.id, held.plugin.displayName,
                                        held.plugin.controllerType),
                  "");
    }
    const std::vector<std::string> options{"--discovery-timeout-ms", std::to_string(programBound(1000ms).count())};

    ASSERT_TRUE(program.start(options));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateInOrder(program, 0));
    const std::string log = program.log();
    for (const auto& held : kHeld) {
        SCOPED_TRACE(held.plugin.id);
        const std::string line = "Plugin: " + std::string(held.plugin.id) + " (";
        const std::string why = std::string(held.reason) + "; it is held and not loaded.";
        EXPECT_EQ(occurrences(log, line), 1u) << log;
        EXPECT_NE(log.find(why), std::string::npos) << log;
        EXPECT_NE(log.find("--enable-controller-type " + std::string(held.plugin.id)), std::string::npos) << log;
    }
    EXPECT_EQ(occurrences(log, "did not return"), 0u) << log;

    // The next start leaves them out at once, and says so once each.
    const std::size_t before = program.logSize();
    ASSERT_TRUE(program.startAfresh(options));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateInOrder(program, before));
    const std::string again = program.logSince(before);
    for (const auto& held : kHeld) {
        EXPECT_EQ(occurrences(again, "Plugin: " + std::string(held.plugin.id) + " is held. Held: " + held.reason), 1u)
            << again;
    }
    EXPECT_EQ(occurrences(again, "it is held and not loaded"), 0u) << again;
}

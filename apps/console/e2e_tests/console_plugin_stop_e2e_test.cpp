// The console program linked to a plugin with a call that never returns,
// inside a private network namespace: SIGINT or SIGTERM still ends it with
// code 0 within 3 s, and the log names the stuck call once.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::occurrences;

// Each case takes the same path: pack and install the plugin, start the program, stream points
// until the plugin call hangs, then signal and measure. The hang must be proven before the signal
// is sent, or a quick clean exit would pass without testing anything.
TEST(ConsolePluginStop, ASignalEndsTheProgramWithinThreeSecondsWhileAPluginCallNeverReturns) {
    // installPlugin's template reads library, id, displayName and controllerType from this struct
    // by name, so those four fields must keep their names.
    struct Case {
        const char* name;
        const char* library;
        const char* id;
        const char* displayName;
        const char* controllerType;
        // Goes into the expected log line as it stands, so it must match the name the program logs
        // for the call.
        const char* call;
        std::uint32_t senderRate;  // the rate the IDN sender streams at
        int signal;
    };
    const Case cases[] = {
        {"send_points", ORVANE_TEST_STUCK_SEND_PLUGIN, "com.example.stucksend", "Stuck Send Plugin", "StuckSend",
         "send_points", 30000, SIGINT},
        {"send_points, SIGTERM", ORVANE_TEST_STUCK_SEND_PLUGIN, "com.example.stucksend", "Stuck Send Plugin",
         "StuckSend", "send_points", 30000, SIGTERM},
        {"set_point_rate", ORVANE_TEST_STUCK_RATE_PLUGIN, "com.example.stuckrate", "Stuck Rate Plugin", "StuckRate",
         "set_point_rate", 20000, SIGINT},
    };
    RUN_IN_PRIVATE_NETWORK();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a mark file left by the case before can't pass for this one's.
        // Declared before the program, it is also destroyed after it.
        orvane::test::TempDir scratch;
        orvane::test::ConsoleProgram program;
        ASSERT_EQ(program.installPlugin(scratch.path(), c), "");

        const auto mark = scratch.path() / "stuck";
        // The plugin gets the mark's path through the environment; the file's appearance is the
        // test's only sign that the call is stuck.
        ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s), {{"ORVANE_TEST_STUCK_MARK", mark.string()}}));
        ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 30s)) << program.transcript() << program.log();
        orvane::test::PatternStream stream;
        stream.pointRate = c.senderRate;
        // 300 ms at 30000 points a second is 9000 points, at 20000 it is 6000.
        stream.duration = 300ms;
        std::string error;
        ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error)) << error;
        ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(mark); }, 20s))
            << "the plugin call never got stuck\n"
            << program.transcript();

        const auto signalled = std::chrono::steady_clock::now();
        // The 3 s is scaled by programBound, as is the figure in the failure message below; the
        // time measured here is only printed, not checked.
        const auto status = program.endBy(c.signal, 3s);
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  signalled);
        // An empty status means no exit in time, so this has to stop the test before *status is
        // read.
        ASSERT_TRUE(status) << "still running " << orvane::test::programBound(3s).count() << " ms after the signal\n"
                            << program.transcript() << program.log();
        EXPECT_EQ(*status, 0) << program.transcript();
        std::cout << "[ stopped ] " << c.name << " stuck: exit " << *status << " after " << tookMs.count() << " ms\n";
        const std::string log = program.log();
        // Counted by the short text first: together with the full line below, this shows that no
        // second report exists in other words or for another call.
        EXPECT_EQ(occurrences(log, "did not return"), 1u) << log;
        EXPECT_EQ(occurrences(log, std::string("Plugin ") + c.id + ": " + c.call +
                                       " did not return (controller stuck-1); left running until the program ends"),
                  1u)
            << log;
        EXPECT_EQ(occurrences(log, "[shutdown]"), 0u) << log;
    }
}

// Every controller of a plugin stuck in a call: the stop waits for them
// together, not 2 s for each in turn.
TEST(ConsolePluginStop, ASignalEndsTheProgramWithinThreeSecondsWhileEveryControllerOfAPluginIsStuck) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), ORVANE_TEST_MANY_STUCK_PLUGIN, "com.example.many", "Many Laser",
                                    "ManyLaser"),
              "");

    const auto mark = scratch.path() / "stuck";
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s), {{"ORVANE_TEST_STUCK_MARK", mark.string()}}));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 30s)) << program.transcript() << program.log();
    // No points are sent in this test: the controllers get stuck without a sender.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(mark); }, 20s))
        << "the controllers never got stuck\n"
        << program.transcript();
    // A failed ASSERT inside endInOrderBy returns only from that method; the wrapper ends the test
    // here too.
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
    const std::string log = program.log();
    // Proves that the stop really faced many controllers: 32 waited for in turn at 2 s each would
    // take 64 s, far past the 3 s bound.
    EXPECT_EQ(occurrences(log, "Linked Many Laser"), 32u) << log;
    EXPECT_EQ(occurrences(log, "did not return"), 1u) << log;
    // The text stops at "many-" because any of the 32 may be the one named; one line stands for
    // them all.
    EXPECT_EQ(occurrences(log, "Plugin com.example.many: send_points did not return (controller many-"), 1u) << log;
}

}  // namespace

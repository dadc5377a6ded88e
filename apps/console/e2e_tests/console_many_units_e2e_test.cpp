// The console program with one plugin of more controllers than the IDN host
// serves, beside another plugin's unit, inside a private network namespace:
// the start links what the host can serve, the other plugin's unit among
// them, names what was left out in one line, and SIGTERM ends it cleanly.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::occurrences;

TEST(ConsoleManyUnits, APluginWithMoreUnitsThanTheHostServesLosesOnlyItsOwnExtraOnes) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(50s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), ORVANE_TEST_MANY300_PLUGIN, "com.example.many", "Many Laser",
                                    "ManyLaser"),
              "");
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");

    // Discovery ends once what was found has stayed the same for a while.
    const auto discoveryMs = orvane::test::programBound(5s).count();
    ASSERT_TRUE(program.start({"--discovery-timeout-ms", std::to_string(discoveryMs)}));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", orvane::test::programBound(15s)))
        << program.transcript() << program.log();

    const std::string log = program.log();
    // The plugin keeps 256 of its 300; the host serves 255 in all.
    EXPECT_EQ(occurrences(log, "Linked Many Laser "), 254u) << log;
    EXPECT_EQ(occurrences(log, ":example-1] via IDN -> OL "), 1u) << log;
    EXPECT_EQ(occurrences(log, "IDN serves at most 255 controllers: 2 left out (ManyLaser 2): many-254, many-255"), 1u)
        << log;
    EXPECT_EQ(occurrences(log, "left out ("), 1u) << log;

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.process().signal(SIGTERM));
    const auto status = program.waitForOrderlyEnd(3s);
    if (!status) program.process().kill();
    ASSERT_TRUE(status) << "still running after SIGTERM\n" << program.transcript() << program.log();
    EXPECT_EQ(*status, 0) << program.transcript();
    std::cout
        << "[ stopped ] 255 units: exit " << *status << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count()
        << " ms\n";
    const std::string after = program.log();
    EXPECT_EQ(occurrences(after, "Link stopped."), 1u) << after;
    // Every teardown call returned at once: none is named as left behind.
    EXPECT_EQ(occurrences(after, "did not return"), 0u) << after;
}

}  // namespace

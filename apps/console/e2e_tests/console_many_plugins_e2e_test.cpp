// The console program with 65 plugins, inside a private network namespace:
// the last one loaded starts a thread of its own that crashes. The first
// start dies of it; the next names that plugin and holds it, and the one
// after leaves it out. However many plugins are loaded, each one's code is known.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string numberedId(int n) {
    char id[64];
    std::snprintf(id, sizeof id, "com.example.numbered%02d", n);
    return id;
}

TEST(ConsoleManyPlugins, ACrashOnAThreadOfThe65thPluginsOwnIsNamedAndHeld) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    constexpr int kPlugins = 65;
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    // One library, a plugin per package: it takes its id from its folder. The
    // store loads them in the order of their ids, so the crashing one is the 65th.
    for (int n = 1; n <= kPlugins; ++n) {
        const std::string id = numberedId(n);
        ASSERT_EQ(program.installPlugin(scratch.path(), ORVANE_TEST_NUMBERED_PLUGIN, id, id, id), "") << id;
    }
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const std::string crashing = numberedId(kPlugins);
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_CRASHING_PLUGIN_ID"] = crashing;
    const std::vector<std::string> options = orvane::test::discoveryWithin(1000ms);

    const auto died = program.startToItsEnd(options, false, environment);
    ASSERT_TRUE(died) << "the plugin did not end the program\n" << program.transcript();
    ASSERT_EQ(*died, 128 + SIGSEGV) << program.transcript() << program.log();

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the crash");
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(options, environment));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 60s))
            << program.transcript() << program.logSince(logStart);
        EXPECT_TRUE(contains(program.out(), "example-1")) << program.transcript();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
        const std::string log = program.logSince(logStart);
        if (run == 1) {
            EXPECT_TRUE(contains(log, "Plugin: " + crashing + " (")) << log;
            EXPECT_TRUE(contains(log, "was on a thread it started when the program last ended")) << log;
            EXPECT_EQ(orvane::test::occurrences(log, "when the program last ended unexpectedly"), 1u) << log;
        } else {
            EXPECT_TRUE(contains(log, "Plugin: " + crashing + " is held.")) << log;
            EXPECT_FALSE(contains(log, "when the program last ended unexpectedly")) << log;
        }
    }
}

}  // namespace

// The console program with a plugin that crashes or hangs in discover,
// inside a private network namespace, beside a well-behaved plugin. A crash:
// the first start dies in the plugin; the next names the plugin, holds it and
// runs with the other plugin; later starts hold it too until it is installed
// again.
// A hang: SIGINT during the start ends the program at once; a start with a
// discovery time leaves the call behind at its end, names it and links the
// other plugin's controller; the call left behind is no crash at the next
// start, which tries the plugin again.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using orvane::test::ConsoleProgram;

using orvane::test::streamAMoment;

// The broken plugin built from `library` (packaged with the identity the
// library carries), and the example plugin beside it.
void installBrokenBesideExample(ConsoleProgram& program, const std::filesystem::path& scratch,
                                const std::string& library) {
    ASSERT_EQ(program.installPlugin(scratch, library, "com.example.broken", "Broken Laser From Library",
                                    "BrokenLaserFromLibrary"),
              "");
    ASSERT_EQ(program.installExamplePlugin(scratch, ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
}

TEST(ConsolePluginCrash, APluginThatCrashesInDiscoverIsNamedAndHeldUntilItIsInstalledAgain) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    installBrokenBesideExample(program, scratch.path(), ORVANE_TEST_CRASH_PLUGIN);

    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
    const auto crashed = program.process().waitExit(orvane::test::programBound(30s));
    ASSERT_TRUE(crashed) << program.transcript();
    EXPECT_EQ(*crashed, 128 + SIGABRT) << program.transcript();

    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 30s)) << program.transcript() << program.log();
    const std::string named = "Plugin: com.example.broken (" +
                              std::filesystem::weakly_canonical(program.pluginFolder()).string() +
                              "/packages/com.example.broken/";
    EXPECT_TRUE(contains(program.log(), named)) << program.log();
    EXPECT_TRUE(contains(program.log(), "was inside discover when the program last ended unexpectedly"))
        << program.log();
    EXPECT_TRUE(contains(program.log(), "Plugin: loaded")) << program.log();
    ASSERT_NO_FATAL_FAILURE(program.stop());
    // The package is still installed.
    EXPECT_TRUE(std::filesystem::exists(program.pluginFolder() / "packages" / "com.example.broken"));

    // Held: the start after that leaves it out again and says so. The runs
    // share one output file: the last run's text must not pass for this one's.
    std::filesystem::remove(program.root() / "stdout.txt");
    std::filesystem::remove(program.root() / "stderr.txt");
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_TRUE(contains(program.log(), "Plugin: com.example.broken is held.")) << program.log();
    ASSERT_NO_FATAL_FAILURE(program.stop());

    // Installed again, it is tried again (and this one crashes again).
    installBrokenBesideExample(program, scratch.path(), ORVANE_TEST_CRASH_PLUGIN);
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
    const auto again = program.process().waitExit(orvane::test::programBound(30s));
    ASSERT_TRUE(again) << program.transcript();
    EXPECT_EQ(*again, 128 + SIGABRT) << program.transcript();
}

constexpr const char* kInside = "hang plugin: inside discover";
constexpr const char* kLeftBehind = "Plugin com.example.broken: discover did not return";
constexpr const char* kCancelled = "Plugin com.example.broken: discover was cancelled by the stop";
constexpr const char* kCrashNote = "when the program last ended unexpectedly";

TEST(ConsolePluginCrash, ADiscoverThatNeverReturnsHoldsNeitherTheStartNorTheStopAndIsNoCrash) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::TempDir scratch;
    ConsoleProgram program;

    installBrokenBesideExample(program, scratch.path(), ORVANE_TEST_HANG_PLUGIN);

    // SIGINT while the start waits for the hung call, long before its discovery time ends.
    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "60000"}));
    ASSERT_TRUE(program.process().waitForOutput(kInside, 30s)) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
    // The stop ended the wait: the call was cut short, not late.
    EXPECT_TRUE(contains(program.log(), kCancelled)) << program.log();
    EXPECT_FALSE(contains(program.log(), kLeftBehind)) << program.log();

    // The next start reports no crash, tries the plugin again, leaves its call
    // behind at the end of the discovery time and links the other plugin.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The runs share one output file: the last run's text must not pass for this one's.
        std::filesystem::remove(program.root() / "stdout.txt");
        std::filesystem::remove(program.root() / "stderr.txt");
        ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
        ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 30s)) << program.transcript() << program.log();
        EXPECT_TRUE(contains(program.transcript(), kInside)) << program.transcript();
        EXPECT_TRUE(contains(program.transcript(), kLeftBehind)) << program.transcript();
        EXPECT_TRUE(contains(program.transcript(), "example-1")) << program.transcript();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
        EXPECT_FALSE(contains(program.log(), kCrashNote)) << program.log();
    }
}

// A program ended from outside while a plugin call ran (kill -9, a second
// signal during the stop) is no crash of the plugin's: the next start links
// its unit and holds nothing.
struct OutsideEndCase {
    const char* name;
    orvane::test::MisbehavingPlugin plugin;
    // Once the slow call is reached: kill -9 at once, or the stop began
    // (SIGTERM) and a second SIGTERM comes while the call runs.
    bool secondSignal;
};

void PrintTo(const OutsideEndCase& c, std::ostream* out) { *out << c.name; }

class ConsoleOutsideEnd : public ::testing::TestWithParam<OutsideEndCase> {};

TEST_P(ConsoleOutsideEnd, TheNextStartLinksThePluginsUnitAndHoldsNothing) {
    const OutsideEndCase& c = GetParam();
    RUN_IN_PRIVATE_NETWORK_WITHIN(50s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), c.plugin), "");
    const auto mark = scratch.path() / "reached";
    // The start waits for a connect within the discovery time: 3 s of connect fit.
    const std::vector<std::string> options{"--discovery-timeout-ms", "8000"};
    ASSERT_TRUE(program.startAfresh(options, {{"ORVANE_TEST_STUCK_MARK", mark.string()}}));
    if (c.secondSignal) {
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
        ASSERT_TRUE(program.process().signal(SIGTERM));
    }
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return std::filesystem::exists(mark) || !program.process().running(); }, 30s));
    ASSERT_TRUE(std::filesystem::exists(mark)) << "the slow call was never reached\n" << program.transcript();
    if (c.secondSignal) {
        ASSERT_TRUE(program.process().signal(SIGTERM));
    } else {
        program.process().kill();
    }
    ASSERT_TRUE(program.process().waitExit(orvane::test::programBound(3s))) << program.transcript();
    // Nothing in the store says a plugin crashed.
    for (const auto& entry : std::filesystem::directory_iterator(program.pluginFolder())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".plugin-", 0), std::string::npos) << entry.path();
    }

    const auto logStart = program.logSize();
    ASSERT_TRUE(program.startAfresh(options));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
        << program.transcript() << program.logSince(logStart);
    EXPECT_TRUE(contains(program.out(), "bad-1")) << program.transcript();
    EXPECT_FALSE(contains(program.out(), "Skipping")) << program.transcript();
    const std::string log = program.logSince(logStart);
    EXPECT_FALSE(contains(log, kCrashNote)) << log;
    EXPECT_FALSE(contains(log, "is held")) << log;
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
}

const OutsideEndCase kOutsideEnds[] = {
    {"kill_during_connect", orvane::test::kSlowConnect, false},
    {"second_SIGTERM_during_destroy_controller", orvane::test::kSlowDestroyController, true},
};

INSTANTIATE_TEST_SUITE_P(EachEnd, ConsoleOutsideEnd, ::testing::ValuesIn(kOutsideEnds),
                         [](const ::testing::TestParamInfo<OutsideEndCase>& row) {
                             return std::string(row.param.name);
                         });

// A plugin that calls exit(3) inside send_points ends the first start with 3;
// the next two run, the first naming the plugin and that it called exit, the
// second saying it is held.
TEST(ConsolePluginCrash, APluginThatCallsExitInsideSendPointsIsNamedAndHeld) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(50s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    const auto& plugin = orvane::test::kExitSend;
    ASSERT_EQ(program.installPlugin(scratch.path(), plugin), "");
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");

    const std::vector<std::string> options = orvane::test::discoveryWithin(1000ms);
    // The plugin's exit leaves the program's threads running and its memory
    // held: a sanitizer would report that and end with its own code instead.
    const std::map<std::string, std::string> exitAsThePluginAsks{{"TSAN_OPTIONS", "report_thread_leaks=0"},
                                                                 {"ASAN_OPTIONS", "detect_leaks=0"}};
    const auto ended = program.startToItsEnd(options, true, exitAsThePluginAsks);
    ASSERT_TRUE(ended) << "the plugin did not end the program\n" << program.transcript();
    ASSERT_EQ(*ended, 3) << program.transcript() << program.log();

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the exit");
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(options));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
            << program.transcript() << program.logSince(logStart);
        EXPECT_TRUE(contains(program.out(), "example-1")) << program.transcript();
        streamAMoment();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
        const std::string log = program.logSince(logStart);
        if (run == 1) {
            EXPECT_TRUE(contains(log, std::string("Plugin: ") + plugin.id + " (")) << log;
            EXPECT_TRUE(contains(log, "was inside send_points (it called exit) when the program last ended")) << log;
        } else {
            EXPECT_TRUE(contains(log, std::string("Plugin: ") + plugin.id + " is held.")) << log;
        }
    }
}

// A plugin that ends the program in a way no call of the host's catches by
// itself: a thread of its own that crashes, a stack overflow inside a call,
// an exception out of a call. The first start dies of it; the next names the
// plugin and what it was in, holds it and links the example plugin's unit;
// the start after says it is held and runs. Each stop is the program's own.
struct PluginEndCase {
    const char* name;
    orvane::test::MisbehavingPlugin plugin;
    int end;            // how the first start ends: 128 + the signal it dies of, or its exit code
    const char* where;  // where the next start says the plugin was
    bool streams;       // the plugin's fault needs points sent
    std::map<std::string, std::string> environment = orvane::test::crashByTheSignal();
};

void PrintTo(const PluginEndCase& c, std::ostream* out) { *out << c.name; }

class ConsolePluginEnd : public ::testing::TestWithParam<PluginEndCase> {};

TEST_P(ConsolePluginEnd, TheFirstStartDiesTheNextNamesAndHoldsThePluginAndTheOneAfterRuns) {
    const PluginEndCase& c = GetParam();
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), c.plugin), "");
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const std::vector<std::string> options = orvane::test::discoveryWithin(1000ms);

    const auto died = program.startToItsEnd(options, c.streams, c.environment);
    ASSERT_TRUE(died) << "the plugin did not end the program\n" << program.transcript();
    ASSERT_EQ(*died, c.end) << program.transcript() << program.log();

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the crash");
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(options));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
            << program.transcript() << program.logSince(logStart);
        EXPECT_TRUE(contains(program.out(), "example-1")) << program.transcript();
        if (c.streams) streamAMoment();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
        const std::string log = program.logSince(logStart);
        if (run == 1) {
            EXPECT_TRUE(contains(log, std::string("Plugin: ") + c.plugin.id + " (")) << log;
            EXPECT_TRUE(contains(log, std::string(" was ") + c.where + " when the program last ended")) << log;
        } else {
            EXPECT_TRUE(contains(log, std::string("Plugin: ") + c.plugin.id + " is held.")) << log;
            EXPECT_FALSE(contains(log, "when the program last ended unexpectedly")) << log;
        }
    }
}

const PluginEndCase kPluginEnds[] = {
    {"a_thread_of_its_own_crashes", orvane::test::kThreadCrash, 128 + SIGSEGV, "on a thread it started", false},
    {"a_stack_overflow_in_connect_controller", orvane::test::kOverflowConnect, 128 + SIGSEGV,
     "inside connect_controller", false},
    {"an_exception_out_of_send_points", orvane::test::kThrowSend, 128 + SIGABRT,
     "inside send_points (it threw an exception)", true},
    // 2 s after create_backend, no host call on the thread.
    {"a_thread_of_its_own_calls_exit", orvane::test::kThreadExit, 3, "on a thread it started (it called exit)", false},
    {"a_thread_of_its_own_calls_quick_exit",
     orvane::test::kThreadExit,
     4,
     "on a thread it started (it called quick_exit)",
     false,
     {{"ORVANE_TEST_QUICK_EXIT", "1"}}},
};

INSTANTIATE_TEST_SUITE_P(EachEnd, ConsolePluginEnd, ::testing::ValuesIn(kPluginEnds),
                         [](const ::testing::TestParamInfo<PluginEndCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace

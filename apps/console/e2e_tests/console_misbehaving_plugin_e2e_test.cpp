// The console program with a plugin that makes one of the mistakes plugin
// authors make, inside a private network namespace.
//
// A call that never returns, at the start or at the stop: SIGINT or SIGTERM
// 4 s after the start (or once the program got where the case needs it)
// ends the program within 3 s, with 0, or with the start-failed 1 when the
// plugin's unit was the only one; the log names the call once. A start goes
// on without a unit whose start was left behind.
//
// A crash inside connect_controller or send_points: the first start dies of
// it; the next two starts do not, the first of them names the plugin and the
// call, and the plugin's package stays installed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::ConsoleProgram;
using orvane::test::programBound;

using orvane::test::occurrences;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::int64_t msSince(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then).count();
}

// How the program ended, for a failure's message; empty while it runs.
std::string endedHow(ConsoleProgram& program) {
    if (program.process().running()) return {};
    const auto status = program.process().waitExit(0ms);
    return "the program ended, status " + std::to_string(status ? *status : -1) + "\n";
}

using Plugin = orvane::test::MisbehavingPlugin;
using namespace orvane::test;  // the plugins' identities

// When the signal goes: never before 4 s after the start, and not before
// the program got where the case needs it.
enum class SignalWhen {
    CallReached,  // the plugin's call is inside its hang (the plugin's mark exists)
    LinkRunning,  // the start has ended and the link runs
};

struct HangCase {
    const char* name;
    Plugin plugin;
    const char* call;
    // The example plugin installed too: its unit is left to link, so the
    // start must go on and end in "Link running.".
    bool besideExample;
    // The discovery's bound in the plain build (discoveryWithin); 0: the
    // program's default. A start waits this long for a connect that hangs.
    int discoveryMs;
    int signal;
    SignalWhen when;
};

void PrintTo(const HangCase& c, std::ostream* out) { *out << c.name; }

class ConsoleHungPluginCall : public ::testing::TestWithParam<HangCase> {};

TEST_P(ConsoleHungPluginCall, ASignalEndsTheProgramWithinThreeSecondsAndTheLogNamesTheCallOnce) {
    const HangCase& c = GetParam();
    RUN_IN_PRIVATE_NETWORK_WITHIN(50s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), c.plugin), "");
    if (c.besideExample) {
        ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    }

    const auto mark = scratch.path() / "stuck";
    std::vector<std::string> options;
    if (c.discoveryMs != 0) options = orvane::test::discoveryWithin(std::chrono::milliseconds(c.discoveryMs));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.start(options, {{"ORVANE_TEST_STUCK_MARK", mark.string()}}));

    if (c.when == SignalWhen::CallReached) {
        ASSERT_TRUE(
            orvane::test::waitUntil([&] { return std::filesystem::exists(mark) || !program.process().running(); }, 30s))
            << "the plugin call was never reached\n"
            << program.transcript() << program.log();
        ASSERT_TRUE(std::filesystem::exists(mark)) << "ended before the call was reached\n"
                                                   << program.transcript() << program.log();
    } else {
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
            << "the start did not end in a running link\n"
            << endedHow(program) << program.transcript() << program.log();
    }
    // Until 4 s after the start, unless the program ends by itself before.
    orvane::test::waitUntil(
        [&] { return !program.process().running(); },
        std::chrono::duration_cast<std::chrono::milliseconds>(started + 4s - std::chrono::steady_clock::now()));

    std::optional<int> status;
    bool signalled = false;
    std::int64_t tookMs = 0;
    if (program.process().running()) {
        const auto signalledAt = std::chrono::steady_clock::now();
        signalled = true;
        status = program.endBy(c.signal, 3s);
        tookMs = msSince(signalledAt);
        ASSERT_TRUE(status) << "still running 3 s after the signal\n" << program.transcript() << program.log();
    } else {
        status = program.process().waitExit(0ms);
        ASSERT_TRUE(status);
    }
    std::cout << "[ ended   ] " << c.name << ": exit " << *status << (signalled ? " " : " before the signal, ")
              << tookMs << " ms after the signal, " << msSince(started) << " ms after the start\n";

    if (c.besideExample) {
        // The other unit was left to link: the start went on without this one.
        EXPECT_TRUE(signalled) << program.transcript();
        EXPECT_EQ(*status, 0) << program.transcript();
        EXPECT_TRUE(contains(program.out(), "example-1")) << program.transcript();
    } else if (signalled) {
        // A signal during the start cancels it (0); a start that failed just before gives 1.
        EXPECT_TRUE(*status == 0 || *status == 1) << *status << "\n" << program.transcript();
    } else {
        // Ended by itself: only a start that failed, no unit being left to link.
        EXPECT_EQ(*status, 1) << program.transcript();
    }
    // One line names the call: "did not return" at its own deadline, or
    // "was cancelled by the stop" when the signal ended the wait first.
    const std::string log = program.log();
    const std::string named = std::string("Plugin ") + c.plugin.id + ": " + c.call;
    EXPECT_EQ(occurrences(log, "did not return") + occurrences(log, "was cancelled by the stop"), 1u) << log;
    EXPECT_EQ(occurrences(log, named + " did not return") + occurrences(log, named + " was cancelled by the stop"), 1u)
        << log;
    if (c.when == SignalWhen::LinkRunning) {
        EXPECT_EQ(occurrences(log, named + " did not return"), 1u) << log;
    }
}

const HangCase kHangCases[] = {
    // The unit of a connect that never returns is left out and the example's unit linked.
    {"connect_controller", kHangConnect, "connect_controller", true, 3000, SIGINT, SignalWhen::LinkRunning},
    {"set_point_rate_at_connect", kHangConnectRate, "set_point_rate", true, 3000, SIGINT, SignalWhen::LinkRunning},
    {"set_output_enabled_at_connect", kHangConnectOutput, "set_output_enabled", true, 3000, SIGINT,
     SignalWhen::LinkRunning},
    {"create_backend", kHangCreateBackend, "create_backend", true, 3000, SIGINT, SignalWhen::LinkRunning},
    // The plugin's unit alone: the signal comes while the start waits for the call.
    {"connect_controller_alone_default_discovery", kHangConnect, "connect_controller", false, 0, SIGINT,
     SignalWhen::CallReached},
    {"connect_controller_alone_SIGTERM", kHangConnect, "connect_controller", false, 0, SIGTERM,
     SignalWhen::CallReached},
    // The hang comes with the stop itself.
    {"destroy_controller", kHangDestroyController, "destroy_controller", false, 3000, SIGINT, SignalWhen::LinkRunning},
    {"destroy_backend", kHangDestroyBackend, "destroy_backend", false, 3000, SIGINT, SignalWhen::LinkRunning},
    {"destroy_backend_SIGTERM", kHangDestroyBackend, "destroy_backend", false, 3000, SIGTERM, SignalWhen::LinkRunning},
};

INSTANTIATE_TEST_SUITE_P(EachCall, ConsoleHungPluginCall, ::testing::ValuesIn(kHangCases),
                         [](const ::testing::TestParamInfo<HangCase>& row) { return std::string(row.param.name); });

struct CrashCase {
    const char* name;
    Plugin plugin;
    const char* call;
    // The call is only reached with points to send: an IDN sender streams.
    bool streams;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class ConsoleCrashingPlugin : public ::testing::TestWithParam<CrashCase> {};

// The plugin's library as installed, byte for byte.
std::string installedLibrary(const ConsoleProgram& program, const std::string& id) {
    const auto folder = program.pluginFolder() / "packages" / id;
    if (!std::filesystem::is_directory(folder)) return {};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".so")
            return orvane::test::readWholeFile(entry.path());
    }
    return {};
}

TEST_P(ConsoleCrashingPlugin, TheNextTwoStartsDoNotCrashTheFirstNamesThePluginAndItsCallAndTheStoreStays) {
    const CrashCase& c = GetParam();
    RUN_IN_PRIVATE_NETWORK_WITHIN(50s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), c.plugin), "");
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const std::string library = orvane::test::readWholeFile(c.plugin.library);
    ASSERT_EQ(installedLibrary(program, c.plugin.id), library);

    // The first start dies inside the plugin (a point worker may send before
    // the start has ended, or only once points come).
    const auto crashed = program.startToItsEnd(orvane::test::discoveryWithin(3s), c.streams);
    ASSERT_TRUE(crashed) << "the plugin did not crash the program\n" << program.transcript();
    ASSERT_EQ(*crashed, 128 + SIGSEGV) << program.transcript() << program.log();

    const std::string named = "Plugin: " + std::string(c.plugin.id) + " (" +
                              std::filesystem::weakly_canonical(program.pluginFolder()).string() + "/packages/" +
                              c.plugin.id + "/";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the crash");
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(3s)));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
            << endedHow(program) << program.transcript() << program.logSince(logStart);
        EXPECT_TRUE(contains(program.out(), "example-1")) << program.transcript();
        if (c.streams) streamAMoment();
        ASSERT_TRUE(program.process().running())
            << endedHow(program) << program.transcript() << program.logSince(logStart);
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
        const std::string log = program.logSince(logStart);
        if (run == 1) {
            EXPECT_TRUE(contains(log, named)) << log;
            EXPECT_TRUE(contains(log, std::string("was inside ") + c.call)) << log;
        }
    }
    // Left out, not removed: the package is installed as it was.
    EXPECT_EQ(installedLibrary(program, c.plugin.id), library);
}

const CrashCase kCrashCases[] = {
    {"connect_controller", kCrashConnect, "connect_controller", false},
    {"send_points", kCrashSend, "send_points", true},
};

INSTANTIATE_TEST_SUITE_P(EachCall, ConsoleCrashingPlugin, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& row) { return std::string(row.param.name); });

// A plugin held after a crash at an earlier start: a console cannot install
// it again, so asking for it by hand (--enable-controller-type with its id,
// the type id of a plugin's family) ends the hold; one line says so, its
// unit links, and the next start without the option does not hold it.
TEST(ConsolePluginHold, AskingForAHeldPluginByHandEndsTheHold) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(50s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const auto heldFile = program.pluginFolder() / ".plugin-held";
    {
        std::ofstream held(heldFile, std::ios::binary);
        held << "held com.example.point\t/old/libexample_point_plugin.so\tconnect_controller\n";
    }

    // Held: not loaded, so nothing links.
    ASSERT_TRUE(program.startAfresh({"--discovery-timeout-ms", "300"}));
    const auto heldRun = program.waitForOrderlyEnd(20s);
    ASSERT_TRUE(heldRun) << program.transcript();
    EXPECT_EQ(*heldRun, 1) << program.transcript();
    ASSERT_TRUE(contains(program.log(), "com.example.point is held")) << program.log();

    auto logStart = program.logSize();
    auto askedFor = orvane::test::discoveryWithin(3s);
    askedFor.insert(askedFor.end(), {"--enable-controller-type", "com.example.point"});
    ASSERT_TRUE(program.startAfresh(askedFor));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
        << endedHow(program) << program.transcript() << program.logSince(logStart);
    EXPECT_TRUE(contains(program.out(), "example-1")) << program.transcript();
    EXPECT_EQ(occurrences(program.logSince(logStart),
                          "Plugin: com.example.point is no longer held: the operator asked for it with "
                          "--enable-controller-type"),
              1u)
        << program.logSince(logStart);
    ASSERT_NO_FATAL_FAILURE(program.stop());
    EXPECT_FALSE(contains(orvane::test::readWholeFile(heldFile), "com.example.point"));

    logStart = program.logSize();
    ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(3s)));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
        << endedHow(program) << program.transcript() << program.logSince(logStart);
    EXPECT_TRUE(contains(program.out(), "example-1")) << program.transcript();
    EXPECT_FALSE(contains(program.logSince(logStart), "held")) << program.logSince(logStart);
    ASSERT_NO_FATAL_FAILURE(program.stop());
}

// A thread of the plugin's own calls the host's log every 10 ms, through the
// stop and the program's end: every run ends with 0, none by a signal.
TEST(ConsolePluginLogThread, APluginThreadThatLogsThroughTheStopNeverCrashesTheProgram) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(50s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), kLogThread), "");
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(2s)));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
            << endedHow(program) << program.transcript();
        ASSERT_TRUE(program.process().running()) << endedHow(program) << program.transcript();
        const auto status = program.endBy(SIGINT, 3s);
        ASSERT_TRUE(status) << "still running 3 s after SIGINT\n" << program.transcript();
        ASSERT_EQ(*status, 0) << program.transcript();
    }
}

}  // namespace

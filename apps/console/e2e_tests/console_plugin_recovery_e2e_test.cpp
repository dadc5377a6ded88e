// The console program beside a plugin built on a stand-in vendor SDK shipped
// as a second library (test_support/plugin/modules/recovering_sdk.c), whose
// SIGSEGV handler recovers three faults it expects while the plugin streams,
// and an emulated Ether Dream:
// - recovered by siglongjmp, or by mprotect and return: the run ends with 0,
//   no crash record is left, the next two starts neither hold nor name the
//   plugin and both units stream; a real crash after such recoveries is named
//   at the next start and held at the one after;
// - recovered by siglongjmp on a thread of the SDK's own that then waits for
//   ever (in no call, never faulting again), and the program killed from
//   outside (SIGKILL): the next two starts neither hold nor name the plugin;
// - a handler that returns without mending the fault (a fault loop inside
//   send_points): while it runs the stalled unit is said to keep faulting;
//   after the user's SIGTERM (exit 0) the next start names the plugin for a
//   call that kept faulting, not for an unexpected end, and holds it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/plugin/recovering_plugin.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

using orvane::test::crashRecordsIn;
constexpr const char* kId = orvane::test::kRecoveringId;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The plugin with its SDK beside it; the empty text, or why it was not installed.
std::string installWithItsSdk(orvane::test::ConsoleProgram& program, const fs::path& scratch) {
    fs::create_directories(program.pluginFolder());
    const auto installed = orvane::plugin::installPluginPackageAt(
        program.pluginFolder().string(), orvane::test::writeRecoveringPackage(scratch).string());
    return installed.ok ? std::string() : installed.message.empty() ? "not installed" : installed.message;
}

// Points to both units (IDN services 1 and 2) until `done` holds, within a bound.
bool streamUntil(const std::function<bool()>& done) {
    return orvane::test::waitUntil(
        [&] {
            for (const std::uint8_t service : {1, 2}) {
                orvane::test::PatternStream stream;
                stream.duration = 200ms;
                std::string error;
                if (!orvane::test::sendPatternOverIdn(7255, service, orvane::test::squarePattern(), stream, error))
                    ADD_FAILURE() << error;
            }
            return done();
        },
        orvane::test::programBound(30s));
}

struct RecoveryCase {
    const char* name;
    const char* how;  // how the SDK's handler ends the fault
};

void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class ConsolePluginRecovery : public ::testing::TestWithParam<RecoveryCase> {
protected:
    void SetUp() override { ASSERT_EQ(installWithItsSdk(program_, scratch_.path()), ""); }
    std::map<std::string, std::string> environment(bool crash = false) const {
        auto environment = orvane::test::crashByTheSignal();
        environment["ORVANE_TEST_RECOVER"] = GetParam().how;
        environment["ORVANE_TEST_RECOVER_SENDS"] = sends().string();
        if (crash) environment["ORVANE_TEST_SIGNAL_CRASH"] = "1";
        return environment;
    }
    fs::path sends() const { return scratch_.path() / "sends"; }

    orvane::test::TempDir scratch_;
    orvane::test::ConsoleProgram program_;
};

// A start that streams to the plugin's unit (its three faults recovered) and
// the Ether Dream, ended by `signal` with 0; the log it wrote.
std::string recoveringRun(orvane::test::ConsoleProgram& program, const std::map<std::string, std::string>& environment,
                          const fs::path& sends, orvane::test::EtherDreamEmulator& unit, int signal) {
    fs::remove(sends);
    const auto logStart = program.logSize();
    const auto pointsBefore = unit.points().size();
    EXPECT_TRUE(program.startAfresh(orvane::test::discoveryWithin(3s), environment));
    EXPECT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
    EXPECT_TRUE(contains(program.out(), orvane::test::kRecoveringUnit)) << program.transcript();
    EXPECT_TRUE(streamUntil([&] { return fs::exists(sends) && unit.points().size() > pointsBefore; }))
        << program.transcript() << program.logSince(logStart);
    EXPECT_EQ(orvane::test::readWholeFile(sends), "recovered 3\n");
    EXPECT_GT(unit.points().size(), pointsBefore) << "no point reached the Ether Dream";
    // Gone as soon as the call that recovered returned, not only at the end.
    EXPECT_EQ(crashRecordsIn(program.pluginFolder()), "");
    EXPECT_TRUE(program.process().running()) << program.transcript();
    program.endInOrderBy(signal, 15s);
    return program.logSince(logStart);
}

TEST_P(ConsolePluginRecovery, AFaultThePluginsOwnHandlerRecoversFromIsNoCrash) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    const fs::path store = program_.pluginFolder();

    const std::string first = recoveringRun(program_, environment(), sends(), unit, SIGTERM);
    EXPECT_EQ(crashRecordsIn(store), "");
    int run = 0;
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE("start " + std::to_string(++run) + " after the recoveries");
        const std::string log = recoveringRun(program_, environment(), sends(), unit, signal);
        EXPECT_FALSE(contains(log, "Plugin: " + std::string(kId))) << log;
        EXPECT_FALSE(contains(log, "is held")) << log;
        EXPECT_EQ(crashRecordsIn(store), "");
    }

    // A real crash after three recoveries is still the plugin's.
    fs::remove(sends());
    const auto crashed = program_.startToItsEnd(orvane::test::discoveryWithin(3s), true, environment(/*crash=*/true));
    ASSERT_TRUE(crashed) << program_.transcript();
    EXPECT_EQ(*crashed, 128 + SIGSEGV) << program_.transcript();
    EXPECT_EQ(orvane::test::readWholeFile(sends()), "recovered 3\n");
    for (run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the crash");
        const auto logStart = program_.logSize();
        ASSERT_TRUE(program_.startAfresh(orvane::test::discoveryWithin(3s), environment()));
        ASSERT_TRUE(program_.waitForOutputWhileRunning("Link running.\n", 30s)) << program_.transcript();
        ASSERT_NO_FATAL_FAILURE(program_.endInOrderBy(SIGTERM, 15s));
        const std::string log = program_.logSince(logStart);
        const auto named = log.find("Plugin: " + std::string(kId) + " (");
        EXPECT_EQ(named != std::string::npos, run == 1) << log;
        if (run == 1) {
            EXPECT_TRUE(contains(log, "was inside send_points when the program last ended")) << log;
        } else {
            EXPECT_TRUE(contains(log, "Plugin: " + std::string(kId) + " is held.")) << log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachWay, ConsolePluginRecovery,
                         ::testing::Values(RecoveryCase{"siglongjmp", "longjmp"},
                                           RecoveryCase{"mprotect_and_return", "mprotect"}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& row) { return std::string(row.param.name); });

// The SDK's own thread recovers three faults by siglongjmp and waits for
// ever; the program is then killed from outside. Nothing was a crash: the
// next two starts hold and name nothing, and the plugin's unit streams.
TEST(ConsolePluginRecoveryThenKilled, NoStartAfterHoldsOrNamesThePlugin) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithItsSdk(program, scratch.path()), "");
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    const fs::path store = program.pluginFolder();
    const fs::path sends = scratch.path() / "sends";
    const fs::path ownThread = scratch.path() / "own-thread";
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_RECOVER"] = "thread";
    environment["ORVANE_TEST_RECOVER_SENDS"] = sends.string();
    environment["ORVANE_TEST_RECOVER_THREAD"] = ownThread.string();
    ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(3s), environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
    EXPECT_TRUE(streamUntil([&] { return fs::exists(sends) && fs::exists(ownThread); })) << program.transcript();
    EXPECT_EQ(orvane::test::readWholeFile(ownThread), "recovered 3\n");
    EXPECT_EQ(orvane::test::readWholeFile(sends), "recovered 3\n");
    EXPECT_EQ(crashRecordsIn(store), "");
    ASSERT_TRUE(program.process().running()) << program.transcript();
    program.process().kill();

    environment.erase("ORVANE_TEST_RECOVER_THREAD");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the kill");
        const auto logStart = program.logSize();
        const auto pointsBefore = unit.points().size();
        ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(3s), environment));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
        EXPECT_TRUE(contains(program.out(), orvane::test::kRecoveringUnit)) << program.transcript();
        EXPECT_TRUE(streamUntil([&] { return unit.points().size() > pointsBefore; })) << program.transcript();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
        const std::string log = program.logSince(logStart);
        EXPECT_FALSE(contains(log, "Plugin: " + std::string(kId))) << log;
        EXPECT_FALSE(contains(log, "is held")) << log;
        EXPECT_EQ(crashRecordsIn(store), "");
    }
}

// A handler that returns without mending the fault: send_points never
// returns. After the user's SIGTERM the next start says the call kept
// faulting and holds the plugin.
TEST(ConsolePluginFaultLoop, IsNamedAsACallThatKeptFaulting) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithItsSdk(program, scratch.path()), "");
    // A unit that still links once the plugin is held.
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_RECOVER"] = "loop";
    ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(3s), environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
    const fs::path store = program.pluginFolder();
    // The record says so while the loop runs.
    EXPECT_TRUE(streamUntil([&] { return contains(crashRecordsIn(store), "send_points (it kept faulting)"); }))
        << crashRecordsIn(store) << program.transcript();
    // The live line says why the unit is stalled.
    const std::string stalled =
        ": send_points has not returned for 2 s (controller sig-1): it keeps faulting, its own fault handler returns "
        "without mending the fault; the unit is stalled";
    EXPECT_TRUE(
        orvane::test::waitUntil([&] { return contains(program.log(), stalled); }, orvane::test::programBound(30s)))
        << program.log();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the fault loop");
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(3s), environment));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
        const std::string log = program.logSince(logStart);
        if (run == 1) {
            EXPECT_TRUE(contains(log, "Plugin: " + std::string(kId) + " (")) << log;
            EXPECT_TRUE(contains(log,
                                 " kept faulting inside send_points: its own fault handler returned without "
                                 "mending the fault"))
                << log;
            EXPECT_FALSE(contains(log, "ended unexpectedly")) << log;
        } else {
            EXPECT_TRUE(contains(log, "Plugin: " + std::string(kId) + " is held.")) << log;
        }
        EXPECT_FALSE(contains(program.out(), orvane::test::kRecoveringUnit)) << program.transcript();
    }
}

}  // namespace

// orvane-link under Xvfb, in a private network namespace, beside a plugin
// built on a stand-in vendor SDK shipped as a second library
// (test_support/plugin/modules/recovering_sdk.c) whose SIGSEGV handler
// recovers three faults it expects while the plugin's unit streams (by
// siglongjmp; by mprotect and return): the run ends with 0 on SIGTERM, no
// crash record is left, and the next two starts (ended by SIGTERM, then by
// closing the window) neither hold nor name the plugin and stream to its
// unit again. The same with the faults recovered on a thread of the SDK's
// own that then waits for ever, and the program killed from outside
// (SIGKILL): the next two starts neither hold nor name the plugin.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/plugin/recovering_plugin.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

namespace fs = std::filesystem;

struct GuiRecoveryCase {
    const char* name;
    const char* how;  // how the SDK's handler ends the fault
};

void PrintTo(const GuiRecoveryCase& c, std::ostream* out) { *out << c.name; }

class GuiPluginRecovery : public ::testing::TestWithParam<GuiRecoveryCase> {};

// Points to the unit (IDN service 1) until the plugin says its three probes
// were recovered, within a bound.
bool streamUntilRecovered(GuiProgram& program, const fs::path& sends) {
    return orvane::test::waitUntil(
        [&] {
            orvane::test::PatternStream stream;
            stream.duration = 200ms;
            std::string error;
            (void)orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error);
            return fs::exists(sends) || !program.process().running();
        },
        orvane::test::programBound(30s));
}

TEST_P(GuiPluginRecovery, AFaultThePluginsOwnHandlerRecoversFromIsNoCrash) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPackage(orvane::test::writeRecoveringPackage(scratch.path())));
    const auto sends = scratch.path() / "sends";
    std::map<std::string, std::string> environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_RECOVER"] = GetParam().how;
    environment["ORVANE_TEST_RECOVER_SENDS"] = sends.string();
    const std::string unit = orvane::test::kRecoveringUnit;

    for (int run = 0; run <= 2; ++run) {
        SCOPED_TRACE(run == 0 ? "the start that links the unit" : "start " + std::to_string(run) + " after it");
        fs::remove(sends);
        const auto logStart = program.linkLog().size();
        ASSERT_TRUE(program.startAfresh(display.name(), "plugins", environment));
        ASSERT_TRUE(program.process().waitForOutput("row " + unit + " power ", 30s)) << program.transcript();
        if (run == 0) {
            std::smatch at;
            const std::string out = program.process().stdoutText();
            ASSERT_TRUE(std::regex_search(out, at, std::regex("row " + unit + " power (\\d+) (\\d+)"))) << out;
            xdotool(display, {"mousemove", "--window", "%1", at[1].str(), at[2].str(), "click", "1"});
        }
        ASSERT_TRUE(streamUntilRecovered(program, sends)) << program.transcript() << program.linkLog();
        EXPECT_EQ(orvane::test::readWholeFile(sends), "recovered 3\n");
        EXPECT_EQ(orvane::test::crashRecordsIn(program.pluginFolder()), "");
        ASSERT_TRUE(program.process().running()) << program.transcript();
        const std::string out = program.process().stdoutText();
        EXPECT_EQ(out.find("plugins held "), std::string::npos) << out;
        if (run == 2) {
            ASSERT_TRUE(requestClose(display.name()));
            const auto status = program.waitForOrderlyEnd(3s);
            ASSERT_TRUE(status) << program.transcript();
            EXPECT_EQ(*status, 0) << program.transcript();
        } else {
            ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
        }
        const std::string log = program.linkLog().substr(logStart);
        EXPECT_EQ(log.find("Plugin: " + std::string(orvane::test::kRecoveringId) + " ("), std::string::npos) << log;
        EXPECT_EQ(orvane::test::crashRecordsIn(program.pluginFolder()), "");
    }
}

TEST(GuiPluginRecoveryThenKilled, NoStartAfterHoldsOrNamesThePlugin) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPackage(orvane::test::writeRecoveringPackage(scratch.path())));
    const auto sends = scratch.path() / "sends";
    const auto ownThread = scratch.path() / "own-thread";
    std::map<std::string, std::string> environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_RECOVER"] = "thread";
    environment["ORVANE_TEST_RECOVER_SENDS"] = sends.string();
    environment["ORVANE_TEST_RECOVER_THREAD"] = ownThread.string();
    const std::string unit = orvane::test::kRecoveringUnit;

    for (int run = 0; run <= 2; ++run) {
        SCOPED_TRACE(run == 0 ? "the start that is killed" : "start " + std::to_string(run) + " after the kill");
        fs::remove(sends);
        fs::remove(ownThread);
        const auto logStart = program.linkLog().size();
        ASSERT_TRUE(program.startAfresh(display.name(), "plugins", environment));
        ASSERT_TRUE(program.process().waitForOutput("row " + unit + " power ", 30s)) << program.transcript();
        if (run == 0) {
            std::smatch at;
            const std::string out = program.process().stdoutText();
            ASSERT_TRUE(std::regex_search(out, at, std::regex("row " + unit + " power (\\d+) (\\d+)"))) << out;
            xdotool(display, {"mousemove", "--window", "%1", at[1].str(), at[2].str(), "click", "1"});
        }
        ASSERT_TRUE(streamUntilRecovered(program, sends)) << program.transcript() << program.linkLog();
        ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(ownThread); }, orvane::test::programBound(30s)));
        EXPECT_EQ(orvane::test::readWholeFile(ownThread), "recovered 3\n");
        EXPECT_EQ(orvane::test::crashRecordsIn(program.pluginFolder()), "");
        ASSERT_TRUE(program.process().running()) << program.transcript();
        const std::string out = program.process().stdoutText();
        EXPECT_EQ(out.find("plugins held "), std::string::npos) << out;
        if (run == 0) {
            program.process().kill();
        } else {
            ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
        }
        const std::string log = program.linkLog().substr(logStart);
        EXPECT_EQ(log.find("Plugin: " + std::string(orvane::test::kRecoveringId) + " ("), std::string::npos) << log;
        EXPECT_EQ(orvane::test::crashRecordsIn(program.pluginFolder()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(EachWay, GuiPluginRecovery,
                         ::testing::Values(GuiRecoveryCase{"siglongjmp", "longjmp"},
                                           GuiRecoveryCase{"mprotect_and_return", "mprotect"}),
                         [](const ::testing::TestParamInfo<GuiRecoveryCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace

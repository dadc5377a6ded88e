// orvane-link as a whole program under Xvfb, in a private network namespace,
// with a plugin whose own thread logs through the host every 10 ms from its
// create_backend until the process ends: SIGTERM and closing the window end
// the program with exit 0 within 3 s, run after run, never with a crash in
// the exit.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

enum class Ending { Terminate, CloseWindow };

void endTenRunsWhileAPluginThreadLogs(Ending ending) {
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    const orvane::test::TestPackageOptions logging{"com.example.logticks", "1.0.0", "Log Ticks Plugin", "LogTicks",
                                                   orvane::test::readWholeFile(ORVANE_TEST_LOG_TICKS_PLUGIN)};
    const std::string package = orvane::test::writeTestPackage(scratch.path() / "logticks.orvaneplugin", logging);

    int clean = 0;
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A fresh program folder each run: its output and log then tell of this run only.
        GuiProgram program;
        std::filesystem::create_directories(program.pluginFolder());
        const auto installed = orvane::plugin::installPluginPackageAt(program.pluginFolder().string(), package);
        ASSERT_TRUE(installed.ok) << installed.message;
        ASSERT_TRUE(program.start(display.name(), "logs"));
        ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
        ASSERT_TRUE(orvane::test::waitUntil(
            [&] { return program.linkLog().find("log thread tick") != std::string::npos; }, 30s))
            << program.transcript() << program.linkLog();
        if (ending == Ending::Terminate) {
            ASSERT_TRUE(program.process().signal(SIGTERM));
        } else {
            ASSERT_TRUE(requestClose(display.name()));
        }
        const auto status = program.waitForOrderlyEnd(3s);
        ASSERT_TRUE(status) << "still running 3 s later\n" << program.transcript() << program.linkLog();
        EXPECT_EQ(*status, 0) << program.transcript();
        if (*status == 0) ++clean;
    }
    std::cout << "[ exits ] " << clean << " of 10 runs ended with exit 0\n";
    EXPECT_EQ(clean, 10);
}

}  // namespace

// Ten program runs each: most of the test's own time limit.
TEST(GuiProgram, SigtermEndsItWithExitZeroWhileAPluginThreadKeepsLogging) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    endTenRunsWhileAPluginThreadLogs(Ending::Terminate);
}

TEST(GuiProgram, ClosingTheWindowEndsItWithExitZeroWhileAPluginThreadKeepsLogging) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    endTenRunsWhileAPluginThreadLogs(Ending::CloseWindow);
}

// orvane-link as a whole program under Xvfb, in a private network namespace,
// with a plugin whose vendor SDK (shipped beside it,
// test_support/plugin/modules/alarm_sdk.c) has a SIGALRM handler that logs
// through the host, fired by a process-wide timer every 20 ms (landing on
// the GUI thread, the render and link threads) and by a timer of its
// logging thread every 5 ms (landing inside the host's log), while the
// program streams to an emulated Ether Dream: SIGINT, SIGTERM and the
// window's close each end it in order with 0 within the exit's bound, and
// its backstop does not fire.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/plugin/sdk_package.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

// How often the SDK's handler ran, as it last wrote (every 100 runs).
long alarmRuns(const std::filesystem::path& file) {
    const std::string text = orvane::test::readWholeFile(file);
    return text.empty() ? 0 : std::stol(text);
}

// The row's stop: a signal, or the window's close.
constexpr int kWindowClose = 0;
class GuiPluginAlarm : public ::testing::TestWithParam<int> {};

TEST_P(GuiPluginAlarm, EachStopEndsTheProgramInOrderWhileTheSdksHandlerLogs) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(100s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    GuiProgram program;
    orvane::test::TestPackageOptions options;
    options.id = "com.example.alarm";
    options.name = "Alarm Plugin";
    options.controllerType = "AlarmLaser";
    options.libraryBytes = orvane::test::readWholeFile(ORVANE_TEST_ALARM_PLUGIN);
    ASSERT_NO_FATAL_FAILURE(program.installPackage(orvane::test::writePackageWithSdk(
        options, ORVANE_TEST_ALARM_SDK, "liborvane_test_alarm_sdk.so", scratch.path() / "alarm.orvaneplugin")));
    std::filesystem::create_directories(program.dataFolder());
    std::ofstream(program.dataFolder() / "enabled-controllers.txt") << "001122AABBCC\n";

    const auto runs = scratch.path() / "alarm-runs";
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_ALARM_RUNS"] = runs.string();
    ASSERT_TRUE(program.start(display.name(), {}, environment));
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return program.linkLog().find("Link running.") != std::string::npos; }, 30s))
        << program.transcript() << program.linkLog();
    orvane::test::PatternStream stream;
    stream.duration = 500ms;
    std::string error;
    ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error)) << error;
    ASSERT_TRUE(orvane::test::waitUntil([&] { return !unit.points().empty(); }, 10s)) << program.linkLog();
    // The timers fire, the handler runs, on the program's threads too.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return alarmRuns(runs) >= 200; }, 20s))
        << "handler runs: " << alarmRuns(runs) << "\n"
        << program.transcript();
    ASSERT_TRUE(program.process().running()) << program.transcript();
    // Within the exit's bound, with 0, and not by the backstop.
    const auto asked = std::chrono::steady_clock::now();
    if (GetParam() == kWindowClose) {
        ASSERT_TRUE(requestClose(display.name()));
        const auto status = program.waitForOrderlyEnd(3s);
        ASSERT_TRUE(status) << "still running after the window's close\n" << program.transcript();
        EXPECT_EQ(*status, 0) << program.transcript();
    } else {
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(GetParam(), 3s));
    }
    std::cout << "[ stop ] " << (GetParam() == kWindowClose ? "window close" : ::strsignal(GetParam()))
              << " to the end: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms after " << alarmRuns(runs) << "+ handler runs\n";
}

INSTANTIATE_TEST_SUITE_P(EachStop, GuiPluginAlarm, ::testing::Values(SIGINT, SIGTERM, kWindowClose),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param == SIGINT    ? "sigint"
                                                : row.param == SIGTERM ? "sigterm"
                                                                       : "window_close");
                         });

}  // namespace

// The console program with a plugin whose vendor SDK (shipped beside it,
// test_support/plugin/modules/alarm_sdk.c) has a SIGALRM handler that logs
// through the host, fired by a process-wide timer every 20 ms (landing on
// the program's own threads) and by a timer of its logging thread every
// 5 ms (landing inside the host's log), while the program streams to an
// emulated Ether Dream: SIGINT and SIGTERM each end it in order with 0
// within the stop's bound, and its backstop does not fire.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/plugin/sdk_package.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

// How often the SDK's handler ran, as it last wrote (every 100 runs).
long alarmRuns(const std::filesystem::path& file) {
    const std::string text = orvane::test::readWholeFile(file);
    return text.empty() ? 0 : std::stol(text);
}

class ConsolePluginAlarm : public ::testing::TestWithParam<int> {};

TEST_P(ConsolePluginAlarm, AStopSignalEndsTheProgramInOrderWhileTheSdksHandlerLogs) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    orvane::test::ConsoleProgram program;
    orvane::test::TestPackageOptions options;
    options.id = "com.example.alarm";
    options.name = "Alarm Plugin";
    options.controllerType = "AlarmLaser";
    options.libraryBytes = orvane::test::readWholeFile(ORVANE_TEST_ALARM_PLUGIN);
    const auto package = orvane::test::writePackageWithSdk(
        options, ORVANE_TEST_ALARM_SDK, "liborvane_test_alarm_sdk.so", scratch.path() / "alarm.orvaneplugin");
    std::filesystem::create_directories(program.pluginFolder());
    const auto installed = orvane::plugin::installPluginPackageAt(program.pluginFolder().string(), package.string());
    ASSERT_TRUE(installed.ok) << installed.message;

    const auto runs = scratch.path() / "alarm-runs";
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_ALARM_RUNS"] = runs.string();
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3000ms), environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    orvane::test::PatternStream stream;
    stream.duration = 500ms;
    std::string error;
    ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error)) << error;
    ASSERT_TRUE(orvane::test::waitUntil([&] { return !unit.points().empty(); }, 10s)) << program.log();
    // The timers fire, the handler runs, on the program's threads too.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return alarmRuns(runs) >= 200; }, 20s))
        << "handler runs: " << alarmRuns(runs) << "\n"
        << program.transcript();
    ASSERT_TRUE(program.process().running()) << program.transcript();
    // Within the stop's bound, with 0, and not by the backstop (endInOrderBy asserts each).
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(GetParam(), 3s));
    std::cout << "[ stop ] " << ::strsignal(GetParam()) << " to the end: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms after " << alarmRuns(runs) << "+ handler runs\n";
}

INSTANTIATE_TEST_SUITE_P(EachStopSignal, ConsolePluginAlarm, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param == SIGINT ? "sigint" : "sigterm");
                         });

}  // namespace

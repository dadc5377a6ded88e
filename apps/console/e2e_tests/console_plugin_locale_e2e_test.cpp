// orvane-link-cli as a whole program in a private network namespace, beside
// a plugin that makes German the process's locale when its backend starts
// (setlocale(LC_ALL, ""), setlocale(LC_NUMERIC, ""), std::locale::global):
// linked to an emulated Ether Dream and streamed to over IDN, its log lines
// keep "." in numbers and group no digits.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using orvane::test::ConsoleProgram;
using orvane::test::MisbehavingPlugin;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `log` holds `key` followed by digits, `separator` and a digit.
bool hasRate(const std::string& log, const std::string& key, char separator) {
    for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        std::size_t i = at + key.size();
        const std::size_t digits = i;
        while (i < log.size() && isDigit(log[i])) ++i;
        if (i > digits && i + 1 < log.size() && log[i] == separator && isDigit(log[i + 1])) return true;
    }
    return false;
}

struct LocaleCase {
    const char* name;
    MisbehavingPlugin plugin;
};

const LocaleCase kCases[] = {
    {"LcAll",
     {ORVANE_TEST_PROCESS_STATE_LOCALE_ALL_PLUGIN, "com.example.localeall", "Process State Plugin localeall",
      "ProcessState_localeall"}},
    {"LcNumeric",
     {ORVANE_TEST_PROCESS_STATE_LOCALE_NUMERIC_PLUGIN, "com.example.localenumeric",
      "Process State Plugin localenumeric", "ProcessState_localenumeric"}},
    {"CppGlobal",
     {ORVANE_TEST_PROCESS_STATE_LOCALE_GLOBAL_PLUGIN, "com.example.localeglobal", "Process State Plugin localeglobal",
      "ProcessState_localeglobal"}},
};

class ConsolePluginLocale : public ::testing::TestWithParam<LocaleCase> {};

}  // namespace

TEST_P(ConsolePluginLocale, LeavesEveryNumberOfTheLogWithItsPoint) {
    RUN_IN_PRIVATE_NETWORK();
    const LocaleCase& c = GetParam();
    orvane::test::TempDir scratch;
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), c.plugin), "");
    const auto mark = scratch.path() / "mark.txt";
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s), {{"LOCPATH", ORVANE_TEST_LOCPATH},
                                                                  {"LANG", "de_DE.UTF-8"},
                                                                  {"LC_ALL", "de_DE.UTF-8"},
                                                                  {"ORVANE_TEST_PROCESS_STATE_MARK", mark.string()}}));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 20s)) << program.transcript();
    // The plugin did make German the process's locale.
    ASSERT_NE(orvane::test::readFile(mark).find("locale de_DE.UTF-8"), std::string::npos)
        << orvane::test::readFile(mark) << program.transcript();

    orvane::test::PatternStream stream;
    stream.duration = 2000ms;
    std::string error;
    ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error)) << error;
    // The link's rates, with a frame rate of one decimal place.
    EXPECT_TRUE(orvane::test::waitUntil([&] { return hasRate(program.log(), "in_fps=", '.'); }, 10s)) << program.log();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 15s));

    const std::string log = program.log();
    // The unit's port in whole digits, not "7.765".
    const std::string target = " target " + unit.address() + " " + std::to_string(unit.tcpPort()) + "\r\n";
    const std::size_t connected = log.find("[EtherDream] connected conn ");
    ASSERT_NE(connected, std::string::npos) << log;
    const std::size_t end = log.find('\n', connected);
    const std::string line = log.substr(connected, end == std::string::npos ? end : end + 1 - connected);
    EXPECT_TRUE(line.size() >= target.size() && line.compare(line.size() - target.size(), target.size(), target) == 0)
        << line;
    EXPECT_FALSE(hasRate(log, "in_fps=", ',')) << log;
    EXPECT_FALSE(hasRate(log, "ctrl_fps=", ',')) << log;
}

INSTANTIATE_TEST_SUITE_P(Plugins, ConsolePluginLocale, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LocaleCase>& each) { return std::string(each.param.name); });

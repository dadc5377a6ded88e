// The console program beside a plugin that does with the process's signals
// what vendor SDKs do (test_support/plugin/modules/signal_plugin.c), and
// the example plugin:
// - a crash reporter for the fatal signals (SA_RESETHAND and return; SIG_DFL
//   and raise), then a write through a null pointer in send_points: the
//   first start dies, the next names the plugin and its call and runs, the
//   one after holds it and runs; the reporter ran once;
// - a daemon the plugin starts (fork then exec, posix_spawn, system, popen)
//   has no signal blocked (SIGHUP, SIGINT, SIGTERM were), SIGPIPE at its
//   default (the program ignores it) and ends on SIGTERM; the program still
//   ends in order on SIGTERM within 3 s.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A line of /proc/<pid>/status ("SigBlk"), or none once the process is gone.
std::optional<std::string> statusField(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    }
    return std::nullopt;
}

bool goneOrZombie(pid_t pid) {
    const auto state = statusField(pid, "State");
    return !state || contains(*state, "Z");
}

std::string commandOf(pid_t pid) {
    std::string name = orvane::test::readWholeFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

enum class Expect { NamedAfterCrash, CleanDaemon };

struct SignalCase {
    const char* name;
    std::map<std::string, std::string> environment;
    Expect expect;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class ConsolePluginSignals : public ::testing::TestWithParam<SignalCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(program_.installPlugin(scratch_.path(), orvane::test::kSignals), "");
        ASSERT_EQ(program_.installExamplePlugin(scratch_.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    }
    // The row's environment, with the files it names placed in scratch.
    std::map<std::string, std::string> environment() const {
        auto environment = orvane::test::crashByTheSignal();
        for (const auto& [key, value] : GetParam().environment) environment[key] = value;
        environment["ORVANE_TEST_SIGNAL_SDK_RAN"] = reporterRan().string();
        environment["ORVANE_TEST_SIGNAL_DAEMON_PID"] = daemonPid().string();
        return environment;
    }
    fs::path reporterRan() const { return scratch_.path() / "reporter-ran"; }
    fs::path daemonPid() const { return scratch_.path() / "daemon-pid"; }

    void crashIsNamedThenHeld();
    void daemonStartsClean();

    orvane::test::TempDir scratch_;
    orvane::test::ConsoleProgram program_;
};

void ConsolePluginSignals::crashIsNamedThenHeld() {
    const auto crashed = program_.startToItsEnd(orvane::test::discoveryWithin(3s), true, environment());
    ASSERT_TRUE(crashed) << "the plugin did not crash the program\n" << program_.transcript();
    ASSERT_EQ(*crashed, 128 + SIGSEGV) << program_.transcript() << program_.log();
    // The reporter had its turn, once.
    EXPECT_EQ(orvane::test::readWholeFile(reporterRan()), "reporter 11\n");

    const std::string named = "Plugin: com.example.signals (" + fs::weakly_canonical(program_.pluginFolder()).string() +
                              "/packages/com.example.signals/";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the crash");
        const auto logStart = program_.logSize();
        ASSERT_TRUE(program_.startAfresh(orvane::test::discoveryWithin(3s), environment()));
        ASSERT_TRUE(program_.waitForOutputWhileRunning("Link running.\n", 30s))
            << program_.transcript() << program_.logSince(logStart);
        EXPECT_TRUE(contains(program_.out(), "example-1")) << program_.transcript();
        orvane::test::streamAMoment();
        ASSERT_TRUE(program_.process().running()) << program_.transcript() << program_.logSince(logStart);
        ASSERT_NO_FATAL_FAILURE(program_.endInOrderBy(SIGTERM, 3s));
        const std::string log = program_.logSince(logStart);
        if (run == 1) {
            EXPECT_TRUE(contains(log, named)) << log;
            EXPECT_TRUE(contains(log, "was inside send_points")) << log;
        } else {
            EXPECT_TRUE(contains(log, "Plugin: com.example.signals is held.")) << log;
        }
    }
    EXPECT_EQ(orvane::test::readWholeFile(reporterRan()), "reporter 11\n");
}

void ConsolePluginSignals::daemonStartsClean() {
    ASSERT_TRUE(program_.startAfresh(orvane::test::discoveryWithin(3s), environment()));
    ASSERT_TRUE(program_.waitForOutputWhileRunning("Link running.\n", 30s)) << program_.transcript();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(daemonPid()); }, 30s)) << program_.transcript();
    const pid_t daemon = std::stoi(orvane::test::readWholeFile(daemonPid()));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return commandOf(daemon) == "sleep"; }, 30s)) << commandOf(daemon);
    const auto blocked = statusField(daemon, "SigBlk");
    ASSERT_TRUE(blocked);
    const std::uint64_t mask = std::stoull(*blocked, nullptr, 16);
    for (const int s : {SIGHUP, SIGINT, SIGTERM}) {
        EXPECT_EQ((mask >> (s - 1)) & 1U, 0U) << ::strsignal(s) << " blocked in the daemon: SigBlk" << *blocked;
    }
    // Nor any other: the plugin's thread blocked none, and a shell blocks none.
    EXPECT_EQ(mask, 0U) << "SigBlk" << *blocked;
    // SIGPIPE, which the program ignores for itself, at its default.
    const auto ignored = statusField(daemon, "SigIgn");
    ASSERT_TRUE(ignored);
    EXPECT_EQ((std::stoull(*ignored, nullptr, 16) >> (SIGPIPE - 1)) & 1U, 0U) << "SigIgn" << *ignored;
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    EXPECT_TRUE(orvane::test::waitUntil([&] { return goneOrZombie(daemon); }, 10s)) << "the daemon outlived SIGTERM";
    if (!goneOrZombie(daemon)) ::kill(daemon, SIGKILL);
    ASSERT_NO_FATAL_FAILURE(program_.endInOrderBy(SIGTERM, 3s));
}

TEST_P(ConsolePluginSignals, TheProgramKeepsTheSignalsItDependsOn) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    switch (GetParam().expect) {
        case Expect::NamedAfterCrash: crashIsNamedThenHeld(); break;
        case Expect::CleanDaemon: daemonStartsClean(); break;
    }
}

const SignalCase kSignalCases[] = {
    {"reporter_resets_and_returns",
     {{"ORVANE_TEST_SIGNAL_SDK", "resethand"}, {"ORVANE_TEST_SIGNAL_CRASH", "1"}},
     Expect::NamedAfterCrash},
    {"reporter_sets_default_and_raises",
     {{"ORVANE_TEST_SIGNAL_SDK", "raise"}, {"ORVANE_TEST_SIGNAL_CRASH", "1"}},
     Expect::NamedAfterCrash},
    {"daemon_by_fork_and_exec", {{"ORVANE_TEST_SIGNAL_DAEMON", "fork"}}, Expect::CleanDaemon},
    {"daemon_by_posix_spawn", {{"ORVANE_TEST_SIGNAL_DAEMON", "spawn"}}, Expect::CleanDaemon},
    {"daemon_by_system", {{"ORVANE_TEST_SIGNAL_DAEMON", "system"}}, Expect::CleanDaemon},
    {"daemon_by_popen", {{"ORVANE_TEST_SIGNAL_DAEMON", "popen"}}, Expect::CleanDaemon},
};

INSTANTIATE_TEST_SUITE_P(EachCase, ConsolePluginSignals, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& row) { return std::string(row.param.name); });

}  // namespace

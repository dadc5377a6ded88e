// The console program with a plugin that needs a vendor SDK shipped beside
// it (test_support/plugin/modules/stand_in_sdk.c), which the system never
// unloads:
// - the package is refused after its library loaded (its manifest says
//   1.0.1, its library 1.0.0), and the SDK crashes in its destructor, never
//   returns from its exit handler, or calls exit(7) there. The SDK's end is
//   no end of the program: run to its own end ("No controllers") it ends
//   with 1, stopped by SIGINT or SIGTERM with 0, in order. The refusal names
//   a way out that works: removed, the next start neither refuses nor names
//   it;
// - the SDK closes every descriptor from 3 to 1023 in create_backend: the
//   program still streams to an emulated Ether Dream, keeps its data
//   folder (a second program says it is in use) and names the plugin;
// - a worker the SDK forks (no exec) calls exit(0): the SDK's exit handler
//   and destructor run in it, it ends with 0, and the program streams on
//   and ends with 0, nothing recorded or held;
// - a thread of the SDK's closes, once the link runs, every descriptor it
//   finds open: it closes none of the program's, and the link goes on;
// - the SDK closes them by the system call itself, past the program's
//   close (one by one, or by close_range): the program names the plugin with
//   create_backend, saves its hold before it says so, says it could not run
//   the link (never "Link running."), and the next start holds the plugin;
// - the SDK listens on UDP 0.0.0.0:7255 (or on the Orvane host's TCP port)
//   itself: the host's failure names the plugin's socket;
// - a child the SDK forks (in create_backend, or at connect) sends SIGTERM
//   to the program or to its process group: no stop; the log names the
//   plugin and the sender by its pid and name, the program streams on, and
//   the next start holds the plugin and runs;
// - the SDK puts /dev/null in place of standard error (dup2, freopen): the
//   program's lines naming it still reach the terminal;
// - a worker thread of the SDK's own opens its device (an std::ofstream, or a
//   socket libcrypto makes) at each connect, destroy_controller closes it,
//   and the controller is reconnected ten times: every close succeeds, no
//   device is left open in the program, no line accuses the plugin, and the
//   log its library's constructor opened is closed by destroy_backend;
// - the SDK calls closedir(NULL), close(-1), dup2(-1, 100) and fclose of a
//   stream it opened in create_backend: each gets the C library's answer
//   and the link runs;
// - a thread of the SDK's own calls exit(0) while destroy_backend runs in
//   the user's stop, or destroy_backend calls exit(3) itself: at every run
//   the program ends with 0 and says what happened, and the next start
//   holds nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/plugin/sdk_package.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using orvane::test::kSdkPluginId;

// The stand-in SDK plugin under the manifest version `version`; the empty
// text, or why it was not installed.
std::string installWithSdk(orvane::test::ConsoleProgram& program, const std::filesystem::path& scratch,
                           const std::string& version) {
    const auto package = orvane::test::writeSdkPackage(scratch, version);
    std::filesystem::create_directories(program.pluginFolder());
    const auto installed = orvane::plugin::installPluginPackageAt(program.pluginFolder().string(), package.string());
    return installed.ok ? std::string() : installed.message.empty() ? "not installed" : installed.message;
}

const std::string kRefusal =
    "Native identity does not match manifest.json. Installing the same package again cannot mend this: ask its "
    "maker for a corrected package, or remove it.";

class ConsoleRefusedSdkEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleRefusedSdkEnd, TheProgramEndsAsItWouldWithoutTheSdkAndTheAdviceWorks) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.1"), "");
    const std::vector<std::string> options = orvane::test::discoveryWithin(1000ms);
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_END"] = GetParam();

    {
        SCOPED_TRACE("no controllers");
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(options, environment));
        const auto status = program.waitForOrderlyEnd(30s);
        ASSERT_TRUE(status) << program.transcript();
        EXPECT_EQ(*status, 1) << program.transcript() << program.logSince(logStart);
        EXPECT_TRUE(contains(program.logSince(logStart), kRefusal)) << program.logSince(logStart);
    }
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(signal));
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(options, environment));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
            << program.transcript() << program.logSince(logStart);
        EXPECT_TRUE(contains(program.logSince(logStart), kRefusal)) << program.logSince(logStart);
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(signal, 15s));
        EXPECT_FALSE(contains(program.logSince(logStart), "is held")) << program.logSince(logStart);
    }

    // The way out, followed: removed (the Plugins window's Remove).
    ASSERT_TRUE(orvane::plugin::deactivatePluginPackageAt(program.pluginFolder().string(), kSdkPluginId).ok);
    const auto logStart = program.logSize();
    ASSERT_TRUE(program.startAfresh(options, environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
        << program.transcript() << program.logSince(logStart);
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
    EXPECT_FALSE(contains(program.logSince(logStart), kSdkPluginId)) << program.logSince(logStart);
    EXPECT_FALSE(contains(program.transcript(), kSdkPluginId)) << program.transcript();
}

INSTANTIATE_TEST_SUITE_P(EachSdkEnd, ConsoleRefusedSdkEnd,
                         ::testing::Values("dtor_crash", "atexit_hang", "atexit_exit"));

class ConsoleSdkClosesAll : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleSdkClosesAll, TheProgramKeepsItsOwnDescriptors) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    orvane::test::ConsoleProgram program, second;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_CLOSE_ALL"] = GetParam();
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3000ms), environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_TRUE(contains(program.out(), "sdk-1")) << program.transcript();
    EXPECT_TRUE(contains(program.log(), "Plugin com.example.sdk: its code closed or replaced descriptor "))
        << program.log();

    // Points reach the Ether Dream, whichever IDN service it was given.
    orvane::test::PatternStream stream;
    stream.duration = 500ms;
    for (const std::uint8_t service : {1, 2}) {
        std::string error;
        ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, service, orvane::test::squarePattern(), stream, error))
            << error;
    }
    EXPECT_TRUE(orvane::test::waitUntil([&] { return !unit.points().empty(); }, 10s))
        << program.transcript() << program.log();

    // The data folder is still its own.
    const auto roaming = program.dataFolder().parent_path().string();
    ASSERT_TRUE(second.start({"--discovery-timeout-ms", "0"}, {{"APPDATA", roaming}, {"XDG_CONFIG_HOME", roaming}}));
    EXPECT_TRUE(second.waitForOutputWhileRunning("Another Orvane Link program uses this data folder", 30s))
        << second.transcript();
    second.stop();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
}

// One by one, or all at once.
INSTANTIATE_TEST_SUITE_P(EachWay, ConsoleSdkClosesAll, ::testing::Values("close", "close_range", "closefrom"));

// How the SDK's child sends its SIGTERM, and the call its code forked it in.
struct SdkSignal {
    const char* name;
    const char* variable;  // ORVANE_TEST_SDK_SIGNAL_PARENT: to the program; _GROUP: to its process group
    const char* call;
};

class ConsoleSdkChildSignals : public ::testing::TestWithParam<SdkSignal> {};

TEST_P(ConsoleSdkChildSignals, TheProgramNamesThePluginAndTheSenderHoldsThePluginAndStreamsOn) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    orvane::test::TempDir scratch;
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    orvane::test::ConsoleProgram program;
    program.ownProcessGroup = true;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
    const auto senderPid = scratch.path() / "sender-pid";
    auto environment = orvane::test::crashByTheSignal();
    environment[GetParam().variable] = senderPid.string();
    const auto options = orvane::test::discoveryWithin(3000ms);
    ASSERT_TRUE(program.start(options, environment));
    const std::string named = "Plugin com.example.sdk: SIGTERM came from process ";
    ASSERT_TRUE(orvane::test::waitUntil([&] { return contains(program.log(), named) || !program.process().running(); },
                                        orvane::test::programBound(30s)))
        << program.transcript() << program.log();
    const std::string sender = orvane::test::readWholeFile(senderPid);
    ASSERT_FALSE(sender.empty());
    const std::string line = named + sender + ", which its code started in its " + GetParam().call +
                             "; no stop was asked for, and the program goes on. Held: ";
    EXPECT_TRUE(contains(program.log(), line)) << program.log();
    EXPECT_FALSE(contains(program.log(), "Stop requested")) << program.log();

    // The link goes on: points still reach the Ether Dream.
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    orvane::test::PatternStream stream;
    stream.duration = 500ms;
    std::string error;
    ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error)) << error;
    EXPECT_TRUE(orvane::test::waitUntil([&] { return !unit.points().empty(); }, 10s)) << program.log();
    ASSERT_TRUE(program.process().running()) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));

    // The next start holds the plugin and runs on.
    const auto logStart = program.logSize();
    ASSERT_TRUE(program.startAfresh(options, environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
        << program.transcript() << program.logSince(logStart);
    EXPECT_TRUE(
        contains(program.logSince(logStart), "Plugin: com.example.sdk is held. Held: a process its code started"))
        << program.logSince(logStart);
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 15s));
}

INSTANTIATE_TEST_SUITE_P(EachWay, ConsoleSdkChildSignals,
                         ::testing::Values(SdkSignal{"ToTheProgram", "ORVANE_TEST_SDK_SIGNAL_PARENT", "create_backend"},
                                           SdkSignal{"ToItsGroup", "ORVANE_TEST_SDK_SIGNAL_GROUP",
                                                     "connect_controller"}),
                         [](const ::testing::TestParamInfo<SdkSignal>& each) { return std::string(each.param.name); });

class ConsoleSdkQuietsStandardError : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleSdkQuietsStandardError, StandardErrorStaysTheProgramsWhenAPluginRedirectsIt) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_QUIET_STDERR"] = GetParam();
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms), environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
    EXPECT_TRUE(
        contains(program.err(), "Plugin com.example.sdk: its code closed or replaced descriptor 2 of the program's"))
        << program.transcript();
}

INSTANTIATE_TEST_SUITE_P(EachWay, ConsoleSdkQuietsStandardError, ::testing::Values("dup2", "freopen"));

TEST(ConsolePluginSdk, EveryDescriptorOpenInTheRunningProgramIsKnownAsItsOwn) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_CLOSE_LISTED"] = scratch.path().string();
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3000ms), environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    orvane::test::PatternStream stream;
    stream.duration = 500ms;
    std::string error;
    ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error)) << error;
    ASSERT_TRUE(orvane::test::waitUntil([&] { return !unit.points().empty(); }, 10s)) << program.log();

    // Everything open now (sockets, log, lock, streams, pipes): a plugin's close gets none of it.
    std::ofstream(scratch.path() / "go").close();
    const auto closed = scratch.path() / "closed";
    ASSERT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(closed); }, 20s)) << program.log();
    EXPECT_EQ(orvane::test::readWholeFile(closed), "") << program.log();

    const auto before = unit.points().size();
    ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error)) << error;
    EXPECT_TRUE(orvane::test::waitUntil([&] { return unit.points().size() > before; }, 10s)) << program.log();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
}

class ConsoleSdkClosesPastTheProgramsClose : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleSdkClosesPastTheProgramsClose, ThePluginIsNamedAndHeldAndNoSuccessIsSaid) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_CLOSE_ALL"] = GetParam();
    const std::string named = "Plugin com.example.sdk: its code closed descriptors of the program's";
    {
        SCOPED_TRACE("the start it closes them at");
        ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms), environment));
        const auto status = program.waitForOrderlyEnd(30s);
        ASSERT_TRUE(status) << program.transcript();
        EXPECT_EQ(*status, 1) << program.transcript();
        EXPECT_TRUE(contains(program.transcript(), named)) << program.transcript();
        EXPECT_FALSE(contains(program.out(), "Link running.")) << program.transcript();
        // Named with the call that ran, and said held once the hold is saved, whole.
        EXPECT_TRUE(
            contains(program.log(), "Plugin com.example.sdk: its create_backend closed or replaced descriptor(s) "))
            << program.log();
        const std::string held = orvane::test::readWholeFile(program.pluginFolder() / ".plugin-held");
        EXPECT_TRUE(contains(held, "held com.example.sdk\t")) << held;
        EXPECT_TRUE(contains(held, "\tcreate_backend\t")) << held;
        for (const auto& entry : std::filesystem::directory_iterator(program.pluginFolder()))
            EXPECT_FALSE(entry.path().filename().string().rfind(".plugin-held.", 0) == 0) << entry.path();
    }
    SCOPED_TRACE("the next start");
    const auto logStart = program.logSize();
    ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(1000ms), environment));
    const auto status = program.waitForOrderlyEnd(30s);
    ASSERT_TRUE(status) << program.transcript();
    EXPECT_TRUE(contains(program.logSince(logStart), "com.example.sdk")) << program.logSince(logStart);
    EXPECT_TRUE(contains(program.logSince(logStart), "held")) << program.logSince(logStart);
    EXPECT_FALSE(contains(program.transcript(), named)) << program.transcript();
}

// One by one, or all at once by close_range.
INSTANTIATE_TEST_SUITE_P(EachWay, ConsoleSdkClosesPastTheProgramsClose, ::testing::Values("syscall", "syscall_range"));

// The port the host needs, held by the SDK's own listener: the IDN host's
// UDP port, or the Orvane host's TCP port.
TEST(ConsolePluginSdk, APortTheSdksOwnListenerHoldsNamesThePlugin) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    struct Case {
        const char* listener;  // the SDK's environment variable
        bool orvaneHost;
        const char* said;
    };
    const Case cases[] = {
        {"ORVANE_TEST_SDK_LISTEN", false,
         "IDN host could not start on 0.0.0.0:7255: bind() failed: Address already in use; the port is held by "
         "plugin com.example.sdk's socket"},
        {"ORVANE_TEST_SDK_LISTEN_TCP", true,
         "Orvane protocol TCP bind failed on 127.0.0.1:45426: Address already in use; the port is held by plugin "
         "com.example.sdk's socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listener);
        orvane::test::TempDir scratch;
        orvane::test::ConsoleProgram program;
        ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
        auto environment = orvane::test::crashByTheSignal();
        environment[c.listener] = c.orvaneHost ? "45426" : "7255";
        auto options = orvane::test::discoveryWithin(1000ms);
        if (c.orvaneHost) orvane::test::addOrvaneHost(options, 45500);
        ASSERT_TRUE(program.start(options, environment));
        const auto status = program.waitForOrderlyEnd(30s);
        ASSERT_TRUE(status) << program.transcript();
        EXPECT_EQ(*status, 1) << program.transcript();
        EXPECT_TRUE(contains(program.transcript(), c.said)) << program.transcript();
    }
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream text(orvane::test::readWholeFile(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// What the descriptors of process `pid` name now.
std::vector<std::string> openFilesOf(int pid) {
    std::vector<std::string> named;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error) named.push_back(target.string());
    }
    return named;
}

class ConsoleSdkDevice : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleSdkDevice, WhatTheSdksOwnThreadOpensItClosesAtEveryReconnect) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_DEVICE"] = GetParam();
    environment["ORVANE_TEST_SDK_DEVICE_FOLDER"] = scratch.path().string();
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms), environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();

    // Points keep it streaming: every third send the SDK says the controller was lost.
    const auto closes = scratch.path() / "closes";
    orvane::test::PatternStream stream;
    stream.duration = 300ms;
    std::string error;
    EXPECT_TRUE(orvane::test::waitUntil(
        [&] {
            (void)orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error);
            return linesOf(closes).size() >= 10 || !program.process().running();
        },
        70s))
        << program.log();
    const auto closed = linesOf(closes);
    ASSERT_EQ(closed.size(), 10U) << program.log();
    const auto open = openFilesOf(program.process().pid());
    for (const auto& line : closed) {
        SCOPED_TRACE(line);
        const std::string named = line.substr(0, line.rfind(line.back() == 'k' ? " ok" : " failed "));
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), "ok");
        // A file's path names the one open now too; a socket, only itself.
        EXPECT_LE(std::count(open.begin(), open.end(), named), named.rfind("socket:", 0) == 0 ? 0 : 1);
    }
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
    EXPECT_EQ(orvane::test::readWholeFile(scratch.path() / "log-closed"), "log closed ok\n");
    EXPECT_FALSE(contains(program.log(), "closed or replaced descriptor")) << program.log();
    EXPECT_FALSE(contains(program.log(), "is held")) << program.log();
}

INSTANTIATE_TEST_SUITE_P(EachDevice, ConsoleSdkDevice, ::testing::Values("ofstream", "socket"));

TEST(ConsolePluginSdk, OddArgumentsFromPluginCodeGetTheCLibrarysAnswersAndTheLinkRuns) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
    const auto answers = scratch.path() / "answers";
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_ODD_CALLS"] = answers.string();
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms), environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_EQ(orvane::test::readWholeFile(answers), "closedir(NULL) -1 " + std::to_string(EINVAL) + "\nclose(-1) -1 " +
                                                        std::to_string(EBADF) + "\ndup2(-1, 100) -1 " +
                                                        std::to_string(EBADF) + "\nfclose(own) 0 0\n");
    EXPECT_TRUE(contains(program.out(), "sdk-1")) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
    EXPECT_FALSE(contains(program.log(), "closed or replaced descriptor")) << program.log();
}

TEST(ConsolePluginSdk, AnExitOnAPluginsThreadDuringTheStopIsSaidTheSameWayAtEveryRun) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(100s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
    struct Way {
        const char* how;
        const char* said;
    };
    // On a thread of the SDK's own, and inside destroy_backend itself (exit(3)): the stop still ends with 0.
    const Way ways[] = {
        {"1", "Plugin com.example.sdk: a thread of its own called exit while the program was stopping; it ended there"},
        {"inside",
         "Plugin com.example.sdk: it called exit inside its destroy_backend while the program was stopping; it ended "
         "there"},
    };
    auto environment = orvane::test::crashByTheSignal();
    for (int run = 1; run <= 6; ++run) {
        const Way& way = ways[(run - 1) / 3];
        environment["ORVANE_TEST_SDK_EXIT_AT_STOP"] = way.how;
        const std::string said = way.said;
        SCOPED_TRACE("start " + std::to_string(run) + ", exit " + way.how);
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(1000ms), environment));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
        const std::string log = program.logSince(logStart);
        EXPECT_TRUE(contains(log, said)) << log;
        EXPECT_FALSE(contains(log, "is held")) << log;
        EXPECT_FALSE(contains(log, "when the program last ended unexpectedly")) << log;
    }
}

TEST(ConsolePluginSdk, AWorkerTheSdkForksEndsAsAPlainChild) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithSdk(program, scratch.path(), "1.0.0"), "");
    const auto marks = scratch.path() / "worker";
    const auto workerEnd = scratch.path() / "worker.end";
    auto environment = orvane::test::crashByTheSignal();
    // A forked child's leak check at its exit takes what the program's
    // other threads hold for lost and ends it with 1: no plain child's end.
    environment["ASAN_OPTIONS"] += ":detect_leaks=0";
    environment["ORVANE_TEST_SDK_FORK_WORKER"] = marks.string();
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms), environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return std::filesystem::exists(workerEnd) || !program.process().running(); }, 30s));
    ASSERT_TRUE(program.process().running()) << program.transcript() << program.log();
    EXPECT_EQ(orvane::test::readWholeFile(workerEnd), "exit 0\n") << program.transcript();
    // The SDK's end-time work ran in the worker, as a plain exit runs it.
    EXPECT_EQ(orvane::test::readWholeFile(marks), "exit handler\ndestructor\n");
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
    for (const auto& entry : std::filesystem::directory_iterator(program.pluginFolder())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".plugin-", 0), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(contains(program.log(), "is held")) << program.log();
    EXPECT_FALSE(contains(program.log(), "when the program last ended unexpectedly")) << program.log();
}

}  // namespace

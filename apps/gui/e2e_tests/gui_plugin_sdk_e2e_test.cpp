// orvane-link under Xvfb, in a private network namespace, with plugins whose
// vendor SDK (test_support/plugin/modules/stand_in_sdk.c, shipped beside the
// plugin's library) does what ends or breaks a program from outside a call:
// - the package is refused after its library loaded (its manifest says
//   1.0.1) and the SDK, which stays loaded, crashes in its destructor or
//   never returns from its exit handler: SIGINT, SIGTERM and the window's
//   close each end the program with 0, in order;
// - the SDK closes every descriptor from 3 to 1023 in create_backend: the
//   program keeps its display connection (the window's close still ends it
//   in order) and names the plugin;
// - a thread of the SDK's closes, once the program runs, every descriptor it
//   finds open: it closes none of the program's, and the window's close
//   still ends it in order;
// - the SDK puts /dev/null in place of standard error (dup2, freopen): the
//   program's standard error stays the one it was given, and the log names
//   the plugin;
// - a plugin's child forked without exec calls exit(0): it ends with 0; the
//   test's own SIGTERM is named with its sender;
// - a child the SDK forks at connect sends SIGTERM to its process group: no
//   stop; the plugin and the sender are named, the unit stays linked, and
//   the next start holds the plugin and runs;
// - a worker the SDK forks (no exec) calls exit(0): the SDK's exit handler
//   and destructor run in it, it ends with 0 (none of the program's exit
//   work runs there), and the program ends with 0, nothing recorded;
// - a thread of the SDK's own calls exit(0) during the user's stop: said
//   the same way at every run;
// - the SDK closes every descriptor by the system call itself in
//   create_backend: the plugin is named with that call and held at that
//   first start, said held only once saved, even when the program dies of
//   its lost display connection;
// - the SDK listens on UDP 0.0.0.0:7255 itself: linking its unit fails, and
//   the failure names the plugin's socket.
// - a worker thread of the SDK's own opens its device (an std::ofstream, or
//   a socket libcrypto makes) at each connect and destroy_controller closes
//   it, reconnected ten times: every close succeeds, no device is left open,
//   nothing accuses the plugin, and the log its library's constructor opened
//   is closed by destroy_backend at the window's close.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin/sdk_package.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The stand-in SDK plugin under the manifest version `version`.
void installWithSdk(GuiProgram& program, const fs::path& scratch, const std::string& version) {
    program.installPackage(orvane::test::writeSdkPackage(scratch, version));
}

enum class End { Interrupt, Terminate, Close };

struct RefusedSdkCase {
    const char* name;
    const char* sdkEnd;  // ORVANE_TEST_SDK_END
};

void PrintTo(const RefusedSdkCase& c, std::ostream* out) { *out << c.name; }

class GuiRefusedSdkEnd : public ::testing::TestWithParam<RefusedSdkCase> {};

TEST_P(GuiRefusedSdkEnd, EveryEndOfTheProgramIsAnOrderlyZero) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.1"));
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_END"] = GetParam().sdkEnd;
    const std::string refusal =
        "plugin com.example.sdk error Native identity does not match manifest.json. Installing the same package "
        "again cannot mend this: ask its maker for a corrected package, or remove it.\n";
    for (const End end : {End::Interrupt, End::Terminate, End::Close}) {
        SCOPED_TRACE(end == End::Interrupt ? "SIGINT" : end == End::Terminate ? "SIGTERM" : "window close");
        ASSERT_TRUE(program.startAfresh(display.name(), "plugins", environment));
        ASSERT_TRUE(program.process().waitForOutput(refusal, 30s)) << program.transcript();
        ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
        if (end == End::Close) {
            ASSERT_TRUE(requestClose(display.name()));
            const auto status = program.waitForOrderlyEnd(3s);
            ASSERT_TRUE(status) << "still running\n" << program.transcript();
            EXPECT_EQ(*status, 0) << program.transcript();
        } else {
            ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(end == End::Interrupt ? SIGINT : SIGTERM, 3s));
        }
    }
}

const RefusedSdkCase kRefusedSdkEnds[] = {
    {"destructor_crashes", "dtor_crash"},
    {"exit_handler_never_returns", "atexit_hang"},
};

INSTANTIATE_TEST_SUITE_P(EachSdkEnd, GuiRefusedSdkEnd, ::testing::ValuesIn(kRefusedSdkEnds),
                         [](const ::testing::TestParamInfo<RefusedSdkCase>& row) {
                             return std::string(row.param.name);
                         });

TEST(GuiPluginSdk, AnSdkThatClosesEveryDescriptorLeavesTheProgramItsOwn) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.0"));
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_CLOSE_ALL"] = "1";
    ASSERT_TRUE(program.start(display.name(), "plugins", environment));
    // Listed: its create_backend has run.
    ASSERT_TRUE(program.process().waitForOutput("row sdk-1 power ", 30s)) << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return contains(program.linkLog(), "Plugin com.example.sdk: its code closed or replaced descriptor "); },
        10s))
        << program.linkLog();
    // The close reaches the program over its display connection.
    ASSERT_TRUE(requestClose(display.name()));
    const auto status = program.waitForOrderlyEnd(3s);
    ASSERT_TRUE(status) << "still running\n" << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
    EXPECT_FALSE(contains(program.transcript(), "XIO")) << program.transcript();
}

TEST(GuiPluginSdk, EveryDescriptorOpenInTheRunningProgramIsKnownAsItsOwn) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.0"));
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_CLOSE_LISTED"] = scratch.path().string();
    ASSERT_TRUE(program.start(display.name(), "plugins", environment));
    ASSERT_TRUE(program.process().waitForOutput("row sdk-1 power ", 30s)) << program.transcript();
    // Everything open now (display connection, sockets, log, lock, driver files): a plugin's close gets none.
    std::ofstream(scratch.path() / "go").close();
    const auto closed = scratch.path() / "closed";
    ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(closed); }, 20s)) << program.transcript();
    EXPECT_EQ(orvane::test::readWholeFile(closed), "") << program.linkLog();
    ASSERT_TRUE(requestClose(display.name()));
    const auto status = program.waitForOrderlyEnd(3s);
    ASSERT_TRUE(status) << "still running\n" << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
}

class GuiSdkQuietsStandardError : public ::testing::TestWithParam<const char*> {};

// The GUI names a plugin in its log; what it writes to standard error (its
// last words at a forced end) must still reach the terminal it was given.
TEST_P(GuiSdkQuietsStandardError, StandardErrorStaysTheProgramsAndThePluginIsNamed) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.0"));
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_QUIET_STDERR"] = GetParam();
    ASSERT_TRUE(program.start(display.name(), "plugins", environment));
    const auto standardError = [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(program.process().pid()) + "/fd/2", ec).string();
    };
    // The program's own, once it runs (not the test's, left to it before its exec).
    ASSERT_TRUE(program.process().waitForOutput("first frame", 30s)) << program.transcript();
    const std::string given = standardError();
    ASSERT_FALSE(given.empty());
    ASSERT_NE(given, "/dev/null");
    ASSERT_TRUE(program.process().waitForOutput("row sdk-1 power ", 30s)) << program.transcript();
    const std::string line = "Plugin com.example.sdk: its code closed or replaced descriptor 2 of the program's";
    EXPECT_TRUE(orvane::test::waitUntil([&] { return contains(program.linkLog(), line); }, 10s)) << program.linkLog();
    EXPECT_EQ(standardError(), given);
    ASSERT_TRUE(requestClose(display.name()));
    const auto status = program.waitForOrderlyEnd(3s);
    ASSERT_TRUE(status) << "still running\n" << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
}

INSTANTIATE_TEST_SUITE_P(EachWay, GuiSdkQuietsStandardError, ::testing::Values("dup2", "freopen"));

TEST(GuiPluginSdk, AChildForkedByAPluginThatCallsExitEndsWithZero) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), orvane::test::kForkConnect));
    fs::create_directories(program.dataFolder());
    std::ofstream(program.dataFolder() / "enabled-controllers.txt") << "fork-1\n";
    const auto childEnd = scratch.path() / "child-end";
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_FORK_END"] = "exit";
    environment["ORVANE_TEST_FORK_CHILD_END"] = childEnd.string();
    ASSERT_TRUE(program.start(display.name(), {}, environment));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(childEnd) || !program.process().running(); }, 30s))
        << program.transcript();
    EXPECT_EQ(orvane::test::readWholeFile(childEnd), "exit 0\n") << program.transcript();
    ASSERT_TRUE(program.process().running()) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
    EXPECT_FALSE(contains(program.linkLog(), "when the program last ended unexpectedly")) << program.linkLog();
    // The stop came from this test's process, named by its pid.
    EXPECT_TRUE(
        contains(program.linkLog(), "Stop requested: SIGTERM came from process " + std::to_string(::getpid()) + " ("))
        << program.linkLog();
}

TEST(GuiPluginSdk, ASigtermFromAChildTheSdkForkedIsNoStopAndHoldsThePlugin) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    program.ownProcessGroup = true;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.0"));
    fs::create_directories(program.dataFolder());
    std::ofstream(program.dataFolder() / "enabled-controllers.txt") << "sdk-1\n";
    const auto senderPid = scratch.path() / "sender-pid";
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_SIGNAL_GROUP"] = senderPid.string();
    ASSERT_TRUE(program.start(display.name(), {}, environment));
    const std::string named = "Plugin com.example.sdk: SIGTERM came from process ";
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return contains(program.linkLog(), named) || !program.process().running(); }, 30s))
        << program.transcript() << program.linkLog();
    const std::string sender = orvane::test::readWholeFile(senderPid);
    ASSERT_FALSE(sender.empty());
    EXPECT_TRUE(contains(program.linkLog(), named + sender +
                                                ", which its code started in its connect_controller; no stop was "
                                                "asked for, and the program goes on. Held: "))
        << program.linkLog();
    ASSERT_TRUE(program.process().waitForOutput("row sdk-1 state Linked\n", 30s)) << program.transcript();
    EXPECT_FALSE(contains(program.linkLog(), "Stop requested")) << program.linkLog();
    // Its frames still run: the window's close ends it in order.
    ASSERT_TRUE(program.process().running()) << program.transcript();
    ASSERT_TRUE(requestClose(display.name()));
    const auto status = program.waitForOrderlyEnd(3s);
    ASSERT_TRUE(status) << "still running\n" << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();

    const std::size_t logStart = program.linkLog().size();
    ASSERT_TRUE(program.startAfresh(display.name(), {}, environment));
    ASSERT_TRUE(program.process().waitForOutput("first frame", 30s)) << program.transcript();
    EXPECT_TRUE(orvane::test::waitUntil(
        [&] {
            return contains(program.linkLog().substr(logStart),
                            "Plugin: com.example.sdk is held. Held: a process its code started");
        },
        10s))
        << program.linkLog().substr(logStart);
    ASSERT_TRUE(program.process().running()) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 3s));
}

TEST(GuiPluginSdk, AWorkerTheSdkForksEndsAsAPlainChild) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.0"));
    const auto marks = scratch.path() / "worker";
    const auto workerEnd = scratch.path() / "worker.end";
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_FORK_WORKER"] = marks.string();
    ASSERT_TRUE(program.start(display.name(), "plugins", environment));
    ASSERT_TRUE(program.process().waitForOutput("row sdk-1 power ", 30s)) << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(workerEnd) || !program.process().running(); }, 30s))
        << program.transcript();
    ASSERT_TRUE(program.process().running()) << program.transcript();
    EXPECT_EQ(orvane::test::readWholeFile(workerEnd), "exit 0\n") << program.transcript();
    EXPECT_EQ(orvane::test::readWholeFile(marks), "exit handler\ndestructor\n");
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
    for (const auto& entry : fs::directory_iterator(program.pluginFolder())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".plugin-", 0), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(contains(program.linkLog(), "is held")) << program.linkLog();
}

// A thread of the SDK's own calls exit(0) while destroy_backend runs in the
// user's stop, or destroy_backend calls exit(3) itself: at every run the
// program ends with 0, says what happened, and the next start holds nothing.
TEST(GuiPluginSdk, AnExitOnAPluginsThreadDuringTheStopIsSaidTheSameWayAtEveryRun) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.0"));
    struct Way {
        const char* how;
        const char* said;
    };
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
        const std::size_t logStart = program.linkLog().size();
        ASSERT_TRUE(program.startAfresh(display.name(), "plugins", environment));
        ASSERT_TRUE(program.process().waitForOutput("row sdk-1 power ", 30s)) << program.transcript();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
        const std::string log = program.linkLog().substr(logStart);
        EXPECT_TRUE(contains(log, said)) << log;
        EXPECT_FALSE(contains(log, "is held")) << log;
        EXPECT_FALSE(contains(log, "when the program last ended unexpectedly")) << log;
    }
}

class GuiSdkClosesPastTheProgramsClose : public ::testing::TestWithParam<const char*> {};

// The SDK closes every descriptor by the system call itself in create_backend
// (one by one, or all at once by close_range): the display connection may go
// with them and Xlib end the program, but at that first start the plugin is
// named with the call that ran and held, "held" is said only once the hold is
// saved, and nothing half written is left; the next start holds it.
TEST_P(GuiSdkClosesPastTheProgramsClose, ThePluginIsNamedAndHeldAtTheFirstStart) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.0"));
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_CLOSE_ALL"] = GetParam();
    const std::string named = "Plugin com.example.sdk: its create_backend closed or replaced descriptor(s) ";
    ASSERT_TRUE(program.start(display.name(), "plugins", environment));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return contains(program.linkLog(), named); }, 30s))
        << program.transcript() << program.linkLog();
    const std::string log = program.linkLog();
    EXPECT_TRUE(contains(log.substr(log.find(named)), "past the program's close; it is held")) << log;
    // Said once saved: the store holds it already, whole.
    const std::string held = orvane::test::readWholeFile(program.pluginFolder() / ".plugin-held");
    EXPECT_TRUE(contains(held, "held com.example.sdk\t")) << held;
    EXPECT_TRUE(contains(held, "\tcreate_backend\t")) << held;
    EXPECT_FALSE(contains(log, "its discover closed")) << log;
    // It may die of its lost display connection; whichever way, it ends.
    if (program.process().running()) (void)program.process().signal(SIGTERM);
    ASSERT_TRUE(program.process().waitExit(orvane::test::programBound(30s))) << program.transcript();
    for (const auto& entry : fs::directory_iterator(program.pluginFolder()))
        EXPECT_FALSE(entry.path().filename().string().rfind(".plugin-held.", 0) == 0) << entry.path();

    SCOPED_TRACE("the next start");
    const std::size_t logStart = program.linkLog().size();
    ASSERT_TRUE(program.startAfresh(display.name(), "plugins", environment));
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return contains(program.linkLog().substr(logStart), "Plugin: com.example.sdk is held."); }, 10s))
        << program.linkLog().substr(logStart);
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
    EXPECT_FALSE(contains(program.linkLog().substr(logStart), named)) << program.linkLog().substr(logStart);
}

// One by one, all at once, or one by one with create_backend never returning:
// then the program dies of its display connection inside the call, and only
// the last look on that way out can name the plugin.
INSTANTIATE_TEST_SUITE_P(EachWay, GuiSdkClosesPastTheProgramsClose,
                         ::testing::Values("syscall", "syscall_range", "syscall_hang"));

// The SDK listens on UDP 0.0.0.0:7255 itself (SO_REUSEADDR, SO_REUSEPORT):
// linking its unit, the IDN host cannot have the port, and the failure the
// window shows names the plugin's socket.
TEST(GuiPluginSdk, APortTheSdksOwnListenerHoldsNamesThePlugin) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.0"));
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_LISTEN"] = "7255";
    ASSERT_TRUE(program.start(display.name(), "", environment));
    ASSERT_NO_FATAL_FAILURE(clickPower(program, display, "sdk-1"));
    ASSERT_TRUE(program.process().waitForOutput(
        "link failed IDN host could not start on 0.0.0.0:7255: bind() failed: Address already in use; the port is "
        "held by plugin com.example.sdk's socket\n",
        30s))
        << program.transcript() << program.linkLog();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream text(orvane::test::readWholeFile(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

class GuiSdkDevice : public ::testing::TestWithParam<const char*> {};

TEST_P(GuiSdkDevice, WhatTheSdksOwnThreadOpensItClosesAtEveryReconnect) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(installWithSdk(program, scratch.path(), "1.0.0"));
    auto environment = orvane::test::crashByTheSignal();
    environment["ORVANE_TEST_SDK_DEVICE"] = GetParam();
    environment["ORVANE_TEST_SDK_DEVICE_FOLDER"] = scratch.path().string();
    ASSERT_TRUE(program.start(display.name(), {}, environment));
    ASSERT_NO_FATAL_FAILURE(clickPower(program, display, "sdk-1"));
    // Points keep it streaming: every third send the SDK says the controller was lost.
    const auto closes = scratch.path() / "closes";
    orvane::test::PatternStream stream;
    stream.duration = 300ms;
    EXPECT_TRUE(orvane::test::waitUntil(
        [&] {
            std::string error;
            (void)orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error);
            return linesOf(closes).size() >= 10 || !program.process().running();
        },
        70s))
        << program.linkLog();
    const auto closed = linesOf(closes);
    ASSERT_EQ(closed.size(), 10U) << program.linkLog();
    std::vector<std::string> open;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(program.process().pid()) + "/fd", error))
        open.push_back(fs::read_symlink(entry.path(), error).string());
    for (const auto& line : closed) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), "ok");
        // A file's path names the one open now too; a socket, only itself.
        const std::string named = line.substr(0, line.rfind(line.back() == 'k' ? " ok" : " failed "));
        EXPECT_LE(std::count(open.begin(), open.end(), named), named.rfind("socket:", 0) == 0 ? 0 : 1);
    }
    ASSERT_TRUE(requestClose(display.name()));
    const auto status = program.waitForOrderlyEnd(3s);
    ASSERT_TRUE(status) << "still running\n" << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
    EXPECT_EQ(orvane::test::readWholeFile(scratch.path() / "log-closed"), "log closed ok\n");
    EXPECT_FALSE(contains(program.linkLog(), "closed or replaced descriptor")) << program.linkLog();
    EXPECT_FALSE(contains(program.linkLog(), "is held")) << program.linkLog();
}

INSTANTIATE_TEST_SUITE_P(EachDevice, GuiSdkDevice, ::testing::Values("ofstream", "socket"));

}  // namespace

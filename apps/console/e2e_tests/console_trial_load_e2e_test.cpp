// The console program with plugin libraries that misbehave while they load,
// inside a private network namespace: a constructor that never returns (its
// library installed under an id before and after the example's, so either
// would load first), one that crashes, and one whose setting reads (part of
// its load) never return. The program starts, links the
// example's unit, names each held library with its id and reason, and
// SIGTERM ends it in order with 0 within 3 s. The next start leaves them
// out without trying them again.
//
// Only a library's own failure holds it: Ctrl+C to the program's group during
// a trial, the helper killed from outside, a damaged helper hold nobody (the
// next start tries again), and destructors that are slow or crash are not
// part of a load.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin/check_helpers.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin/timed_plugins.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::ConsoleProgram;
using orvane::test::programBound;

using orvane::test::occurrences;

struct HeldLibrary {
    orvane::test::MisbehavingPlugin plugin;
    const char* reason;
};

const HeldLibrary kHeld[] = {
    {orvane::test::kCtorHang, "its library did not finish loading within 5 s"},
    // The same library under an id the store orders after the example's.
    {{ORVANE_TEST_CTOR_HANG_PLUGIN, "org.example.ctorhang", "Late Hang", "LateHang"},
     "its library did not finish loading within 5 s"},
    {orvane::test::kCtorCrash, "crashed while loading (SIGSEGV)"},
    // Its setting definitions, read as part of the load, never return.
    {orvane::test::kHangSettingCount, "its library did not finish loading within 5 s"},
};

// SIGTERM ends the run within 3 s with 0, through its orderly stop.
void terminateInOrder(ConsoleProgram& program, std::size_t logFrom) {
    ASSERT_TRUE(program.process().signal(SIGTERM));
    const auto status = program.waitForOrderlyEnd(3s);
    if (!status) program.process().kill();
    ASSERT_TRUE(status) << "still running 3 s after SIGTERM\n" << program.transcript() << program.log();
    EXPECT_EQ(*status, 0) << program.transcript();
    EXPECT_EQ(occurrences(program.logSince(logFrom), "Link stopped."), 1u) << program.logSince(logFrom);
}

}  // namespace

TEST(ConsoleTrialLoad, LibrariesThatHangOrCrashWhileLoadingAreHeldAndTheOtherPluginLinks) {
    // Each hang beside the other trials is tried once more alone: 5 s + 3 x 5 s.
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    for (const auto& held : kHeld) {
        ASSERT_EQ(program.installPlugin(scratch.path(), held.plugin), "");
    }
    const std::vector<std::string> options = orvane::test::discoveryWithin(1000ms);

    ASSERT_TRUE(program.start(options));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 60s)) << program.transcript() << program.log();
    EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateInOrder(program, 0));
    const std::string log = program.log();
    for (const auto& held : kHeld) {
        SCOPED_TRACE(held.plugin.id);
        const std::string line = "Plugin: " + std::string(held.plugin.id) + " (";
        const std::string why = std::string(held.reason) + "; it is held and not loaded.";
        EXPECT_EQ(occurrences(log, line), 1u) << log;
        EXPECT_NE(log.find(why), std::string::npos) << log;
        EXPECT_NE(log.find("--enable-controller-type " + std::string(held.plugin.id)), std::string::npos) << log;
    }
    EXPECT_EQ(occurrences(log, "did not return"), 0u) << log;

    // The next start leaves them out at once, and says so once each.
    const std::size_t before = program.logSize();
    ASSERT_TRUE(program.startAfresh(options));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateInOrder(program, before));
    const std::string again = program.logSince(before);
    for (const auto& held : kHeld) {
        EXPECT_EQ(occurrences(again, "Plugin: " + std::string(held.plugin.id) + " is held. Held: " + held.reason), 1u)
            << again;
    }
    EXPECT_EQ(occurrences(again, "it is held and not loaded"), 0u) << again;
}

// A constructor that polls for a device every 100 ms for ever (a sleep, then
// 2 ms of work) is neither idle nor busy by its processor time; it is held by
// the time it had, at 5 s, and the program links the other plugin within 7 s
// of its start, not at the 60 s cap.
TEST(ConsoleTrialLoad, AConstructorThatPollsForEverIsHeldAtItsBoundAndTheOtherPluginLinks) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    ASSERT_EQ(program.installPlugin(scratch.path(), orvane::test::kPollLoad), "");
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(500ms)));
    // Held at 5 s of its own time, far before the 60 s cap; the rest of the
    // bound is for a loaded machine (the reason below says when it was judged).
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", programBound(20s)))
        << program.transcript() << program.log();
    EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateInOrder(program, 0));
    const std::string log = program.log();
    EXPECT_EQ(occurrences(log, "Plugin: " + std::string(orvane::test::kPollLoad.id) + " ("), 1u) << log;
    EXPECT_NE(log.find("its library did not finish loading within 5 s; it is held and not loaded."), std::string::npos)
        << log;
    EXPECT_EQ(occurrences(log, "too slow"), 0u) << log;
}

namespace {

const std::string kNotChecked = ") could not be checked: ";

// The store's holds, as written.
std::string holds(ConsoleProgram& program) {
    return orvane::test::readWholeFile(program.pluginFolder() / ".plugin-held");
}

// A constructor that waits while a file exists, so a test acts while the
// trial runs: the file its constructor writes when reached, and the one it
// waits on (created here).
struct WaitingConstructor {
    explicit WaitingConstructor(const std::filesystem::path& scratch)
        : mark(scratch / "inside"), hold(scratch / "hold") {
        std::ofstream(hold).put('x');
    }
    std::map<std::string, std::string> environment() const {
        return {{"ORVANE_TEST_STUCK_MARK", mark.string()}, {"ORVANE_TEST_CTOR_HOLD", hold.string()}};
    }
    bool reached() const {
        return orvane::test::waitUntil([&] { return std::filesystem::exists(mark); }, programBound(30s));
    }
    std::filesystem::path mark, hold;
};

// The helper started for `pluginId`'s library by `program`; none when there is none.
std::optional<pid_t> helperFor(pid_t program, const std::string& pluginId) {
    const auto helpers = orvane::test::checkHelpersOf(program, "/" + pluginId + "/");
    if (helpers.empty()) return std::nullopt;
    return helpers.front();
}

// The next start tries the library again: it loads and its unit links.
void expectLoadedNextStart(ConsoleProgram& program, const WaitingConstructor& constructor, const char* id) {
    std::filesystem::remove(constructor.hold);
    const std::size_t before = program.logSize();
    ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(1000ms), constructor.environment()));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_NE(program.out().find("bad-1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateInOrder(program, before));
    const std::string again = program.logSince(before);
    EXPECT_EQ(occurrences(again, "Plugin: loaded \"Constructor Wait Plugin\""), 1u) << again;
    EXPECT_EQ(occurrences(again, "held"), 0u) << again;
    EXPECT_EQ(holds(program).find(id), std::string::npos) << holds(program);
}

}  // namespace

// Ctrl+C in a terminal (or a service manager's stop) signals the program's
// whole group: the helper is not in it, the program ends it at its stop.
TEST(ConsoleTrialLoad, CtrlCToTheProgramsGroupDuringATrialHoldsNothingAndTheNextStartTriesAgain) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    const auto& plugin = orvane::test::kCtorWait;
    ASSERT_EQ(program.installPlugin(scratch.path(), plugin), "");
    const WaitingConstructor constructor(scratch.path());
    // A group of its own, as a shell gives a command: its Ctrl+C goes to the group.
    std::vector<std::string> argv{"setsid", ORVANE_CONSOLE_PROGRAM};
    for (const auto& option : orvane::test::discoveryWithin(1000ms)) argv.push_back(option);
    ASSERT_TRUE(program.ProgramRun::start("/usr/bin/setsid", argv, constructor.environment()));
    ASSERT_TRUE(constructor.reached()) << program.transcript() << program.log();

    ASSERT_EQ(::kill(-program.process().pid(), SIGINT), 0);
    const auto status = program.waitForOrderlyEnd(3s);
    ASSERT_TRUE(status) << "still running 3 s after SIGINT\n" << program.transcript() << program.log();
    EXPECT_EQ(*status, 0) << program.transcript() << program.log();
    const std::string log = program.log();
    EXPECT_EQ(occurrences(log, "held"), 0u) << log;
    EXPECT_EQ(holds(program).find(plugin.id), std::string::npos) << holds(program);

    ASSERT_NO_FATAL_FAILURE(expectLoadedNextStart(program, constructor, plugin.id));
}

// The helper killed from outside (as the OOM killer does) is no verdict on
// the library: it is left out of this start, named once, and tried again.
TEST(ConsoleTrialLoad, AHelperKilledFromOutsideHoldsNothingAndTheOtherPluginLinks) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const auto& plugin = orvane::test::kCtorWait;
    ASSERT_EQ(program.installPlugin(scratch.path(), plugin), "");
    const WaitingConstructor constructor(scratch.path());
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms), constructor.environment()));
    ASSERT_TRUE(constructor.reached()) << program.transcript() << program.log();
    const auto helper = helperFor(program.process().pid(), plugin.id);
    ASSERT_TRUE(helper) << "no helper of the program tries " << plugin.id;
    ASSERT_EQ(::kill(*helper, SIGKILL), 0);

    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateInOrder(program, 0));
    const std::string log = program.log();
    EXPECT_EQ(occurrences(log, kNotChecked), 1u) << log;
    EXPECT_EQ(occurrences(log, "Plugin: " + std::string(plugin.id) + " ("), 1u) << log;
    EXPECT_NE(log.find(kNotChecked + "the check program was ended by SIGKILL; it is left out of this start and "
                                     "tried again at the next"),
              std::string::npos)
        << log;
    EXPECT_EQ(occurrences(log, "held"), 0u) << log;
    EXPECT_EQ(holds(program).find(plugin.id), std::string::npos) << holds(program);

    ASSERT_NO_FATAL_FAILURE(expectLoadedNextStart(program, constructor, plugin.id));
}

// Neither program ever unloads a plugin: what its destructors do is no part of its load.
TEST(ConsoleTrialLoad, LibrariesWhoseDestructorsAreSlowOrCrashLoadAndLink) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    for (const auto& plugin : {orvane::test::kDtorSlow, orvane::test::kDtorCrash}) {
        ASSERT_EQ(program.installPlugin(scratch.path(), plugin), "");
    }
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms)));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    // Both units (each plugin calls its own "bad-1").
    EXPECT_GE(occurrences(program.out(), "bad-1"), 2u) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateInOrder(program, 0));
    const std::string log = program.log();
    for (const char* name : {"Destructor Slow Plugin", "Destructor Crash Plugin"}) {
        EXPECT_EQ(occurrences(log, "Plugin: loaded \"" + std::string(name) + "\""), 1u) << log;
    }
    EXPECT_EQ(occurrences(log, "held"), 0u) << log;
    EXPECT_EQ(occurrences(log, kNotChecked), 0u) << log;
}

// A damaged helper (one that answers garbage, one cut short) holds nobody:
// each library is named once as not checked, and once the helper is whole
// again the next start tries every one.
TEST(ConsoleTrialLoad, ADamagedHelperHoldsNobodyAndTheNextStartWithAWholeOneTriesAgain) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    namespace fs = std::filesystem;
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const auto& crash = orvane::test::kCtorCrash;
    ASSERT_EQ(program.installPlugin(scratch.path(), crash), "");
    // The program in a folder of its own finds the helper beside it first.
    const fs::path bin = scratch.path() / "bin";
    fs::create_directories(bin);
    const fs::path console = bin / "orvane-link-cli";
    std::error_code linked;
    fs::create_hard_link(ORVANE_CONSOLE_PROGRAM, console, linked);
    if (linked) fs::copy_file(ORVANE_CONSOLE_PROGRAM, console);
    const fs::path helper = bin / "orvane-plugin-check";
    const std::string whole = orvane::test::readWholeFile(ORVANE_PLUGIN_CHECK_PROGRAM);
    ASSERT_GT(whole.size(), 40000u);
    const std::string damaged[] = {"#!/bin/sh\necho garbage\n", whole.substr(0, 40000)};

    for (const auto& bytes : damaged) {
        SCOPED_TRACE(bytes.substr(0, 20));
        fs::remove(helper);
        std::ofstream(helper, std::ios::binary) << bytes;
        fs::permissions(helper, fs::perms::owner_all);
        const std::size_t before = program.logSize();
        std::vector<std::string> argv{"orvane-link-cli"};
        for (const auto& option : orvane::test::discoveryWithin(1000ms)) argv.push_back(option);
        ASSERT_TRUE(program.ProgramRun::start(console.string(), argv));
        // Nothing else to link: the start ends by itself, in order.
        const auto status = program.waitForOrderlyEnd(30s);
        ASSERT_TRUE(status) << program.transcript() << program.log();
        EXPECT_EQ(*status, 1) << program.transcript();
        EXPECT_EQ(occurrences(program.out(), "Link running."), 0u) << program.transcript();
        const std::string log = program.logSince(before);
        EXPECT_EQ(occurrences(log, kNotChecked), 2u) << log;
        EXPECT_EQ(occurrences(log, "Plugin: com.example.point ("), 1u) << log;
        EXPECT_EQ(occurrences(log, "Plugin: " + std::string(crash.id) + " ("), 1u) << log;
        EXPECT_EQ(occurrences(log, "held"), 0u) << log;
        EXPECT_EQ(holds(program), "");
        std::filesystem::remove(program.root() / "stdout.txt");
        std::filesystem::remove(program.root() / "stderr.txt");
    }

    // Whole again: the example links; the crashing library is held for its own crash.
    const std::size_t before = program.logSize();
    ASSERT_TRUE(program.startAfresh(orvane::test::discoveryWithin(1000ms)));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateInOrder(program, before));
    const std::string log = program.logSince(before);
    EXPECT_NE(log.find("crashed while loading (SIGSEGV); it is held"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, kNotChecked), 0u) << log;
}

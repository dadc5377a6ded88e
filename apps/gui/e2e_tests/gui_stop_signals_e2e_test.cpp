// orvane-link as a whole program under Xvfb, in a private network namespace:
// no plugin can take a stop signal away, and none comes too early.
//
// - a plugin whose create_backend sets SIGTERM, SIGINT and SIGHUP to SIG_IGN
//   (as some libraries do), its unit listed: each of the three signals ends
//   the program in order with exit 0 within 3 s;
// - SIGTERM 0.1 s after the start, before the window exists: exit 0 within
//   3 s, in order.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;
using orvane::test::programBound;

namespace {

// Whether the process's main thread keeps `signal` blocked (its SigBlk
// line). A thread that starts another blocks every signal for a moment,
// SIGSEGV included; the program never blocks that one.
bool blockedInMainThread(pid_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
        const auto has = [mask](int s) { return ((mask >> (s - 1)) & 1U) != 0; };
        return has(signal) && !has(SIGSEGV);
    }
    return false;
}

}  // namespace

TEST(GuiStopSignals, APluginThatIgnoresTheStopSignalsTakesNoneOfThemAway) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(100s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        GuiProgram program;
        ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), orvane::test::kIgnoreStopSignals));
        ASSERT_TRUE(program.start(display.name()));
        // Listed: its create_backend has run, and the signals are set to SIG_IGN.
        ASSERT_TRUE(program.process().waitForOutput("row bad-1 power ", 30s)) << program.transcript();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(signal, 3s));
    }
}

TEST(GuiStopSignals, ASignalBeforeTheWindowExistsIsAnOrderlyExit) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    GuiProgram program;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.start(display.name()));
    std::this_thread::sleep_until(started + 100ms);
    // The program has begun (its first line blocks the signals): a signal
    // sent before that is the operating system's default, not the program's.
    EXPECT_TRUE(orvane::test::waitUntil([&] { return blockedInMainThread(program.process().pid(), SIGTERM); },
                                        programBound(10s)))
        << "SIGTERM is not blocked in the program's main thread";
    const bool windowShown = program.out().find("first frame") != std::string::npos;
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
    std::cout << "[ early ] SIGTERM " << (windowShown ? "after" : "before") << " the first frame\n";
}

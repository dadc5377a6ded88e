// orvane-link as a whole program under Xvfb, in a private network namespace,
// with the example plugin beside libraries that misbehave while they load: a
// constructor that never returns and one that crashes. The window is drawn
// before the hung one is judged, the example's unit is listed, the Plugins window shows both
// libraries as Held with their reasons, the log names each with its id, and
// SIGTERM ends the program in order with 0 within 3 s (the exit's backstop
// does not fire).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

std::int64_t msSince(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then).count();
}

}  // namespace

TEST(GuiTrialLoad, LibrariesThatHangOrCrashWhileLoadingAreHeldAndTheWindowAndTheOtherPluginGoOn) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(
        program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN));
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), orvane::test::kCtorHang));
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), orvane::test::kCtorCrash));

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.start(display.name(), "plugins"));
    // How long the first frame took is printed for the record, not judged.
    ASSERT_TRUE(program.process().waitForOutput("first frame\n", 30s)) << "no window drawn\n" << program.transcript();
    const auto drawnMs = msSince(started);
    std::cout << "[ drawn ] first frame " << drawnMs << " ms after the start\n";
    ASSERT_TRUE(program.process().waitForOutput("row example-1 power ", 30s)) << program.transcript();
    for (const char* id : {orvane::test::kCtorHang.id, orvane::test::kCtorCrash.id}) {
        EXPECT_TRUE(program.process().waitForOutput("plugin " + std::string(id) + " state Held\n", 30s))
            << program.transcript();
    }
    // The window does not wait for the trials: it drew the hung library's row
    // before that library was judged (which takes 5 s of the library's own
    // time, however busy the machine is).
    const std::string out = program.process().stdoutText();
    const std::string row = "plugin " + std::string(orvane::test::kCtorHang.id) + " state ";
    EXPECT_LT(out.find(row), out.find(row + "Held\n")) << program.transcript();
    EXPECT_TRUE(
        program.process().waitForOutput("plugins held Held: its library did not finish loading within 5 s. ", 5s))
        << program.transcript();
    EXPECT_TRUE(program.process().waitForOutput("plugins held Held: crashed while loading (SIGSEGV). ", 5s))
        << program.transcript();

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.process().signal(SIGTERM));
    const auto status = program.waitForOrderlyEnd(3s);
    if (!status) program.process().kill();
    ASSERT_TRUE(status) << "still running 3 s after SIGTERM\n" << program.transcript() << program.linkLog();
    EXPECT_EQ(*status, 0) << program.transcript();
    std::cout << "[ stopped ] exit " << *status << " after " << msSince(asked) << " ms\n";

    const std::string log = program.linkLog();
    EXPECT_NE(log.find("Plugin: com.example.ctorhang ("), std::string::npos) << log;
    EXPECT_NE(log.find(") its library did not finish loading within 5 s; it is held"), std::string::npos) << log;
    EXPECT_NE(log.find("Plugin: com.example.ctorcrash ("), std::string::npos) << log;
    EXPECT_NE(log.find(") crashed while loading (SIGSEGV); it is held"), std::string::npos) << log;
}

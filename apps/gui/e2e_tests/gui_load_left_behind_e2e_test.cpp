// orvane-link as a whole program under Xvfb, in a private network namespace,
// with a library whose constructor hangs only in the program (it passes its
// trial in the helper), installed beside the example plugin whose id sorts
// after it. Its load is left behind and keeps the system loader's lock: no
// further load is started in that start, the log names once the plugins not
// loaded and why, the hung library is shown Held, and SIGTERM or the
// window's close ends the program in order with 0 within 3 s (its exit needs
// nothing of that lock). The next start leaves the hung library out and
// lists the example's unit.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;
using orvane::test::programBound;

namespace {

using orvane::test::occurrences;

const orvane::test::MisbehavingPlugin& kHung = orvane::test::kCtorHangProgram;
const std::string kLeftOutLine =
    "Plugin: com.example.point not loaded this start: com.example.ctorhangprogram's library is still loading";

}  // namespace

TEST(GuiLoadLeftBehind, NoLoadWaitsBehindAHungOneAndTheExitNeedsNoneOfItsLock) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(100s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    for (const bool bySignal : {true, false}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "the window's close");
        orvane::test::TempDir scratch;
        GuiProgram program;
        ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kHung));
        ASSERT_NO_FATAL_FAILURE(
            program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN));
        ASSERT_TRUE(program.startAfresh(display.name(), "plugins"));
        ASSERT_TRUE(program.process().waitForOutput("plugin com.example.ctorhangprogram state Held\n", 30s))
            << program.transcript() << program.linkLog();
        ASSERT_TRUE(program.process().waitForOutput("plugin com.example.point state Failed to load\n", 30s))
            << program.transcript();
        ASSERT_TRUE(orvane::test::waitUntil([&] { return program.linkLog().find(kLeftOutLine) != std::string::npos; },
                                            programBound(10s)))
            << program.linkLog();
        if (bySignal) {
            ASSERT_TRUE(program.process().signal(SIGTERM));
        } else {
            ASSERT_TRUE(requestClose(display.name())) << program.transcript();
        }
        const auto status = program.waitForOrderlyEnd(3s);
        ASSERT_TRUE(status) << "still running 3 s after the request\n" << program.transcript() << program.linkLog();
        EXPECT_EQ(*status, 0) << program.transcript();
        const std::string log = program.linkLog();
        EXPECT_EQ(occurrences(log, kLeftOutLine), 1u) << log;
        EXPECT_EQ(occurrences(log, "com.example.point: load did not return"), 0u) << log;
        EXPECT_NE(log.find("its load did not return in the program: did not finish loading within 5 s; it is held and "
                           "not loaded."),
                  std::string::npos)
            << log;
        if (!bySignal) continue;

        // The next start leaves the hung library out and lists the example's unit.
        ASSERT_TRUE(program.startAfresh(display.name(), "plugins"));
        ASSERT_TRUE(program.process().waitForOutput("row example-1 power ", 30s)) << program.transcript();
        EXPECT_TRUE(program.process().waitForOutput("plugin com.example.ctorhangprogram state Held\n", 30s))
            << program.transcript();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
    }
}

// orvane-link under Xvfb, in a private network namespace, with a stand-in for
// the system's GL driver (gl_driver_standin.c), in the form the system's Mesa
// loads: it keeps a block allocated at the binding of a context and one at
// buffer swap, outside the draw, referenced from its own data alone, and is
// unloaded by the system's GL libraries.
// That memory is the driver's, not the program's: a leak-checked build
// reports no leak, and the program ends in order with 0, whether the window
// is closed or SIGTERM ends it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

// What makes the system's GL libraries load the stand-in.
std::map<std::string, std::string> standinEnvironment() {
#ifdef ORVANE_GL_DRIVER_STANDIN_VENDOR
    return {{"__GLX_VENDOR_LIBRARY_NAME", ORVANE_GL_DRIVER_STANDIN_VENDOR},
            {"LD_LIBRARY_PATH", ORVANE_GL_DRIVER_STANDIN_FOLDER}};
#else
    return {{"LIBGL_DRIVERS_PATH", ORVANE_GL_DRIVER_STANDIN_FOLDER}};
#endif
}

TEST(GuiGlDriverMemory, BlocksTheDriverKeepsOutsideTheDrawAreNotReportedAsThePrograms) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    for (const bool byClose : {true, false}) {
        SCOPED_TRACE(byClose ? "window closed" : "SIGTERM");
        GuiProgram program;
        ASSERT_TRUE(program.start(display.name(), {}, standinEnvironment()));
        ASSERT_TRUE(program.process().waitForOutput("first frame", 30s)) << program.transcript();
        if (byClose) {
            ASSERT_TRUE(requestClose(display.name()));
        } else {
            ASSERT_TRUE(program.process().signal(SIGTERM));
        }
        const auto status = program.waitForOrderlyEnd(20s);
        ASSERT_TRUE(status) << "still running\n" << program.transcript();
        // The stand-in was the driver, and kept both blocks.
        EXPECT_NE(program.err().find("gl stand-in keeps a block allocated at context binding"), std::string::npos)
            << program.transcript();
        EXPECT_NE(program.err().find("gl stand-in keeps a block allocated at buffer swap"), std::string::npos)
            << program.transcript();
        EXPECT_EQ(program.err().find("LeakSanitizer"), std::string::npos) << program.transcript();
        EXPECT_EQ(*status, 0) << program.transcript();
    }
}

}  // namespace

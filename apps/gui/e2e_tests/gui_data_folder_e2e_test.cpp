// orvane-link as a whole program under Xvfb, in a private network namespace:
// two programs on one data folder, each on a display of its own. The first
// links a second unit after the second program started; it ends, and the
// second takes the folder over from the choices the first left, shows and
// links them, and saves only what is changed from then on.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

TEST(GuiDataFolder, ATakeoverShowsAndKeepsTheChoicesTheFirstProgramSavedAfterTheSecondStarted) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay displayA, displayB;
    ASSERT_NO_FATAL_FAILURE(startDisplay(displayA));
    ASSERT_NO_FATAL_FAILURE(startDisplay(displayB));
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    GuiProgram a, b;
    orvane::test::TempDir scratch;
    a.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN);
    // Both start with the example's unit linked.
    std::filesystem::create_directories(a.dataFolder());
    std::ofstream(a.dataFolder() / "enabled-controllers.txt") << "example-1\n";
    ASSERT_TRUE(a.start(displayA.name()));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return a.linkLog().find("Link running.") != std::string::npos; }, 30s))
        << a.linkLog();
    ASSERT_TRUE(b.start(displayB.name(), {}, a.sameFoldersEnvironment()));
    EXPECT_TRUE(b.process().waitForOutput("notice Another Orvane Link program uses this data folder", 30s))
        << b.transcript();
    ASSERT_TRUE(b.process().waitForOutput("row 001122AABBCC power ", 30s)) << b.transcript();

    // The first links the Ether Dream (saved), then ends in order.
    ASSERT_NO_FATAL_FAILURE(clickPower(a, displayA, "001122AABBCC"));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return a.enabledFile() == "001122AABBCC\nexample-1\n"; }, 20s))
        << a.enabledFile() << "\n"
        << a.transcript();
    const std::size_t beforeEnd = b.process().stdoutText().size();
    ASSERT_NO_FATAL_FAILURE(a.endInOrderBy(SIGTERM, 20s));

    // The second takes the folder, says whose choices it shows now, and shows
    // the Ether Dream linked as the first left it.
    const std::string taken = "notice The other Orvane Link program left this data folder (" + a.dataFolder().string() +
                              ") at ";
    ASSERT_TRUE(b.process().waitForOutput(taken, 30s)) << b.transcript();
    const std::string out = b.process().stdoutText();
    const std::size_t at = out.find(taken);
    const std::size_t lineEnd = out.find('\n', at);
    EXPECT_EQ(out.substr(at + taken.size() + 8, lineEnd - at - taken.size() - 8),
              "; this program now shows the choices that program left and saves changes made from then on.")
        << b.transcript();
    ASSERT_TRUE(waitForOutputAfter(b, beforeEnd, "row 001122AABBCC state Linked\n", 30s)) << b.transcript();
    ASSERT_TRUE(waitForOutputAfter(b, beforeEnd, "row example-1 state Linked\n", 30s)) << b.transcript();
    // A good event: drawn in green where the red "another program" notice was, nothing of it red.
    {
        const std::string shown = b.process().stdoutText();
        std::smatch m;
        const std::string after = shown.substr(shown.rfind("notices at "));
        ASSERT_TRUE(std::regex_search(after, m, std::regex("notices at (\\d+) (\\d+) (\\d+) (\\d+)\n"))) << shown;
        const int r[4] = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
        const Picture pic = screenshot(displayB.name(), "data-folder-taken-over");
        EXPECT_GE(pic.count(r[0], r[1], r[2], r[3],
                            [](int red, int g, int bl) { return g >= 150 && red < 120 && bl < 150; }),
                  100);
        EXPECT_EQ(pic.count(r[0], r[1], r[2], r[3],
                            [](int red, int g, int bl) { return red >= 180 && g < 120 && bl < 120; }),
                  0);
    }

    // The second unlinks the example's unit: the Ether Dream stays saved.
    ASSERT_NO_FATAL_FAILURE(clickPower(b, displayB, "example-1"));
    EXPECT_TRUE(orvane::test::waitUntil([&] { return a.enabledFile() == "001122AABBCC\n"; }, 20s))
        << a.enabledFile() << "\n"
        << b.transcript();
    ASSERT_NO_FATAL_FAILURE(b.endInOrderBy(SIGTERM, 20s));

    // The next start links the Ether Dream and leaves the example's unit off.
    ASSERT_TRUE(b.startAfresh(displayB.name(), {}, a.sameFoldersEnvironment()));
    EXPECT_TRUE(b.process().waitForOutput("row 001122AABBCC state Linked\n", 30s)) << b.transcript();
    ASSERT_TRUE(b.process().waitForOutput("row example-1 state ", 30s)) << b.transcript();
    const std::string next = b.process().stdoutText();
    EXPECT_NE(next.find("row example-1 state Off\n"), std::string::npos) << b.transcript();
    EXPECT_EQ(next.find("row example-1 state Linked\n"), std::string::npos) << b.transcript();
    EXPECT_EQ(next.find("notice Another"), std::string::npos) << b.transcript();
    ASSERT_NO_FATAL_FAILURE(b.endInOrderBy(SIGTERM, 20s));
}

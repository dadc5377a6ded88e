// The console program with a plugin whose units break the interface's rules,
// and one whose package ships a library under a name the program has loaded,
// inside a private network namespace.
//
// A unit whose plugin answers max_points 0 is never said to be linked: one
// line names the plugin and the unit, however long the link runs. Two units
// under one id: the first is linked, the second left out with one line. The
// shipped library: the load failure names it, both copies and a way out that
// can work (another name or a static link), not installing again.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/plugin_controller.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::ConsoleProgram;
using orvane::test::occurrences;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The "Linked ..." lines of stdout that name `text`.
std::size_t linkedLinesNaming(const std::string& out, const std::string& text) {
    std::size_t count = 0;
    std::size_t at = 0;
    while ((at = out.find("Linked ", at)) != std::string::npos) {
        const std::size_t end = out.find('\n', at);
        if (out.substr(at, end - at).find(text) != std::string::npos) ++count;
        at = end == std::string::npos ? out.size() : end;
    }
    return count;
}

// Starts, waits for the link, streams a moment so every worker runs its
// passes, and ends by SIGINT with 0.
void runALinkAndStop(ConsoleProgram& program) {
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms)));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    orvane::test::streamAMoment();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 15s));
}

TEST(ConsoleUnitRules, AUnitAnsweringMaxPointsZeroIsLeftOutWithOneLineNamingThePlugin) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), ORVANE_TEST_MAX_ZERO_PLUGIN, "com.example.maxzero",
                                    "Max Zero Laser", "MaxZeroLaser"),
              "");
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    ASSERT_NO_FATAL_FAILURE(runALinkAndStop(program));

    const std::string out = program.out();
    const std::string log = program.log();
    EXPECT_EQ(linkedLinesNaming(out, "example-1"), 1u) << out;
    EXPECT_EQ(linkedLinesNaming(out, "p13-1"), 0u) << out;
    const std::string line = orvane::plugin::frameRequirementsFaultLine("com.example.maxzero", "p13-1", "max_points 0",
                                                                        true);
    EXPECT_EQ(occurrences(log, line), 1u) << log;
    // The one line: no failure repeated per pass or per second.
    EXPECT_EQ(occurrences(log, "get_frame_requirements"), 1u) << log;
}

TEST(ConsoleUnitRules, ASecondUnitUnderAnIdAlreadyReportedIsLeftOutWithOneLine) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), ORVANE_TEST_SAME_ID_PLUGIN, "com.example.sameid", "Same Id Laser",
                                    "SameIdLaser"),
              "");
    ASSERT_NO_FATAL_FAILURE(runALinkAndStop(program));

    const std::string out = program.out();
    const std::string log = program.log();
    EXPECT_EQ(linkedLinesNaming(out, "dup-1"), 1u) << out;
    EXPECT_EQ(linkedLinesNaming(out, "dup A"), 1u) << out;
    EXPECT_EQ(linkedLinesNaming(out, "dup B"), 0u) << out;
    // Discovery asks every 200 ms: said once all the same.
    EXPECT_EQ(occurrences(log, orvane::plugin::repeatedIdLine("com.example.sameid", "dup-1", "dup B")), 1u) << log;
    EXPECT_EQ(occurrences(log, "more than once"), 1u) << log;
}

TEST(ConsoleUnitRules, ALibraryShippedUnderANameTheProgramHasLoadedIsNamedWithBothCopiesAndAWayOutThatWorks) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    orvane::test::TestPackageOptions options;
    options.id = "com.example.sharedname";
    options.name = "Shared Name Laser";
    options.controllerType = "SharedNameLaser";
    options.libraryBytes = orvane::test::readWholeFile(ORVANE_TEST_SHARED_NAME_PLUGIN);
    orvane::test::ZipLayout layout = orvane::test::testPackage(options);
    layout.entries.push_back(
        orvane::test::zipFile("bin/linux/libm.so.6", orvane::test::readWholeFile(ORVANE_TEST_SHARED_NAME_LIBRARY)));
    const auto package = scratch.path() / "sharedname.orvaneplugin";
    orvane::test::writeZip(package, layout);
    std::filesystem::create_directories(program.pluginFolder());
    const auto installed = orvane::plugin::installPluginPackageAt(program.pluginFolder().string(), package.string());
    ASSERT_TRUE(installed.ok) << installed.message;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    ASSERT_NO_FATAL_FAILURE(runALinkAndStop(program));

    const std::string log = program.log();
    EXPECT_TRUE(contains(log,
                         "It ships the library libm.so.6 (bin/linux/libm.so.6), but the program had already "
                         "loaded a library of that name (/"))
        << log;
    EXPECT_TRUE(contains(log, "undefined symbol: orvane_test_shipped_only")) << log;
    EXPECT_TRUE(contains(log,
                         "Ask its maker to give the shipped library a name of its own (another SONAME) or to "
                         "link it in statically, or remove it."))
        << log;
    EXPECT_FALSE(contains(log, "Install its package again")) << log;
    EXPECT_TRUE(contains(program.out(), "example-1")) << program.transcript();
}

}  // namespace

// The console program and the plugin store it starts with, inside a private
// network namespace: what a killed installation left in staging is gone
// after a start; an active package whose folder was removed while it ran is
// named at the next start, and so is one whose library was replaced, with the
// way out; a second program on the same data folder says so.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

TEST(ConsoleStore, AStartRemovesTheStagingThatAKilledInstallationLeft) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::ConsoleProgram program;
    const auto left = program.pluginFolder() / "staging" / "com.example.point-123456789";
    std::filesystem::create_directories(left / "payload" / "bin");
    orvane::test::writeBytes(left / "source.orvaneplugin", std::string(1u << 20, 'x'));

    // Without a discovery limit only the stop below ends the run.
    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "0"}));
    ASSERT_TRUE(
        program.process().waitForOutput("Plugin store: removed 1 staging folder left by an installation "
                                        "that did not finish",
                                        20s))
        << program.transcript();
    EXPECT_TRUE(std::filesystem::is_empty(program.pluginFolder() / "staging"));
    program.stop();
}

TEST(ConsoleStore, AnActivePackageWhoseFolderWasRemovedWhileItRanIsNamedAtTheNextStart) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const auto options = orvane::test::discoveryWithin(1000ms);
    ASSERT_TRUE(program.start(options));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript() << program.log();
    const auto packages = program.pluginFolder() / "packages" / "com.example.point";
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(packages), {}), 1);
    const auto revision = std::filesystem::directory_iterator(packages)->path();
    std::filesystem::remove_all(revision);
    program.stop();

    const std::size_t before = program.logSize();
    ASSERT_TRUE(program.startAfresh(options));
    const std::string named = "Plugin store: Plugin com.example.point is active but cannot be used: its folder " +
                              revision.string() + " is missing. Install its package again to repair it, or remove it.";
    // With no unit to link the run ends by itself, after saying it.
    ASSERT_TRUE(program.waitForOrderlyEnd(30s)) << program.transcript();
    EXPECT_NE(program.err().find(named), std::string::npos) << program.transcript();
    EXPECT_NE(program.logSince(before).find(named), std::string::npos) << program.logSince(before);
}

// An active package whose library was replaced by another plugin's: the
// loader's own text names the cause, and the way out follows it.
TEST(ConsoleStore, AnActiveLibraryReplacedByAnotherPluginsIsNamedWithTheWayOut) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const auto packages = program.pluginFolder() / "packages" / "com.example.point";
    const auto library = std::filesystem::directory_iterator(packages)->path() / "bin/linux/libexample_point_plugin.so";
    std::filesystem::copy_file(ORVANE_TEST_STUCK_SEND_PLUGIN, library,
                               std::filesystem::copy_options::overwrite_existing);

    const std::size_t before = program.logSize();
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms)));
    // With no unit to link the run ends by itself, after saying it.
    ASSERT_TRUE(program.waitForOrderlyEnd(30s)) << program.transcript();
    const std::string named = "Plugin: failed to load " + library.string() +
                              ": Native identity does not match manifest.json. Install its package again to repair "
                              "it, or remove it.";
    EXPECT_NE(program.err().find(named), std::string::npos) << program.transcript();
    EXPECT_NE(program.logSince(before).find(named), std::string::npos) << program.logSince(before);
}

// A plugin that installing again cannot mend: its cause and the way out that
// works, never the advice to install it again.
TEST(ConsoleStore, APluginThatInstallingAgainCannotMendIsNamedWithTheWayOutThatWorks) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    const struct {
        const char* name;
        const char* library;
        std::string line;  // after the library's path
    } cases[] = {
        {"system library missing", ORVANE_TEST_MISSING_DEPENDENCY_PLUGIN,
         ": It needs the library liborvane_test_dependency.so, which is not installed on this machine ("},
        {"wrong interface version", ORVANE_TEST_WRONG_ABI_PLUGIN,
         " Its library speaks plugin interface version 2; this program speaks version 1. Remove it, or install a "
         "package of it built for interface version 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvane::test::TempDir scratch;
        orvane::test::ConsoleProgram program;
        ASSERT_EQ(program.installPlugin(scratch.path(), c.library, "com.example.broken", "Broken Laser", "BrokenLaser"),
                  "");
        const auto packages = program.pluginFolder() / "packages" / "com.example.broken";
        const auto library = std::filesystem::directory_iterator(packages)->path() / "bin/linux/libexample.so";
        ASSERT_TRUE(program.start(orvane::test::discoveryWithin(1000ms)));
        // With no unit to link the run ends by itself, after saying it.
        ASSERT_TRUE(program.waitForOrderlyEnd(30s)) << program.transcript();
        EXPECT_NE(program.err().find(library.string() + c.line), std::string::npos) << program.transcript();
        EXPECT_NE(program.log().find(library.string() + c.line), std::string::npos) << program.log();
        EXPECT_EQ(program.err().find("Install its package again"), std::string::npos) << program.transcript();
    }
}

// A second console on the data folder of a running one says so in one line.
TEST(ConsoleStore, ASecondProgramOnTheDataFolderSaysSo) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::ConsoleProgram first, second;
    ASSERT_TRUE(first.start({"--discovery-timeout-ms", "0"}));
    ASSERT_TRUE(first.waitForOutputWhileRunning("Discovering controllers...", 30s)) << first.transcript();
    const auto roaming = first.dataFolder().parent_path().string();
    ASSERT_TRUE(second.start({"--discovery-timeout-ms", "0"}, {{"APPDATA", roaming}, {"XDG_CONFIG_HOME", roaming}}));
    const std::string line = "Another Orvane Link program uses this data folder (" + first.dataFolder().string() +
                             "); this run only adds to its log.";
    EXPECT_TRUE(second.waitForOutputWhileRunning(line, 30s)) << second.transcript();
    second.stop();
    first.stop();
    EXPECT_EQ(first.out().find("Another Orvane Link program"), std::string::npos) << first.transcript();
}

}  // namespace

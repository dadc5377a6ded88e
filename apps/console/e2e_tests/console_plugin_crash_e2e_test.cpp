// The console program with a plugin that crashes it in discover, inside a
// private network namespace: the first start dies in the plugin; the next
// names the plugin, leaves it out once and runs with the other plugin; the
// start after that tries it again.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using orvane::test::ConsoleProgram;

void install(ConsoleProgram& program, const std::filesystem::path& package) {
    std::filesystem::create_directories(program.pluginFolder());
    const auto installed = orvane::plugin::installPluginPackageAt(program.pluginFolder().string(), package.string());
    ASSERT_TRUE(installed.ok) << installed.message;
}

TEST(ConsolePluginCrash, APluginThatCrashesInDiscoverIsNamedAndLeftOutOnceAtTheNextStart) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::TempDir scratch;
    ConsoleProgram program;

    // The crashing plugin, packaged with the identity its library carries.
    orvane::test::TestPackageOptions crash;
    crash.id = "com.example.broken";
    crash.name = "Broken Laser From Library";
    crash.controllerType = "BrokenLaserFromLibrary";
    crash.libraryBytes = orvane::test::readWholeFile(ORVANE_TEST_CRASH_PLUGIN);
    const auto crashPackage = scratch.path() / "crash.orvaneplugin";
    orvane::test::writeTestPackage(crashPackage, crash);
    install(program, crashPackage);
    // A well-behaved plugin next to it.
    orvane::test::ZipLayout example;
    example.entries.push_back(
        orvane::test::zipFile("manifest.json", orvane::test::readWholeFile(ORVANE_EXAMPLE_MANIFEST)));
    example.entries.push_back(orvane::test::zipFile("bin/linux/libexample_point_plugin.so",
                                                    orvane::test::readWholeFile(ORVANE_EXAMPLE_PLUGIN)));
    const auto examplePackage = scratch.path() / "example.orvaneplugin";
    orvane::test::writeZip(examplePackage, example);
    install(program, examplePackage);

    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "1000"}));
    const auto crashed = program.process().waitExit(30s);
    ASSERT_TRUE(crashed) << program.transcript();
    EXPECT_EQ(*crashed, 128 + SIGABRT) << program.transcript();

    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "1000"}));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 30s)) << program.transcript() << program.log();
    const std::string named = "Plugin: com.example.broken (" +
                              std::filesystem::weakly_canonical(program.pluginFolder()).string() +
                              "/packages/com.example.broken/";
    EXPECT_TRUE(contains(program.log(), named)) << program.log();
    EXPECT_TRUE(contains(program.log(), "was inside discover when the program last ended unexpectedly"))
        << program.log();
    EXPECT_TRUE(contains(program.log(), "Plugin: loaded")) << program.log();
    ASSERT_TRUE(program.process().signal(SIGINT));
    const auto stopped = program.process().waitExit(15s);
    ASSERT_TRUE(stopped) << "still running after SIGINT\n" << program.transcript();
    EXPECT_EQ(*stopped, 0) << program.transcript();
    // The package is still installed.
    EXPECT_TRUE(std::filesystem::exists(program.pluginFolder() / "packages" / "com.example.broken"));

    // Left out once only: the start after that tries it again.
    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "1000"}));
    const auto again = program.process().waitExit(30s);
    ASSERT_TRUE(again) << program.transcript();
    EXPECT_EQ(*again, 128 + SIGABRT) << program.transcript();
}

}  // namespace

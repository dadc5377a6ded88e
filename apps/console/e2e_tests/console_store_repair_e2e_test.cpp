// The console program's start on a plugin store where an installation was
// killed between placing its revision folder and writing state.json, inside
// a private network namespace: the start removes that folder and the
// temporary state file, says so with their sizes, keeps the revision an
// earlier install of another build left, and streams to the plugin
// state.json names. And where a repair was killed after it moved the damaged
// revision aside: the start puts it back, says so, and streams to it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/package_inspection.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/example_plugin_points.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The example point plugin packed with a note of which build it is, so that
// each build is a revision of its own (its library reports the manifest's
// version, which therefore stays).
fs::path examplePackage(const fs::path& scratch, const std::string& build) {
    orvane::test::ZipLayout layout;
    layout.entries.push_back(
        orvane::test::zipFile("manifest.json", orvane::test::readWholeFile(ORVANE_EXAMPLE_MANIFEST)));
    layout.entries.push_back(orvane::test::zipFile("bin/linux/libexample_point_plugin.so",
                                                   orvane::test::readWholeFile(ORVANE_EXAMPLE_PLUGIN)));
    layout.entries.push_back(orvane::test::zipFile("build.txt", build + "\n"));
    const fs::path package = scratch / ("example-" + build + ".orvaneplugin");
    orvane::test::writeZip(package, layout);
    return package;
}

TEST(ConsoleStoreRepair, AStartRemovesWhatAKilledInstallPlacedAndKeepsTheRevisionAnUpgradeLeft) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    const std::string store = program.pluginFolder().string();
    fs::create_directories(store);
    const auto v1 = orvane::plugin::installPluginPackageAt(store, examplePackage(scratch.path(), "first").string());
    ASSERT_TRUE(v1.ok) << v1.message;
    const auto v2 = orvane::plugin::installPluginPackageAt(store, examplePackage(scratch.path(), "second").string());
    ASSERT_TRUE(v2.ok) << v2.message;
    const auto countFile = scratch.path() / "points.txt";
    ASSERT_EQ(orvane::test::countExamplePointsInto(store, countFile), "");
    const std::string state = orvane::test::readWholeFile(fs::path(store) / "state.json");

    // A third build installed by a process killed right before it writes state.json.
    const fs::path v3Package = examplePackage(scratch.path(), "third");
    const fs::path v3 = fs::path(store) / "packages" / "com.example.point" /
                        ("1.0.0-" + orvane::plugin::inspectPackage(v3Package.string()).sha256.substr(0, 12));
    const pid_t installer = ::fork();
    ASSERT_GE(installer, 0);
    if (installer == 0) {
        orvane::plugin::setInstallStepHookForTesting([](orvane::plugin::InstallStep) { ::raise(SIGKILL); });
        orvane::plugin::installPluginPackageAt(store, v3Package.string());
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(installer, &status, 0), installer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(fs::is_directory(v3));
    ASSERT_EQ(orvane::test::readWholeFile(fs::path(store) / "state.json"), state);
    // What a write of state.json killed before its rename leaves.
    const fs::path temporary = fs::path(store) / "state.json.0a1b2c.tmp";
    orvane::test::writeBytes(temporary, "{\"activePackages\":");

    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
    EXPECT_NE(program.transcript().find("Plugin store: removed " + v3.string() + " ("), std::string::npos)
        << program.transcript();
    EXPECT_NE(
        program.transcript().find("), a revision folder that an installation placed but never recorded in state.json"),
        std::string::npos)
        << program.transcript();
    EXPECT_NE(program.transcript().find("Plugin store: removed " + temporary.string() +
                                        " (18 bytes), left by a write of state.json that did not finish"),
              std::string::npos)
        << program.transcript();
    EXPECT_NE(
        program.transcript().find("Plugin store: removed 1 staging folder left by an installation that did not finish"),
        std::string::npos)
        << program.transcript();
    EXPECT_FALSE(fs::exists(v3));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(fs::is_empty(fs::path(store) / "staging"));
    EXPECT_TRUE(fs::is_directory(v1.path)) << "the revision the second build's install left";
    EXPECT_TRUE(fs::is_directory(v2.path));
    EXPECT_EQ(orvane::test::readWholeFile(fs::path(store) / "state.json"), state);
    // The second build, which state.json names, loads and streams.
    std::string error;
    EXPECT_TRUE(orvane::test::patternPointsArriveLit(countFile, error)) << error << "\n" << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 15s));
    EXPECT_NE(program.log().find("Plugin store: removed " + v3.string() + " ("), std::string::npos) << program.log();
}

TEST(ConsoleStoreRepair, AStartPutsBackTheRevisionARepairKilledMidwayHadMovedAside) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    const std::string store = program.pluginFolder().string();
    fs::create_directories(store);
    const fs::path package = examplePackage(scratch.path(), "only");
    const auto installed = orvane::plugin::installPluginPackageAt(store, package.string());
    ASSERT_TRUE(installed.ok) << installed.message;
    const auto countFile = scratch.path() / "points.txt";
    ASSERT_EQ(orvane::test::countExamplePointsInto(store, countFile), "");
    const fs::path revision = installed.path;
    // A file the package ships changed, and one the plugin keeps beside it.
    orvane::test::writeBytes(revision / "build.txt", "changed\n");
    orvane::test::writeBytes(revision / "plugin-cache.bin", "the plugin's own");
    const std::string state = orvane::test::readWholeFile(fs::path(store) / "state.json");

    // "Install again" by a process killed once the damaged revision is moved aside.
    const pid_t installer = ::fork();
    ASSERT_GE(installer, 0);
    if (installer == 0) {
        orvane::plugin::setInstallStepHookForTesting([](orvane::plugin::InstallStep step) {
            if (step == orvane::plugin::InstallStep::AfterMovedAside) ::raise(SIGKILL);
        });
        orvane::plugin::installPluginPackageAt(store, package.string());
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(installer, &status, 0), installer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_FALSE(fs::exists(revision));
    ASSERT_EQ(orvane::test::readWholeFile(fs::path(store) / "state.json"), state);

    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
    EXPECT_NE(program.transcript().find("Plugin store: put back " + revision.string() + " ("), std::string::npos)
        << program.transcript();
    EXPECT_NE(program.transcript().find("), which a repair that did not finish had moved aside; it is used as before "
                                        "the repair"),
              std::string::npos)
        << program.transcript();
    EXPECT_EQ(program.transcript().find(" is missing"), std::string::npos) << program.transcript();
    EXPECT_EQ(orvane::test::readWholeFile(revision / "build.txt"), "changed\n");
    EXPECT_EQ(orvane::test::readWholeFile(revision / "plugin-cache.bin"), "the plugin's own");
    EXPECT_TRUE(fs::is_empty(fs::path(store) / "staging"));
    std::string error;
    EXPECT_TRUE(orvane::test::patternPointsArriveLit(countFile, error)) << error << "\n" << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 15s));
}

}  // namespace

// orvane-link as a whole program under Xvfb, in a private network namespace,
// installing packages from its Plugins window into a store that a reinstall
// must repair, or that lies on a full disk. A package that ships a second
// library beside its own, that library emptied: installing it again puts the
// library back and keeps the file the plugin keeps in its folder, and the
// console then starts on the same store, loads the plugin and streams to its
// unit. A store on a disk too small for the package: the window says the
// disk is full and what the package needs. A store on a read-only mount: the
// window says so and what to do.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/example_plugin_points.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/read_only_mount.hpp"
#include "test_support/small_disk.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

namespace fs = std::filesystem;

// Chooses `package` through "Install new plugin..." in the open Plugins window.
void installFromThePluginsWindow(GuiProgram& program, const VirtualDisplay& display, const fs::path& choice,
                                 const fs::path& package) {
    orvane::test::writeBytes(choice, package.string() + "\n");
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return lastPoint(program.process().stdoutText(), "plugins install ").has_value(); }, 20s))
        << program.transcript();
    const auto button = *lastPoint(program.process().stdoutText(), "plugins install ");
    xdotool(display, {"mousemove", "--window", "%1", button.first, button.second, "click", "1"});
}

const std::string kSecondLibrary = "bin/linux/liborvane_test_dependency.so";

}  // namespace

TEST(GuiStoreRepair, ASecondLibraryEmptiedIsPutBackFromThePluginsWindowAndTheConsoleThenStreamsToIt) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(150s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    const std::string store = program.pluginFolder().string();
    fs::create_directories(store);
    // As plugin/README.md tells authors: the plugin's library with RUNPATH
    // $ORIGIN, and the library it needs, with a SONAME, beside it.
    orvane::test::ZipLayout layout;
    layout.entries.push_back(
        orvane::test::zipFile("manifest.json", orvane::test::readWholeFile(ORVANE_EXAMPLE_MANIFEST)));
    layout.entries.push_back(orvane::test::zipFile("bin/linux/libexample_point_plugin.so",
                                                   orvane::test::readWholeFile(ORVANE_TEST_DEPENDENT_POINT_PLUGIN)));
    layout.entries.push_back(
        orvane::test::zipFile(kSecondLibrary, orvane::test::readWholeFile(ORVANE_TEST_DEPENDENCY)));
    const auto package = scratch.path() / "point.orvaneplugin";
    orvane::test::writeZip(package, layout);
    const auto installed = orvane::plugin::installPluginPackageAt(store, package.string());
    ASSERT_TRUE(installed.ok) << installed.message;
    const auto countFile = scratch.path() / "points.txt";
    ASSERT_EQ(orvane::test::countExamplePointsInto(store, countFile), "");
    const fs::path second = fs::path(installed.path) / kSecondLibrary;
    fs::resize_file(second, 0);
    // What a plugin keeps in the folder it is given.
    const fs::path own = fs::path(installed.path) / "plugin-cache.bin";
    orvane::test::writeBytes(own, std::string(1000, 'c'));

    const auto choice = scratch.path() / "choice.txt";
    ASSERT_TRUE(program.start(display.name(), "plugins", chooserEnvironment(scratch.path(), choice)));
    // The loader names the emptied library.
    ASSERT_TRUE(program.process().waitForOutput("plugin com.example.point state Failed to load\n", 30s))
        << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(installFromThePluginsWindow(program, display, choice, package));
    EXPECT_TRUE(program.process().waitForOutput(
        "plugins message Plugin repaired: its file " + second.string() +
            " differs from the one in its package; the package's files were put back. Restart required to load "
            "native code.\n",
        60s))
        << program.transcript();
    EXPECT_TRUE(orvane::test::readWholeFile(second) == orvane::test::readWholeFile(ORVANE_TEST_DEPENDENCY))
        << "the library was not put back";
    EXPECT_TRUE(fs::is_regular_file(own) && orvane::test::readWholeFile(own) == std::string(1000, 'c'))
        << "the plugin's own file was not kept";
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));

    // The console on the same store links the plugin's unit and streams to it.
    orvane::test::ConsoleProgram console;
    const std::string local = (program.root() / "local").string();
    ASSERT_TRUE(console.start(orvane::test::discoveryWithin(3s), {{"LOCALAPPDATA", local}, {"XDG_DATA_HOME", local}}));
    ASSERT_TRUE(console.waitForOutputWhileRunning("Link running.\n", 30s)) << console.transcript();
    std::string error;
    EXPECT_TRUE(orvane::test::patternPointsArriveLit(countFile, error)) << error << "\n" << console.transcript();
    ASSERT_NO_FATAL_FAILURE(console.endInOrderBy(SIGINT, 15s));
}

TEST(GuiStoreRepair, AnInstallIntoAStoreOnAFullDiskSaysTheDiskIsFullAndWhatThePackageNeeds) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    // Unmounted before the program's folder is removed; the program started
    // below sees it, nothing outside this test does.
    const orvane::test::SmallDisk disk(program.pluginFolder(), 512 * 1024);
    ASSERT_EQ(disk.error(), "");
    // 2 MiB of bytes that do not compress beside the test package's files.
    orvane::test::ZipLayout layout = orvane::test::testPackage();
    layout.entries.push_back(
        orvane::test::zipFile("bin/linux/libdata.so", orvane::test::incompressibleBytes(2u << 20)));
    const auto package = scratch.path() / "large.orvaneplugin";
    orvane::test::writeZip(package, layout);

    const auto choice = scratch.path() / "choice.txt";
    ASSERT_TRUE(program.start(display.name(), "plugins", chooserEnvironment(scratch.path(), choice)));
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(installFromThePluginsWindow(program, display, choice, package));
    EXPECT_TRUE(
        program.process().waitForOutput("plugins message Could not install large.orvaneplugin: The disk "
                                        "holding the plugin store (" +
                                            program.pluginFolder().string() +
                                            ") is full: the package needs 4.0 MiB there (its files unpacked "
                                            "and a copy of the package), and ",
                                        30s))
        << program.transcript();
    EXPECT_NE(program.process().stdoutText().find("Nothing in the store was changed; free some space, then install "
                                                  "it again. (Failed to stage package archive: "),
              std::string::npos)
        << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
    const auto revisions = program.pluginFolder() / "packages" / "com.example.laser";
    EXPECT_TRUE(!fs::exists(revisions) || fs::is_empty(revisions)) << "a revision folder stayed";
    const auto staging = program.pluginFolder() / "staging";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging)) << "a staging folder stayed";
}

TEST(GuiStoreRepair, AnInstallIntoAStoreOnAReadOnlyMountSaysSoAndWhatToDo) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    // Unmounted before the program's folder is removed; the program started
    // below sees it, nothing outside this test does.
    const orvane::test::ReadOnlyMount mount(program.pluginFolder());
    ASSERT_EQ(mount.error(), "");
    const auto package = scratch.path() / "other.orvaneplugin";
    orvane::test::writeZip(package, orvane::test::testPackage());

    const auto choice = scratch.path() / "choice.txt";
    ASSERT_TRUE(program.start(display.name(), "plugins", chooserEnvironment(scratch.path(), choice)));
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(installFromThePluginsWindow(program, display, choice, package));
    EXPECT_TRUE(program.process().waitForOutput(
        "plugins message Could not install other.orvaneplugin: The plugin store (" + program.pluginFolder().string() +
            ") is on a read-only file system: nothing was installed. Make it writable (or set XDG_DATA_HOME to a "
            "writable folder), then install again.\n",
        30s))
        << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
    EXPECT_TRUE(fs::is_empty(program.pluginFolder())) << "something was written";
}

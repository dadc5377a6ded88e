// orvane-link as a whole program under Xvfb, in a private network namespace:
// a package whose library is built for another processor, chosen in the
// Plugins window, is refused with both machines named, and the plugin store
// stays byte for byte as it was.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "platform/elf_machine.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

namespace fs = std::filesystem;

// A file's content as a short key that still tells any change.
std::string contentKey(const std::string& bytes) {
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

// Every file and folder below `root`: relative path to size and hash of its content.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : "")] =
            e.is_regular_file() ? contentKey(orvane::test::readWholeFile(e.path())) : "";
    return out;
}

}  // namespace

TEST(GuiStoreForeignLibrary, APackageForAnotherProcessorIsRefusedInThePluginsWindowAndTheStoreStaysAsItWas) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    const std::string store = program.pluginFolder().string();
    fs::create_directories(store);
    // The example plugin installed: its upgrade built for AArch64 must leave it as it is.
    const std::string manifest = orvane::test::readWholeFile(ORVANE_EXAMPLE_MANIFEST);
    const std::string library = orvane::test::readWholeFile(ORVANE_EXAMPLE_PLUGIN);
    orvane::test::ZipLayout installed;
    installed.entries.push_back(orvane::test::zipFile("manifest.json", manifest));
    installed.entries.push_back(orvane::test::zipFile("bin/linux/libexample_point_plugin.so", library));
    orvane::test::writeZip(scratch.path() / "installed.orvaneplugin", installed);
    const auto first = orvane::plugin::installPluginPackageAt(store,
                                                              (scratch.path() / "installed.orvaneplugin").string());
    ASSERT_TRUE(first.ok) << first.message;

    std::string arm = library;
    arm[18] = static_cast<char>(183);  // e_machine: AArch64
    arm[19] = 0;
    orvane::test::ZipLayout foreign;
    const std::string upgraded = manifest.substr(0, manifest.find("\"1.0.0\"")) + "\"1.1.0\"" +
                                 manifest.substr(manifest.find("\"1.0.0\"") + 7);
    foreign.entries.push_back(orvane::test::zipFile("manifest.json", upgraded));
    foreign.entries.push_back(orvane::test::zipFile("bin/linux/libexample_point_plugin.so", arm));
    const auto package = scratch.path() / "arm.orvaneplugin";
    orvane::test::writeZip(package, foreign);

    const auto choice = scratch.path() / "choice.txt";
    orvane::test::writeBytes(choice, package.string() + "\n");
    ASSERT_TRUE(program.start(display.name(), "plugins", chooserEnvironment(scratch.path(), choice)));
    ASSERT_TRUE(program.process().waitForOutput("plugin com.example.point state Loaded\n", 30s))
        << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return lastPoint(program.process().stdoutText(), "plugins install ").has_value(); }, 20s))
        << program.transcript();
    const auto before = tree(store);
    const auto button = *lastPoint(program.process().stdoutText(), "plugins install ");
    xdotool(display, {"mousemove", "--window", "%1", button.first, button.second, "click", "1"});
    EXPECT_TRUE(program.process().waitForOutput(
        "plugins message Could not install arm.orvaneplugin: its library bin/linux/libexample_point_plugin.so is "
        "built for AArch64 (64-bit ARM); this machine runs " +
            orvane::platform::elfTargetName(orvane::platform::runningElfTarget()) + ". Nothing was installed.\n",
        30s))
        << program.transcript();
    EXPECT_EQ(tree(store), before);
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
}

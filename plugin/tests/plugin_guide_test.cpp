// The author's guide, followed as written: its build commands compile the
// example plugin and a library of its own, its recipe packages them with the
// manifest it shows, and the package installs and loads.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/package_inspection.hpp"
#include "plugin/plugin_loader.hpp"
#include "plugin/plugin_status.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::plugin {
namespace {

namespace fs = std::filesystem;

// The guide's code blocks: runs of lines indented by four spaces, unindented.
std::vector<std::string> codeBlocks(const std::string& markdown) {
    // A blank line inside a block neither ends it nor is kept, so two indented runs with only
    // blank lines between them come out as one block. For example "    a", "", "    b" gives
    // "a\nb\n". Only a non-empty line with less than four spaces of indent closes a block.
    std::vector<std::string> blocks;
    std::istringstream in(markdown);
    std::string block;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!line.empty() || block.empty()) {
            if (!block.empty()) blocks.push_back(block);
            block.clear();
        }
    }
    // A block that runs to the end of the text has no later line to close it.
    if (!block.empty()) blocks.push_back(block);
    return blocks;
}

std::string blockWith(const std::vector<std::string>& blocks, const std::string& part) {
    // The first match in document order wins; with no match the result is empty, which the test's
    // assertions on each block catch.
    for (const auto& b : blocks)
        if (b.find(part) != std::string::npos) return b;
    return {};
}

TEST(PluginGuide, ItsCommandsBuildAndPackageAPluginThatInstallsAndLoads) {
    const auto blocks = codeBlocks(test::readBytes(ORVANE_PLUGIN_GUIDE));
    std::string build = blockWith(blocks, "cc -std=");
    const std::string recipe = blockWith(blocks, "zip -r");
    const std::string manifest = blockWith(blocks, "\"schemaVersion\"");
    ASSERT_FALSE(build.empty());
    ASSERT_FALSE(recipe.empty());
    ASSERT_FALSE(manifest.empty());
    const std::string placeholder = "/path/to/orvane/include";
    // Checked first because replace throws std::out_of_range when given npos as its position. Only
    // the first occurrence is replaced.
    ASSERT_NE(build.find(placeholder), std::string::npos);
    build.replace(build.find(placeholder), placeholder.size(), ORVANE_PLUGIN_INCLUDE_DIR);

    test::TempDir dir;
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    // The example, using the library of its own so that the linker keeps it needed.
    test::writeBytes(work / "my_plugin.c",
                     test::readBytes(ORVANE_EXAMPLE_PLUGIN_SOURCE) +
                         "int my_dependency_value(void);\n"
                         "int my_plugin_dependency_value(void);\n"
                         "int my_plugin_dependency_value(void) { return my_dependency_value(); }\n");
    test::writeBytes(work / "my_dependency.c",
                     "int my_dependency_value(void);\nint my_dependency_value(void) { return 1; }\n");
    test::writeBytes(work / "manifest.json", manifest);
    test::writeBytes(work / "README.md", "# My plugin\n");
    test::writeBytes(work / "LICENSE.txt", "Free to use.\n");
    // With set -e the script stops at the first command that fails; without it only the last
    // command's status would reach the check below. Each block ends in a newline, so the joined
    // parts cannot run together on one line.
    test::writeBytes(work / "build.sh", "set -e\n" + build + recipe);
    const std::string command = "cd '" + work.string() + "' && sh build.sh > build.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << test::readBytes(work / "build.log");

    const std::string package = (work / "my.orvaneplugin").string();
    const PackageInspection inspection = inspectPackage(package);
    ASSERT_TRUE(inspection.valid) << inspection.message;
    const std::string store = (dir.path() / "store").string();
    // The store folder is not created beforehand, so the install has to cope with a path that does
    // not exist yet.
    const StoreResult installed = installPluginPackageAt(store, package);
    ASSERT_TRUE(installed.ok) << installed.message;

    // Declared before the loader, whose callback holds a reference to it, so that it is destroyed
    // after the loader.
    std::vector<std::string> registered;
    PluginLoader loader([&](core::ControllerTypeRegistration r) { registered.push_back(r.controllerType); });
    loader.loadPluginsFromDirectory(store);
    std::string states;
    for (const auto& s : snapshotPluginStatuses()) states += s.path + ": " + s.lastError.value_or("") + "\n";
    // The whole list is compared: no registration, a second one or another name fails, and the
    // collected states then show each plugin's last error.
    EXPECT_EQ(registered, std::vector<std::string>{"ExamplePoint"}) << states;
}

}  // namespace
}  // namespace orvane::plugin

// The console program with a plugin whose package ships a second library,
// found beside the plugin's own by RUNPATH $ORIGIN, inside a private network
// namespace. That library's own thread ends the program by a crash or exit:
// whether the library comes with the plugin's load, is loaded later by the
// plugin's dlopen, or is unloaded by the plugin under its running thread, the
// next start names the plugin, holds it and runs with the example plugin; the
// start after says it is held.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct BundledEndCase {
    const char* name;
    const char* library;  // the plugin's own library
    const char* id;
    const char* displayName;
    const char* controllerType;
    int end;            // 128 + the signal the first start dies of, or its exit code
    const char* where;  // where the next start says the plugin was
    bool exits;         // the shipped library's thread calls exit(4) instead of crashing
};

void PrintTo(const BundledEndCase& c, std::ostream* out) { *out << c.name; }

// The plugin's library with the one it ships beside it, as plugin/README.md
// tells authors; the empty text, or why it was not installed.
std::string installWithShippedLibrary(orvane::test::ConsoleProgram& program, const std::filesystem::path& scratch,
                                      const BundledEndCase& c) {
    orvane::test::TestPackageOptions options;
    options.id = c.id;
    options.name = c.displayName;
    options.controllerType = c.controllerType;
    options.libraryBytes = orvane::test::readWholeFile(c.library);
    orvane::test::ZipLayout layout = orvane::test::testPackage(options);
    layout.entries.push_back(orvane::test::zipFile("bin/linux/liborvane_test_bundled_library.so",
                                                   orvane::test::readWholeFile(ORVANE_TEST_BUNDLED_LIBRARY)));
    const auto package = scratch / (std::string(c.id) + ".orvaneplugin");
    orvane::test::writeZip(package, layout);
    std::filesystem::create_directories(program.pluginFolder());
    const auto installed = orvane::plugin::installPluginPackageAt(program.pluginFolder().string(), package.string());
    return installed.ok ? std::string() : installed.message.empty() ? "not installed" : installed.message;
}

class ConsoleShippedLibraryEnd : public ::testing::TestWithParam<BundledEndCase> {};

TEST_P(ConsoleShippedLibraryEnd, TheFirstStartDiesTheNextNamesAndHoldsThePluginAndTheOneAfterRuns) {
    const BundledEndCase& c = GetParam();
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(installWithShippedLibrary(program, scratch.path(), c), "");
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const std::vector<std::string> options = orvane::test::discoveryWithin(1000ms);

    auto environment = orvane::test::crashByTheSignal();
    if (c.exits) environment["ORVANE_TEST_BUNDLED_EXIT"] = "1";
    const auto died = program.startToItsEnd(options, false, environment);
    ASSERT_TRUE(died) << "the plugin did not end the program\n" << program.transcript();
    ASSERT_EQ(*died, c.end) << program.transcript() << program.log();

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run) + " after the end");
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(options));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
            << program.transcript() << program.logSince(logStart);
        EXPECT_TRUE(contains(program.out(), "example-1")) << program.transcript();
        EXPECT_FALSE(contains(program.out(), "bundled-1")) << program.transcript();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
        const std::string log = program.logSince(logStart);
        if (run == 1) {
            EXPECT_TRUE(contains(log, std::string("Plugin: ") + c.id + " (")) << log;
            EXPECT_TRUE(contains(log, std::string(" was ") + c.where + " when the program last ended")) << log;
        } else {
            EXPECT_TRUE(contains(log, std::string("Plugin: ") + c.id + " is held.")) << log;
            EXPECT_FALSE(contains(log, "when the program last ended unexpectedly")) << log;
        }
    }
}

const BundledEndCase kShippedLibraryEnds[] = {
    {"loaded_with_the_plugin_crashes", ORVANE_TEST_BUNDLED_AT_LOAD_PLUGIN, "com.example.bundledatload",
     "Bundled At Load Plugin", "BundledAtLoad", 128 + SIGSEGV, "on a thread it started", false},
    {"loaded_with_the_plugin_calls_exit", ORVANE_TEST_BUNDLED_AT_LOAD_PLUGIN, "com.example.bundledatload",
     "Bundled At Load Plugin", "BundledAtLoad", 4, "on a thread it started (it called exit)", true},
    {"loaded_later_by_the_plugin_crashes", ORVANE_TEST_BUNDLED_LATER_PLUGIN, "com.example.bundledlater",
     "Bundled Later Plugin", "BundledLater", 128 + SIGSEGV, "on a thread it started", false},
    // Its thread returns into the library after the plugin's dlclose unmapped it.
    {"unloaded_by_the_plugin_crashes", ORVANE_TEST_BUNDLED_UNLOADED_PLUGIN, "com.example.bundledunloaded",
     "Bundled Unloaded Plugin", "BundledUnloaded", 128 + SIGSEGV, "on a thread it started", false},
};

INSTANTIATE_TEST_SUITE_P(EachEnd, ConsoleShippedLibraryEnd, ::testing::ValuesIn(kShippedLibraryEnds),
                         [](const ::testing::TestParamInfo<BundledEndCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace

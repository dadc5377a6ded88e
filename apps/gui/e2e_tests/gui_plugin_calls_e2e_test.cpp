// orvane-link as a whole program under Xvfb, in a private network namespace,
// with a plugin whose setting definition slots never return once its
// discover has run: the Settings window lists the plugin's controller and its
// settings in every frame without asking the plugin, and SIGTERM still ends
// the program with exit 0 within 3 s. A screenshot is kept in the build's
// artifacts.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

TEST(GuiProgram, SigtermEndsItWithinThreeSecondsWhileAPluginsSettingDefinitionsNeverReturn) {
    RUN_IN_PRIVATE_NETWORK();
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    GuiProgram program;
    orvane::test::TempDir scratch;
    const orvane::test::TestPackageOptions stuck{"com.example.stucksettings", "1.0.0", "Stuck Settings Plugin",
                                                 "StuckSettings",
                                                 orvane::test::readWholeFile(ORVANE_TEST_STUCK_SETTINGS_PLUGIN)};
    const std::string package = orvane::test::writeTestPackage(scratch.path() / "stuck.orvaneplugin", stuck);
    std::filesystem::create_directories(program.pluginFolder());
    const auto installed = orvane::plugin::installPluginPackageAt(program.pluginFolder().string(), package);
    ASSERT_TRUE(installed.ok) << installed.message;
    const auto mark = scratch.path() / "stuck";
    ASSERT_TRUE(program.start(display.name(), "settings", {{"ORVANE_TEST_STUCK_MARK", mark.string()}}));

    // The plugin's controller is drawn once its discover has returned, with
    // the Settings window open (or a frame asked the plugin and is stuck).
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            return std::filesystem::exists(mark) ||
                   program.process().stdoutText().find("row stuck-1 power ") != std::string::npos;
        },
        30s))
        << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    if (!std::filesystem::exists(mark)) screenshot(display.name(), "settings-stuck-definitions");

    const auto started = std::chrono::steady_clock::now();
    const auto status = program.endBy(SIGTERM, 3s);
    ASSERT_TRUE(status) << "still running " << orvane::test::programBound(3s).count() << " ms after SIGTERM\n"
                        << program.transcript() << program.linkLog();
    EXPECT_EQ(*status, 0) << program.transcript();
    std::cout
        << "[ stopped ] stuck setting definitions: exit " << *status << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
        << " ms\n";
    // Nothing asked the plugin for its definitions after its discover.
    EXPECT_FALSE(std::filesystem::exists(mark)) << program.linkLog();
}

// orvane-link as a whole program under Xvfb, in a private network namespace,
// beside a plugin that does with the process's signals what vendor SDKs do
// (test_support/plugin/modules/signal_plugin.c):
// - it writes to a pipe whose reader is gone: the program runs on, the
//   write gets EPIPE;
// - it sets SIGCHLD to SIG_IGN: "Install new plugin..." with a file dialog
//   that names a package installs that package.
// Either way SIGTERM still ends the program in order within 3 s.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

namespace fs = std::filesystem;

enum class Act { WritesToAClosedPipe, InstallsFromTheWindow };

struct GuiSignalCase {
    const char* name;
    const char* variable;  // what the plugin is asked to do
    Act act;
};

void PrintTo(const GuiSignalCase& c, std::ostream* out) { *out << c.name; }

class GuiPluginSignals : public ::testing::TestWithParam<GuiSignalCase> {};

TEST_P(GuiPluginSignals, TheProgramKeepsTheSignalsItDependsOn) {
    const GuiSignalCase& c = GetParam();
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), orvane::test::kSignals));
    const auto pipeResult = scratch.path() / "pipe-result";
    const auto choice = scratch.path() / "choice.txt";
    auto environment = chooserEnvironment(scratch.path(), choice);
    environment[c.variable] = c.act == Act::WritesToAClosedPipe ? pipeResult.string() : "1";
    ASSERT_TRUE(program.start(display.name(), "plugins", environment));
    // Listed: its create_backend has run.
    ASSERT_TRUE(program.process().waitForOutput("row sig-1 power ", 30s)) << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();

    if (c.act == Act::WritesToAClosedPipe) {
        ASSERT_TRUE(orvane::test::waitUntil([&] { return fs::exists(pipeResult); }, 10s)) << program.transcript();
        EXPECT_EQ(orvane::test::readWholeFile(pipeResult), "EPIPE\n");
    } else {
        orvane::test::TestPackageOptions options;
        options.id = "com.example.chosen";
        options.name = "Chosen Plugin";
        const auto package = orvane::test::writeTestPackage(scratch.path() / "chosen.orvaneplugin", options);
        orvane::test::writeBytes(choice, package + "\n");
        const auto button = lastPoint(program.process().stdoutText(), "plugins install ");
        ASSERT_TRUE(button) << program.transcript();
        xdotool(display, {"mousemove", "--window", "%1", button->first, button->second, "click", "1"});
        ASSERT_TRUE(program.process().waitForOutput("plugins message ", 30s)) << program.transcript();
        EXPECT_TRUE(program.process().waitForOutput(
            "plugins message Plugin installed. Restart required to load native code.\n", 5s))
            << program.transcript();
        EXPECT_TRUE(fs::is_directory(program.pluginFolder() / "packages" / "com.example.chosen"));
    }
    ASSERT_TRUE(program.process().running()) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 3s));
}

const GuiSignalCase kGuiSignalCases[] = {
    {"a_write_to_a_pipe_whose_reader_is_gone", "ORVANE_TEST_SIGNAL_PIPE", Act::WritesToAClosedPipe},
    {"sigchld_ignored", "ORVANE_TEST_SIGNAL_CHLD", Act::InstallsFromTheWindow},
};

INSTANTIATE_TEST_SUITE_P(EachCase, GuiPluginSignals, ::testing::ValuesIn(kGuiSignalCases),
                         [](const ::testing::TestParamInfo<GuiSignalCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace

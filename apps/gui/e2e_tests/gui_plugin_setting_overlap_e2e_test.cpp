// orvane-link as a whole program under Xvfb, in a private network namespace,
// with a plugin whose setter takes 3 s: applied from the Plugins window and
// followed by a RESCAN while it runs, no two calls of the plugin overlap (the
// plugin logs it when one begins while another runs), a rescan begun before
// the setter was left behind runs its discover once the setter returned, and
// what the window says at the end agrees with what is saved.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;
using orvane::test::programBound;

namespace {

const orvane::test::MisbehavingPlugin& kPlugin = orvane::test::kSlowSetPluginSetting;

void clickAt(const VirtualDisplay& display, int x, int y) {
    xdotool(display, {"mousemove", "--window", "%1", std::to_string(x), std::to_string(y), "click", "1"});
}

// Every "plugins message" line the program printed, in order.
std::vector<std::string> windowMessages(GuiProgram& program) {
    std::vector<std::string> messages;
    const std::string out = program.process().stdoutText();
    const std::regex line("plugins message ([^\n]*)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        messages.push_back((*it)[1].str());
    }
    return messages;
}

using orvane::test::occurrences;

// Where the `n`th (from 1) `needle` is in `text` (npos: fewer).
std::size_t nthPosition(const std::string& text, const std::string& needle, std::size_t n) {
    std::size_t at = std::string::npos;
    for (std::size_t k = 0; k < n; ++k) {
        at = text.find(needle, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) break;
    }
    return at;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(GuiPluginSettingOverlap, ASlowSetterAndARescanNeverOverlapAndTheWindowSaysWhatIsSaved) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kPlugin));
    const auto reached = scratch.path() / "setter";
    const std::string apply = std::string("settings-apply:") + kPlugin.id + ":";
    ASSERT_TRUE(program.start(display.name(), "plugins",
                              {{"ORVANE_TEST_STUCK_MARK", reached.string()},
                               {"ORVANE_GUI_TEST_ITEMS", "plugin-row:,setting:mode,command:scan," + apply}}));
    // Loaded, its backend started by the first scan (the setter's first, quick call).
    ASSERT_TRUE(program.process().waitForOutput(std::string("plugin ") + kPlugin.id + " state Loaded\n", 30s))
        << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("row bad-1 power ", 30s)) << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("windows shown 800 900\n", 30s)) << program.transcript();
    // The Plugins window (from y 60 to 580) covers RESCAN: its title bar is dragged down by kDrop.
    constexpr int kDrop = 80;
    const auto installBefore = lastPoint(program.process().stdoutText(), "plugins install ");
    ASSERT_TRUE(installBefore) << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            const auto install = lastPoint(program.process().stdoutText(), "plugins install ");
            if (std::stoi(install->second) == std::stoi(installBefore->second) + kDrop) return true;
            // Paced, so that the frames see the press, the moves and the release one after another.
            xdotool(display, {"mousemove",
                              "--window",
                              "%1",
                              "400",
                              "74",
                              "sleep",
                              "0.3",
                              "mousedown",
                              "1",
                              "sleep",
                              "0.3",
                              "mousemove",
                              "--window",
                              "%1",
                              "400",
                              "114",
                              "sleep",
                              "0.3",
                              "mousemove",
                              "--window",
                              "%1",
                              "400",
                              std::to_string(74 + kDrop),
                              "sleep",
                              "0.3",
                              "mouseup",
                              "1",
                              "sleep",
                              "0.3"});
            return false;
        },
        20s))
        << program.transcript();
    const auto row = reportedItem(program, "plugin-row:");
    ASSERT_NO_FATAL_FAILURE(clickAt(display, ((*row)[0] + (*row)[2]) / 2, ((*row)[1] + (*row)[3]) / 2));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return reportedItem(program, "setting:mode").has_value(); }, 20s))
        << program.transcript();
    // Scrolled into the Plugins window's view (it ends at 580 + kDrop in the 800 x 900 window).
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            const auto at = reportedItem(program, apply);
            if (at && (*at)[3] <= 572 + kDrop) return true;
            xdotool(display, {"mousemove", "--window", "%1", "400", "400", "click", "--repeat", "3", "5"});
            return false;
        },
        20s))
        << program.transcript();
    const auto field = *reportedItem(program, "setting:mode");
    ASSERT_NO_FATAL_FAILURE(clickAt(display, field[0] + 20, (field[1] + field[3]) / 2));
    ASSERT_NO_FATAL_FAILURE(xdotool(display, {"windowfocus", "--sync", "%1", "key", "ctrl+a", "7", "Return"}));
    // Until the draft shows, Apply stays disabled: click until the slow setter is reached.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            const auto button = *reportedItem(program, apply);
            clickAt(display, (button[0] + button[2]) / 2, (button[1] + button[3]) / 2);
            return std::filesystem::exists(reached);
        },
        20s))
        << "the setter was never reached\n"
        << program.transcript() << program.linkLog();

    // A RESCAN while the setter runs.
    const auto scan = reportedItem(program, "command:scan");
    ASSERT_TRUE(scan) << program.transcript();
    const auto scans = [&] { return occurrences(program.linkLog(), "Scanning for controllers"); };
    const std::size_t scansBefore = scans();
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            if (scans() > scansBefore) return true;
            clickAt(display, ((*scan)[0] + (*scan)[2]) / 2, ((*scan)[1] + (*scan)[3]) / 2);
            return false;
        },
        20s))
        << program.transcript() << program.linkLog();

    // The window ends on the setter's outcome once it returned.
    ASSERT_TRUE(program.process().waitForOutput("plugins message Mode: Setting applied after ", programBound(20s)))
        << program.transcript() << program.linkLog();
    const std::string settings = fileText(program.pluginFolder() / "settings.json");
    EXPECT_TRUE(std::regex_search(settings, std::regex("\"key\": \"mode\",[^}]*\"value\": \"7\""))) << settings;
    const auto messages = windowMessages(program);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().rfind("Mode: Setting applied after ", 0), 0u) << messages.back();
    // A rescan that began before the setter was left behind had its discover
    // wait for the setter; one that began after it left the plugin out.
    const std::string log = program.linkLog();
    const auto leftBehind = log.find("set_plugin_setting did not return in its time");
    ASSERT_NE(leftBehind, std::string::npos) << log;
    const bool scanFirst = nthPosition(log, "Scanning for controllers", scansBefore + 1) < leftBehind;
    std::cout << "[ rescan ] " << (scanFirst ? "before" : "after") << " the setter was left behind\n";
    if (scanFirst) {
        ASSERT_TRUE(orvane::test::waitUntil(
            [&] {
                const std::string now = program.linkLog();
                const auto returned = now.find("slow setting plugin: setter returns");
                return returned != std::string::npos &&
                       now.find("slow setting plugin: discover returns", returned) != std::string::npos;
            },
            programBound(20s)))
            << program.transcript() << program.linkLog();
    }
    EXPECT_EQ(program.linkLog().find("slow setting plugin: calls overlap"), std::string::npos) << program.linkLog();

    ASSERT_TRUE(program.process().signal(SIGTERM));
    const auto status = program.waitForOrderlyEnd(3s);
    if (!status) program.process().kill();
    ASSERT_TRUE(status) << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
}

// orvane-link as a whole program under Xvfb in a private network namespace,
// with plugins whose units break the interface's rules, switched on from an
// earlier run: a unit whose plugin answers max_points 0 is never shown
// linked nor served, and one line names the plugin; of two units under one
// id only the first has a row and a service, and one line names the id.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/plugin_controller.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "test_support/idn/idn_test_client.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

using orvane::test::occurrences;
using orvane::test::programBound;

struct Plugin {
    const char* library;
    const char* id;
    const char* displayName;
    const char* controllerType;
};
const Plugin kMaxZero{ORVANE_TEST_MAX_ZERO_PLUGIN, "com.example.maxzero", "Max Zero Laser", "MaxZeroLaser"};
const Plugin kSameId{ORVANE_TEST_SAME_ID_PLUGIN, "com.example.sameid", "Same Id Laser", "SameIdLaser"};

std::vector<std::string> idnServiceNames() {
    orvane::test::idn::IdnTestClient client(7255);
    if (!client.ok()) return {};
    const auto map = client.serviceMap();
    if (!map) return {};
    std::vector<std::string> names;
    for (const auto& entry : *map) names.push_back(entry.name);
    return names;
}

}  // namespace

TEST(GuiUnitRules, NoUnitIsShownLinkedOverItsPluginsBrokenRuleAndEachIsNamedInOneLine) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kMaxZero));
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kSameId));
    ASSERT_NO_FATAL_FAILURE(
        program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN));
    std::filesystem::create_directories(program.dataFolder());
    {
        std::ofstream enabled(program.dataFolder() / "enabled-controllers.txt");
        enabled << "example-1\np13-1\ndup-1\n";
    }
    ASSERT_TRUE(program.start(display.name()));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return program.linkLog().find("Link running.") != std::string::npos; },
                                        programBound(40s)))
        << program.transcript() << program.linkLog();
    // Once the window took the start's result: the two good units linked, the
    // other one on and not linked.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            auto states = rowStates(program.process().stdoutText(), 0);
            return !states["example-1"].empty() && states["example-1"].back() == "Linked" && !states["dup-1"].empty() &&
                   states["dup-1"].back() == "Linked" && !states["p13-1"].empty() &&
                   states["p13-1"].back() == "Enabled";
        },
        programBound(20s)))
        << program.transcript() << program.linkLog();
    // Served: one endpoint for each linked unit, none for the unit left out.
    auto services = idnServiceNames();
    std::sort(services.begin(), services.end());
    EXPECT_EQ(services.size(), 2u) << program.linkLog();

    const std::string out = program.process().stdoutText();
    const auto states = rowStates(out, 0);
    for (const auto& word : states.at("p13-1")) EXPECT_NE(word, "Linked") << out;
    const std::string log = program.linkLog();
    EXPECT_EQ(occurrences(log, "Linked "), 2u) << log;
    EXPECT_EQ(occurrences(log, orvane::plugin::frameRequirementsFaultLine("com.example.maxzero", "p13-1",
                                                                          "max_points 0", true)),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "get_frame_requirements"), 1u) << log;
    EXPECT_EQ(occurrences(log, orvane::plugin::repeatedIdLine("com.example.sameid", "dup-1", "dup B")), 1u) << log;

    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
}

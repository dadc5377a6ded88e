// orvane-link as a whole program under Xvfb, in a private network namespace,
// with one plugin of more controllers than the IDN host serves beside the
// example's unit, every one of them switched on: the start leaves two out,
// and asking for the same units again (START ALL) keeps every linked unit and
// the IDN host's services as they are and connects neither of the two.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "apps/gui/e2e_tests/gui_program.hpp"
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
const Plugin kMany{ORVANE_TEST_MANY300_PLUGIN, "com.example.many", "Many Laser", "ManyLaser"};
const std::string kLeftOut = "IDN serves at most 255 controllers: 2 left out (ManyLaser 2): many-254, many-255";
const std::vector<std::string> kLeftOutIds{"many-254", "many-255"};

// The rows whose last printed state is "Linked".
std::set<std::string> linkedRows(const std::string& out) {
    std::set<std::string> linked;
    for (const auto& [id, words] : rowStates(out, 0)) {
        if (words.back() == "Linked") linked.insert(id);
    }
    return linked;
}

// The IDN host's services as "<service id> <name>"; empty when it did not answer.
std::vector<std::string> idnServices() {
    orvane::test::idn::IdnTestClient client(7255);
    if (!client.ok()) return {};
    const auto map = client.serviceMap();
    if (!map) return {};
    std::vector<std::string> services;
    for (const auto& entry : *map) services.push_back(std::to_string(entry.serviceId) + " " + entry.name);
    return services;
}

// Clicks the centre of the last reported rectangle of an item.
void clickItem(GuiProgram& program, const VirtualDisplay& display, const std::string& name) {
    ASSERT_TRUE(orvane::test::waitUntil([&] { return reportedItem(program, name).has_value(); }, programBound(20s)))
        << name << "\n"
        << program.transcript();
    const auto r = *reportedItem(program, name);
    xdotool(display, {"mousemove", "--window", "%1", std::to_string((r[0] + r[2]) / 2),
                      std::to_string((r[1] + r[3]) / 2), "click", "1"});
}

}  // namespace

TEST(GuiManyUnits, TheSameSelectionAgainKeepsTheLinkedUnitsAndTheHost) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kMany));
    ASSERT_NO_FATAL_FAILURE(
        program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN));
    // Every unit was switched on in an earlier run: the plugin keeps 256 of
    // its 300, and with the example's unit that is two more than the host serves.
    std::filesystem::create_directories(program.dataFolder());
    {
        std::ofstream enabled(program.dataFolder() / "enabled-controllers.txt");
        enabled << "example-1\n";
        for (int n = 0; n < 256; ++n) enabled << "many-" << n << "\n";
    }
    ASSERT_TRUE(program.start(display.name(), {}, {{"ORVANE_GUI_TEST_ITEMS", "start-all"}}));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return program.linkLog().find("Link running.") != std::string::npos; },
                                        programBound(40s)))
        << program.transcript() << program.linkLog();
    // The rows show the link before the start's task ends; a unit left out
    // shows as on, not starting, once the window has taken its result.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            const std::string out = program.process().stdoutText();
            const auto words = rowStates(out, 0)["many-255"];
            return linkedRows(out).size() == 255 && !words.empty() && words.back() == "Enabled";
        },
        programBound(20s)))
        << program.transcript();

    const std::set<std::string> linked = linkedRows(program.process().stdoutText());
    EXPECT_EQ(linked.count("example-1"), 1u);
    for (const auto& id : kLeftOutIds) EXPECT_EQ(linked.count(id), 0u) << id;
    const std::string started = program.linkLog();
    ASSERT_EQ(occurrences(started, kLeftOut), 1u) << started;
    const auto services = idnServices();
    ASSERT_EQ(services.size(), 255u) << program.linkLog();

    // START ALL with every unit already on asks for the same selection again.
    const std::size_t mark = program.process().stdoutText().size();
    const std::size_t logMark = program.linkLog().size();
    ASSERT_NO_FATAL_FAILURE(clickItem(program, display, "start-all"));
    // A unit left out shows as starting while the apply runs, and no longer
    // once the window has taken its result.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            const auto words = rowStates(program.process().stdoutText(), mark)["many-255"];
            const auto starting = std::find(words.begin(), words.end(), "Starting");
            return starting != words.end() && words.back() != "Starting";
        },
        programBound(30s)))
        << program.transcript() << program.linkLog();

    const std::string out = program.process().stdoutText();
    const std::string log = program.linkLog();
    const std::string update = log.substr(std::min(logMark, log.size()));
    EXPECT_EQ(occurrences(update, "Link selection updated."), 1u) << update;
    EXPECT_EQ(linkedRows(out), linked);
    // A linked unit's row never left "Linked", not even for a moment.
    const auto after = rowStates(out, mark);
    for (const auto& id : linked) {
        const auto it = after.find(id);
        EXPECT_TRUE(it == after.end()) << id << " went through " << it->second.front();
    }
    // The units left out were never connected, and shown as on, not linked.
    const auto all = rowStates(out, 0);
    for (const auto& id : kLeftOutIds) {
        const auto it = all.find(id);
        ASSERT_TRUE(it != all.end()) << id;
        for (const auto& word : it->second)
            EXPECT_TRUE(word != "Linked" && word != "Reconnecting") << id << ": " << word;
        EXPECT_EQ(it->second.back(), "Enabled") << id;
        EXPECT_EQ(update.find(id), std::string::npos) << update;
    }
    // The host was not started again: its services kept their ids and names.
    EXPECT_EQ(idnServices(), services);
    EXPECT_EQ(occurrences(log, kLeftOut), 1u) << log;
    EXPECT_EQ(occurrences(log, "left out ("), 1u) << log;
    EXPECT_EQ(occurrences(update, "Linked "), 0u) << update;
    EXPECT_EQ(occurrences(log, "connect failed"), 0u) << log;

    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
}

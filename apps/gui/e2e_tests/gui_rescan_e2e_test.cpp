// orvane-link as a whole program under Xvfb, in a private network namespace,
// with two emulated Ether Dreams: the operator links units in one run and
// ends it; the next run starts with one unit unplugged, the unit is plugged
// back and RESCAN pressed. The rescan (a stop, then a start) links every
// enabled unit it finds, and its points reach the unit; a unit that is back
// but not enabled stays unlinked.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/idn/idn_test_client.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

using orvane::test::occurrences;
using orvane::test::programBound;

constexpr const char* kA = "00112200000A";
constexpr const char* kB = "00112200000B";

orvane::test::EtherDreamEmulatorConfig unitConfig(const char* id) {
    auto c = orvane::test::etherDreamOnDefaultPorts();
    const bool a = std::string(id) == kA;
    c.address = a ? "127.0.0.2" : "127.0.0.3";
    c.mac = {0x00, 0x11, 0x22, 0x00, 0x00, static_cast<std::uint8_t>(a ? 0x0A : 0x0B)};
    return c;
}

struct RescanCase {
    const char* label;
    const char* unplugged;  // away at the second run's start, back before RESCAN
    bool unpluggedEnabled;  // the operator linked it in the first run
};

void PrintTo(const RescanCase& c, std::ostream* os) { *os << c.label; }

std::string lastState(GuiProgram& program, std::size_t from, const std::string& id) {
    const auto states = rowStates(program.process().stdoutText(), from);
    const auto it = states.find(id);
    return it == states.end() ? std::string() : it->second.back();
}

// The IDN service that serves a unit, by the endpoint name its "Linked" line names.
std::optional<std::uint8_t> serviceOf(const std::string& log, const std::string& id,
                                      const std::vector<orvane::test::idn::ServiceEntry>& services) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("Linked [^\n]*\\[EtherDream:" + id + "\\] via [^\n]* -> ([^\n]+)\n")))
        return std::nullopt;
    for (const auto& s : services) {
        if (!s.name.empty() && m[1].str().rfind(s.name, 0) == 0) return s.serviceId;
    }
    return std::nullopt;
}

std::vector<orvane::test::idn::ServiceEntry> idnServices() {
    orvane::test::idn::IdnTestClient client(7255);
    if (!client.ok()) return {};
    return client.serviceMap().value_or(std::vector<orvane::test::idn::ServiceEntry>{});
}

class GuiRescan : public ::testing::TestWithParam<RescanCase> {};

}  // namespace

TEST_P(GuiRescan, LinksEveryEnabledUnitItFinds) {
    const RescanCase& c = GetParam();
    RUN_IN_PRIVATE_NETWORK_WITHIN(110s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    const std::string back = c.unplugged;
    const std::string stayed = back == kA ? kB : kA;
    std::map<std::string, std::optional<orvane::test::EtherDreamEmulator>> units;
    units[kA].emplace(unitConfig(kA));
    units[kB].emplace(unitConfig(kB));

    // First run: the operator links the units, then closes the window.
    GuiProgram program;
    ASSERT_TRUE(program.start(display.name()));
    std::vector<std::string> enabled{stayed};
    if (c.unpluggedEnabled) enabled.push_back(back);
    for (const auto& id : enabled) {
        ASSERT_NO_FATAL_FAILURE(clickPower(program, display, id));
        ASSERT_TRUE(orvane::test::waitUntil(
            [&] { return lastState(program, 0, id) == "Linked" && units[id]->connected(); }, programBound(30s)))
            << id << "\n"
            << program.transcript() << program.linkLog();
    }
    ASSERT_TRUE(requestClose(display.name()));
    const auto first = program.waitForOrderlyEnd(20s);
    ASSERT_TRUE(first) << program.transcript();
    ASSERT_EQ(*first, 0) << program.transcript();
    const std::string enabledFile = program.enabledFile();
    ASSERT_EQ(enabledFile, c.unpluggedEnabled ? std::string(kA) + "\n" + kB + "\n" : stayed + "\n");

    // Second run, with one unit unplugged: the other links, the unplugged one is not listed.
    units[back].reset();
    std::size_t logMark = program.linkLog().size();
    ASSERT_TRUE(program.startAfresh(display.name(), {}, {{"ORVANE_GUI_TEST_ITEMS", "command:scan"}}));
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            return program.linkLog().find("Link running.", logMark) != std::string::npos &&
                   lastState(program, 0, stayed) == "Linked";
        },
        programBound(30s)))
        << program.transcript() << program.linkLog();
    EXPECT_NE(program.linkLog().find("Starting Orvane Link for 1 selected controller(s)", logMark), std::string::npos);
    EXPECT_EQ(program.process().stdoutText().find("row " + back + " "), std::string::npos);

    // The unit is plugged back, and RESCAN pressed (again until the window
    // takes it: it is disabled until the start's task has ended).
    units[back].emplace(unitConfig(back.c_str()));
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return reportedItem(program, "command:scan").has_value(); }, programBound(20s)))
        << program.transcript();
    const auto scan = *reportedItem(program, "command:scan");
    logMark = program.linkLog().size();
    const std::size_t outMark = program.process().stdoutText().size();
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            if (program.linkLog().find("Link stopped.", logMark) != std::string::npos) return true;
            xdotool(display, {"mousemove", "--window", "%1", std::to_string((scan[0] + scan[2]) / 2),
                              std::to_string((scan[1] + scan[3]) / 2), "click", "1"});
            return false;
        },
        programBound(20s)))
        << program.transcript() << program.linkLog();

    // Within the rescan: every enabled unit it found is linked, with nothing else to press.
    const std::vector<std::string> linked = c.unpluggedEnabled ? std::vector<std::string>{kA, kB} : enabled;
    const bool settled = orvane::test::waitUntil(
        [&] {
            if (program.linkLog().find("Link running.", logMark) == std::string::npos) return false;
            for (const auto& id : linked) {
                if (lastState(program, outMark, id) != "Linked") return false;
            }
            return c.unpluggedEnabled || lastState(program, outMark, back) == "Off";
        },
        programBound(30s));
    const std::string log = program.linkLog();
    const std::string rescan = log.substr(std::min(logMark, log.size()));
    ASSERT_TRUE(settled) << back << " is " << lastState(program, outMark, back) << "\n"
                         << program.transcript() << rescan;
    // A stop, then one start that selects what the rescan found: no update after it.
    EXPECT_EQ(occurrences(rescan, "Link stopped."), 1u) << rescan;
    const std::string start = "Starting Orvane Link for " + std::to_string(linked.size()) + " selected controller(s)";
    EXPECT_EQ(occurrences(rescan, start), 1u) << rescan;
    EXPECT_EQ(occurrences(rescan, "Link running."), 1u) << rescan;
    EXPECT_EQ(occurrences(rescan, "Link selection updated."), 0u) << rescan;
    for (const auto& id : linked) EXPECT_EQ(occurrences(rescan, "[EtherDream:" + id + "] via "), 1u) << rescan;
    const auto services = idnServices();
    EXPECT_EQ(services.size(), linked.size()) << "active endpoints";
    std::printf("[ rescan ] %s: \"%s\" %zu time(s), %s %s, %zu IDN services\n", c.label, start.c_str(),
                occurrences(rescan, start), back.c_str(), lastState(program, outMark, back).c_str(), services.size());

    if (c.unpluggedEnabled) {
        // The unit that came back: its wire is whole and moves, and its points reach it.
        const auto service = serviceOf(rescan, back, services);
        ASSERT_TRUE(service) << rescan;
        const std::size_t before = program.process().stdoutText().size();
        const auto pattern = orvane::test::squarePattern();
        orvane::test::PatternStream stream;
        stream.duration = 1000ms;
        std::string error;
        ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, *service, pattern, stream, error)) << error;
        const auto lit = [&] {
            std::size_t n = 0;
            for (const auto& p : units[back]->points()) n += (p.r != 0 || p.g != 0 || p.b != 0) ? 1 : 0;
            return n;
        };
        EXPECT_TRUE(orvane::test::waitUntil([&] { return lit() >= 1000; }, programBound(10s)))
            << "lit points at the unit: " << lit();
        EXPECT_TRUE(waitForOutputAfter(program, before, "row " + back + " traffic 1", programBound(10s)))
            << program.transcript();
        EXPECT_TRUE(units[stayed]->connected());
        std::printf("[ rescan ] %zu lit points reached %s\n", lit(), back.c_str());
    } else {
        // Present but not enabled: never linked, never connected.
        EXPECT_EQ(rescan.find("[EtherDream:" + back + "] via "), std::string::npos) << rescan;
        EXPECT_EQ(units[back]->stats().connections, 0u);
    }

    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
    EXPECT_EQ(program.enabledFile(), enabledFile);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuiRescan,
                         ::testing::Values(RescanCase{"a_back", kA, true}, RescanCase{"b_back", kB, true},
                                           RescanCase{"a_back_not_enabled", kA, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

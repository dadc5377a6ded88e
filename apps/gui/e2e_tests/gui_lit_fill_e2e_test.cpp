// orvane-link as a whole program under Xvfb in a private network namespace,
// serving two emulated Ether Dreams over IDN. A sender streams the test
// pattern to unit B, and in the middle of it unit A's power button is
// pressed: the IDN host restarts (without A, or with it again) and B's stream
// is cut while lit. Four times, since a cut may find the link between the
// sender's points. From what B accepted: every lit point sits where the sender
// drew (the fill after each cut, at the centre, is dark), and B draws the
// pattern again after the restarts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/e2e/idn_service_ids.hpp"
#include "test_support/e2e/lit_fill.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

using orvane::test::EtherDreamEmulator;
using orvane::test::etherDreamView;
using orvane::test::kIdnServiceA;
using orvane::test::kIdnServiceB;
using orvane::test::kIdnUnitA;
using orvane::test::kIdnUnitB;
using orvane::test::litCount;

std::size_t litGot(const EtherDreamEmulator& unit) { return litCount(etherDreamView(unit.points())); }

TEST(GuiLitFill, AnIdnHostRestartMidShowLeavesNoLitPointWhereNothingWasSent) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(150s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    EtherDreamEmulator unitA(orvane::test::steadyEtherDream(orvane::test::idnUnitA()));
    EtherDreamEmulator unitB(orvane::test::steadyEtherDream(orvane::test::idnUnitB()));
    GuiProgram program;
    std::filesystem::create_directories(program.dataFolder());
    const std::string enabled = std::string(kIdnUnitA) + "\n" + kIdnUnitB + "\n";
    std::ofstream(program.dataFolder() / "enabled-controllers.txt", std::ios::binary) << enabled;
    ASSERT_TRUE(program.start(display.name()));
    for (const char* id : {kIdnUnitA, kIdnUnitB}) {
        ASSERT_TRUE(program.process().waitForOutput(std::string("row ") + id + " state Linked\n", 60s))
            << program.transcript();
    }
    const auto both = orvane::test::waitForIdnServices({kIdnServiceA, kIdnServiceB}, 20s);
    ASSERT_TRUE(both.count(kIdnServiceB)) << orvane::test::describeIdnServices(both) << "\n" << program.transcript();
    const auto pattern = orvane::test::squarePattern();

    // The show: the pattern to B, and A's power button pressed in the middle
    // of it, until the host has restarted (without A, then with it, twice).
    const std::size_t firstCut = unitB.points().size();
    std::size_t restarts = 0;
    for (const bool aOn : {false, true, false, true}) {
        SCOPED_TRACE(aOn ? "A turned on" : "A turned off");
        std::atomic<bool> restarted{false};
        std::atomic<bool> senderEnded{false};
        const std::size_t litAtStart = litGot(unitB);
        std::thread sender([&, id = static_cast<std::uint8_t>(both.at(kIdnServiceB))] {
            orvane::test::PatternStream show;
            show.duration = 600s;  // ended by the restart, long before
            show.stopWhen = [&] { return restarted.load(); };
            std::string ignored;  // the host goes in the middle of it
            orvane::test::sendPatternOverIdn(7255, id, pattern, show, ignored);
            senderEnded = true;
        });
        const bool drawing = orvane::test::waitUntil([&] { return litGot(unitB) > litAtStart + 6000; }, 20s);
        if (drawing) clickPower(program, display, kIdnUnitA);
        // The host is back, and the sender was still sending: the host went
        // in the middle of a lit stream.
        std::vector<std::string> served{kIdnServiceB};
        if (aOn) served.push_back(kIdnServiceA);
        const auto map = drawing ? orvane::test::waitForIdnServices(served, orvane::test::programBound(20s))
                                 : std::map<std::string, unsigned>{};
        const bool cutMidShow = !senderEnded.load();
        restarted = true;
        sender.join();
        ASSERT_TRUE(drawing) << program.transcript();
        ASSERT_EQ(map.size(), served.size()) << orvane::test::describeIdnServices(map) << "\n" << program.transcript();
        ASSERT_EQ(map.at(kIdnServiceB), both.at(kIdnServiceB)) << orvane::test::describeIdnServices(map);
        ASSERT_TRUE(cutMidShow);
        ++restarts;
    }

    // The show again, after the restarts.
    const std::size_t againAt = unitB.points().size();
    std::string error;
    ASSERT_TRUE(orvane::test::playOutIdnStream(unitB, static_cast<std::uint8_t>(both.at(kIdnServiceB)), pattern, error))
        << error << "\n"
        << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));

    const auto got = etherDreamView(unitB.points());
    const auto sent = orvane::test::etherDreamPositions(pattern);
    const auto before = orvane::test::judgeLit(got, sent, 0, firstCut);
    const auto around = orvane::test::judgeLit(got, sent, firstCut, againAt);
    const auto after = orvane::test::judgeLit(got, sent, againAt);
    std::cout << "[ figures  ] B before the first show: " << orvane::test::describeLit(before) << "\n"
              << "[ figures  ] B in " << restarts
              << " shows cut by a host restart: " << orvane::test::describeLit(around) << "\n"
              << "[ figures  ] B in the show after the restarts: " << orvane::test::describeLit(after) << "\n";
    EXPECT_GT(around.onPattern, 0u);
    EXPECT_GT(after.onPattern, 0u) << "B drew nothing after the restarts";
    EXPECT_EQ(before.elsewhere + around.elsewhere + after.elsewhere, 0u)
        << "before:" << before.first << "; in the cut shows:" << around.first << "; after:" << after.first;
}

}  // namespace

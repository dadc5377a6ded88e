// Streams that end while the beam is on, through the whole console program to
// an emulated Ether Dream in a private network namespace: whatever the link
// sends once the sender's points are gone (its blank fill, at the centre) is
// dark. Read from what the unit accepted: every lit point sits where the
// sender drew.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "apps/console/e2e_tests/lasercube_on_loopback.hpp"
#include "core/laser_point.hpp"
#include "drivers/lasercubenet/lasercube_net_protocol.hpp"
#include "test_support/e2e/lit_fill.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/orvane/orvane_sender.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using orvane::test::ConsoleProgram;
using orvane::test::EtherDreamEmulator;

namespace {

using orvane::test::etherDreamView;
using orvane::test::kDarkTail;
using orvane::test::litCount;
using orvane::test::LitVerdict;
using orvane::test::playedOutAfter;
using orvane::test::SentPositions;
using orvane::test::UnitPoint;

orvane::test::EtherDreamEmulatorConfig steadyUnit() {
    return orvane::test::steadyEtherDream(orvane::test::etherDreamOnDefaultPorts());
}

std::vector<std::string> consoleOptions() {
    auto options = orvane::test::discoveryWithin(3s);
    const int factor = orvane::test::kLitFillBufferFactor;
    if (factor > 1) options.insert(options.end(), {"--latency-ms", std::to_string(50 * factor)});
    return options;
}

// What a LaserCube was sent so far, taken from it as it comes.
class LaserCubeRecord {
public:
    explicit LaserCubeRecord(orvane::test::LaserCubeNetEmulator& unit) : unit_(unit) {}
    std::vector<UnitPoint> points() {
        for (const auto& packet : unit_.takeDataPackets()) {
            for (const auto& p : packet.points) points_.push_back({p.x, p.y, p.r != 0 || p.g != 0 || p.b != 0});
        }
        return points_;
    }

private:
    orvane::test::LaserCubeNetEmulator& unit_;
    std::vector<UnitPoint> points_;
};

SentPositions laserCubePositions(const std::vector<orvane::test::PatternPoint>& pattern) {
    const auto wire = [](float x, float y) {
        orvane::core::LaserPoint p;
        p.x = x;
        p.y = y;
        const auto w = orvane::lasercubenet::toWirePoint(p);
        return std::pair<int, int>(w.x, w.y);
    };
    std::vector<std::pair<int, int>> positions;
    positions.reserve(pattern.size());
    for (const auto& p : pattern) {
        positions.push_back(wire(static_cast<float>(p.x) / 32767.0f, static_cast<float>(p.y) / 32767.0f));
    }
    const auto centre = wire(0.0f, 0.0f);
    return SentPositions(positions, UnitPoint{centre.first, centre.second, false}, 1);
}

void report(const std::string& what, std::size_t streams, const LitVerdict& v) {
    std::cout << "[ figures  ] " << what << ": " << streams << " streams; " << orvane::test::describeLit(v) << "\n";
}

// Five raw streams over the Orvane protocol, each ending on a lit point, to
// the one unit the console finds: the link's blank fill after each is dark.
// `played` is what the unit played so far, `got` all it was sent.
void fiveOrvaneStreams(const char* family, const std::function<bool()>& connected,
                       const std::function<std::vector<UnitPoint>()>& played,
                       const std::function<std::vector<UnitPoint>()>& got, const SentPositions& sent) {
    orvane::test::AnnouncementListener announcements;
    ConsoleProgram program;
    auto options = consoleOptions();
    orvane::test::addOrvaneHost(options, announcements.port());
    ASSERT_TRUE(program.start(options)) << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", orvane::test::programBound(20s)))
        << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil(connected)) << program.transcript();
    const auto heard = announcements.next(orvane::test::programBound(5s));
    ASSERT_TRUE(heard) << program.transcript();

    const auto pattern = orvane::test::squarePattern();
    constexpr std::size_t kStreams = 5;
    for (std::size_t k = 0; k < kStreams; ++k) {
        SCOPED_TRACE("stream " + std::to_string(k + 1));
        const std::size_t litBefore = litCount(played());
        std::string error;
        ASSERT_TRUE(orvane::test::sendPatternOverOrvane(heard->announce.tcpPort, pattern,
                                                        orvane::test::shortLitStream(), error))
            << error;
        ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOutAfter(played(), litBefore, kDarkTail); }, 10s))
            << program.transcript();
    }
    program.stop();

    const auto v = orvane::test::judgeLit(got(), sent);
    report(std::string("Orvane raw streams to ") + family, kStreams, v);
    EXPECT_GT(v.onPattern, 0u);
    EXPECT_EQ(v.elsewhere, 0u) << v.first;
}

TEST(ConsoleLitFill, OrvaneRawStreamsThatEndLitToAnEtherDreamLeaveNoLitPointWhereNothingWasSent) {
    RUN_IN_PRIVATE_NETWORK();
    EtherDreamEmulator unit(steadyUnit());
    fiveOrvaneStreams(
        "an Ether Dream", [&] { return unit.connected(); }, [&] { return etherDreamView(unit.playedPoints()); },
        [&] { return etherDreamView(unit.points()); },
        orvane::test::etherDreamPositions(orvane::test::squarePattern()));
}

TEST(ConsoleLitFill, OrvaneRawStreamsThatEndLitToALaserCubeLeaveNoLitPointWhereNothingWasSent) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::LaserCubeOnLoopback unit;
    ASSERT_EQ(unit.error(), "");
    LaserCubeRecord record(unit.unit());
    const auto got = [&] { return record.points(); };
    fiveOrvaneStreams(
        "a LaserCube", [&] { return !got().empty(); }, got, got, laserCubePositions(orvane::test::squarePattern()));
}

// IDN wave streams that end lit, and the IDN host stopping in the middle of
// a lit stream and starting again (the console's stop and a new start on
// the same data folder, the unit playing on): no lit point lands where
// nothing was sent.
TEST(ConsoleLitFill, IdnStreamsAndAnIdnHostRestartMidShowLeaveNoLitPointWhereNothingWasSent) {
    RUN_IN_PRIVATE_NETWORK();
    EtherDreamEmulator unit(steadyUnit());
    ConsoleProgram program;
    const auto pattern = orvane::test::squarePattern();

    const auto startLinked = [&] {
        ASSERT_TRUE(program.startAfresh(consoleOptions())) << program.transcript();
        ASSERT_TRUE(program.process().waitForOutput("Link running.\n", orvane::test::programBound(20s)))
            << program.transcript();
        ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); })) << program.transcript();
    };
    // A stream that ends lit, played out.
    const auto playOneStream = [&] {
        std::string error;
        ASSERT_TRUE(orvane::test::playOutIdnStream(unit, 1, pattern, error)) << error << "\n" << program.transcript();
    };
    ASSERT_NO_FATAL_FAILURE(startLinked());
    ASSERT_NO_FATAL_FAILURE(playOneStream());
    ASSERT_NO_FATAL_FAILURE(playOneStream());

    // A long stream, and the host stops while it is lit; then a new start
    // and one more stream.
    {
        const std::size_t litBefore = litCount(etherDreamView(unit.points()));
        orvane::test::PatternStream longStream;
        longStream.duration = 3000ms;
        std::thread sender([&] {
            std::string ignored;  // the host goes in the middle of it
            orvane::test::sendPatternOverIdn(7255, 1, pattern, longStream, ignored);
        });
        const bool drawing = orvane::test::waitUntil(
            [&] { return litCount(etherDreamView(unit.points())) > litBefore + 6000; }, 10s);
        program.stop();
        sender.join();
        ASSERT_TRUE(drawing) << program.transcript();
    }
    ASSERT_NO_FATAL_FAILURE(startLinked());
    ASSERT_NO_FATAL_FAILURE(playOneStream());
    program.stop();

    const auto v = orvane::test::judgeLit(etherDreamView(unit.points()), orvane::test::etherDreamPositions(pattern));
    report("IDN streams and a host restart", 4, v);
    EXPECT_GT(v.onPattern, 0u);
    EXPECT_EQ(v.elsewhere, 0u) << v.first;
}

}  // namespace

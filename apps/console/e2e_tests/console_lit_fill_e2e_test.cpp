// Streams that end while the beam is on, through the whole console program to
// an emulated Ether Dream in a private network namespace: whatever the link
// sends once the sender's points are gone (its blank fill, at the centre) is
// dark. Read from what the unit accepted: every lit point sits where the
// sender drew.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/orvane/orvane_sender.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using orvane::etherdream::EtherDreamPoint;
using orvane::test::ConsoleProgram;
using orvane::test::EtherDreamEmulator;

namespace {

// A sanitizer build runs the link several times slower: the unit holds, and
// the link keeps, that many times more.
constexpr int kBufferFactor = static_cast<int>(orvane::test::kSanitizerTimeFactor);

// A unit that a late test thread cannot starve.
orvane::test::EtherDreamEmulatorConfig steadyUnit() {
    auto config = orvane::test::etherDreamOnDefaultPorts();
    config.judgeAtArrival = true;
    config.raisePriority = true;
    config.bufferCapacity = static_cast<std::uint16_t>(1800 * kBufferFactor);
    return config;
}

std::vector<std::string> consoleOptions() {
    auto options = orvane::test::discoveryWithin(3s);
    if (kBufferFactor > 1) options.insert(options.end(), {"--latency-ms", std::to_string(50 * kBufferFactor)});
    return options;
}

bool lit(const EtherDreamPoint& p) { return p.r != 0 || p.g != 0 || p.b != 0; }

std::size_t litCount(const std::vector<EtherDreamPoint>& points) {
    return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), lit));
}

// The pattern's positions, and whether a point the unit got is one of them
// (give or take the rounding on the way).
class SentPositions {
public:
    explicit SentPositions(const std::vector<orvane::test::PatternPoint>& pattern) {
        for (const auto& p : pattern) positions_.insert({p.x, p.y});
    }
    bool has(const EtherDreamPoint& p) const {
        for (int dx = -2; dx <= 2; ++dx) {
            for (int dy = -2; dy <= 2; ++dy) {
                if (positions_.count({p.x + dx, p.y + dy}) != 0) return true;
            }
        }
        return false;
    }

private:
    std::set<std::pair<int, int>> positions_;
};

// Lit points where the sender drew, and elsewhere (at the centre, or not).
struct LitVerdict {
    std::size_t onPattern = 0;
    std::size_t elsewhere = 0;
    std::size_t atCentre = 0;
    std::size_t jumps = 0;  // runs of lit points elsewhere
    std::string first;      // the first few of them
};

LitVerdict judge(const std::vector<EtherDreamPoint>& points, const SentPositions& sent) {
    LitVerdict v;
    bool inRun = false;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const auto& p = points[k];
        const bool stray = lit(p) && !sent.has(p);
        if (lit(p) && !stray) ++v.onPattern;
        if (stray) {
            ++v.elsewhere;
            if (std::abs(p.x) <= 2 && std::abs(p.y) <= 2) ++v.atCentre;
            if (!inRun) ++v.jumps;
            if (v.elsewhere <= 6) {
                v.first += " #" + std::to_string(k) + " (" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                           ") rgb " + std::to_string(p.r) + "/" + std::to_string(p.g) + "/" + std::to_string(p.b);
            }
        }
        inRun = stray;
    }
    return v;
}

// The last stream has played out: more lit points than `litBefore`, and the
// last `tail` points played are dark.
bool playedOutAfter(const EtherDreamEmulator& unit, std::size_t litBefore, std::size_t tail) {
    const auto played = unit.playedPoints();
    return played.size() >= tail && litCount(played) > litBefore &&
           std::none_of(played.end() - static_cast<std::ptrdiff_t>(tail), played.end(), lit);
}

orvane::test::PatternStream shortStream() {
    orvane::test::PatternStream stream;
    stream.duration = 700ms;
    return stream;
}

void report(const char* what, std::size_t streams, const LitVerdict& v) {
    std::cout << "[ figures  ] " << what << ": " << streams << " streams; lit points on the pattern " << v.onPattern
              << ", lit where nothing was sent " << v.elsewhere << " (" << v.atCentre << " at the centre, in "
              << v.jumps << " runs)\n";
}

// Five raw streams over the Orvane protocol, each ending on a lit point: the
// link's blank fill after each is dark.
TEST(ConsoleLitFill, OrvaneRawStreamsThatEndLitLeaveNoLitPointWhereNothingWasSent) {
    RUN_IN_PRIVATE_NETWORK();
    EtherDreamEmulator unit(steadyUnit());
    orvane::test::AnnouncementListener announcements;
    ConsoleProgram program;
    auto options = consoleOptions();
    options.insert(options.end(),
                   {"--virtual-controller", "orvane", "--virtual-controller-opt", "listen_address=127.0.0.1",
                    "--virtual-controller-opt", "broadcast_addresses=127.0.0.1", "--virtual-controller-opt",
                    "discovery_port=" + std::to_string(announcements.port())});
    ASSERT_TRUE(program.start(options)) << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", orvane::test::programBound(20s)))
        << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); })) << program.transcript();
    const auto heard = announcements.next(orvane::test::programBound(5s));
    ASSERT_TRUE(heard) << program.transcript();

    const auto pattern = orvane::test::squarePattern();
    constexpr std::size_t kStreams = 5;
    for (std::size_t k = 0; k < kStreams; ++k) {
        SCOPED_TRACE("stream " + std::to_string(k + 1));
        const std::size_t litBefore = litCount(unit.playedPoints());
        std::string error;
        ASSERT_TRUE(orvane::test::sendPatternOverOrvane(heard->announce.tcpPort, pattern, shortStream(), error))
            << error;
        ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOutAfter(unit, litBefore, 3000); }, 10s))
            << program.transcript();
    }
    program.stop();

    const auto v = judge(unit.points(), SentPositions(pattern));
    report("Orvane raw streams", kStreams, v);
    EXPECT_GT(v.onPattern, 0u);
    EXPECT_EQ(v.elsewhere, 0u) << v.first;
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
    ASSERT_NO_FATAL_FAILURE(startLinked());

    // Two streams that end lit and play out.
    for (int k = 0; k < 2; ++k) {
        const std::size_t litBefore = litCount(unit.playedPoints());
        std::string error;
        ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, pattern, shortStream(), error)) << error;
        ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOutAfter(unit, litBefore, 3000); }, 10s))
            << program.transcript();
    }

    // A long stream, and the host stops while it is lit; then a new start
    // and one more stream.
    {
        const std::size_t litBefore = litCount(unit.points());
        orvane::test::PatternStream longStream;
        longStream.duration = 3000ms;
        std::thread sender([&] {
            std::string ignored;  // the host goes in the middle of it
            orvane::test::sendPatternOverIdn(7255, 1, pattern, longStream, ignored);
        });
        const bool drawing = orvane::test::waitUntil([&] { return litCount(unit.points()) > litBefore + 6000; }, 10s);
        program.stop();
        sender.join();
        ASSERT_TRUE(drawing) << program.transcript();
    }
    ASSERT_NO_FATAL_FAILURE(startLinked());
    {
        const std::size_t litBefore = litCount(unit.playedPoints());
        std::string error;
        ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, pattern, shortStream(), error)) << error;
        ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOutAfter(unit, litBefore, 3000); }, 10s))
            << program.transcript();
    }
    program.stop();

    const auto v = judge(unit.points(), SentPositions(pattern));
    report("IDN streams and a host restart", 4, v);
    EXPECT_GT(v.onPattern, 0u);
    EXPECT_EQ(v.elsewhere, 0u) << v.first;
}

}  // namespace

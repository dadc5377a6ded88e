// IDN frames through the whole console program to an emulated Ether Dream,
// in a private network namespace: what the unit played (not merely what it
// was sent) is read back frame by frame. The unit plays its buffer by the
// kernel's receive times at a raised priority, so a test thread that a busy
// machine holds up cannot make it run dry; when the link itself was late and
// the unit ran dry, its frames must still play whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "platform/clock.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/idn/idn_stream_encoder.hpp"
#include "test_support/idn/idn_test_client.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using orvane::etherdream::EtherDreamPoint;
using orvane::test::EtherDreamEmulator;

namespace {

using orvane::test::ConsoleProgram;

// A sanitizer build runs the link several times slower: there the unit
// holds, and the link keeps, that many times more than a real unit and the
// link's default (the plain build runs with those).
constexpr int kBufferFactor = static_cast<int>(orvane::test::kSanitizerTimeFactor);
constexpr std::size_t kUnitCapacity = 1800 * kBufferFactor;

// A unit that a late test thread cannot starve.
orvane::test::EtherDreamEmulatorConfig steadyUnit() {
    auto config = orvane::test::etherDreamOnDefaultPorts();
    config.judgeAtArrival = true;
    config.raisePriority = true;
    config.bufferCapacity = static_cast<std::uint16_t>(kUnitCapacity);
    return config;
}

enum class Latency { WithMargin, Default };

// Starts the program and waits until it streams to the unit.
void startLinked(ConsoleProgram& program, EtherDreamEmulator& unit, Latency latency = Latency::WithMargin) {
    auto options = orvane::test::discoveryWithin(3s);
    if (latency == Latency::WithMargin && kBufferFactor > 1)
        options.insert(options.end(), {"--latency-ms", std::to_string(50 * kBufferFactor)});
    ASSERT_TRUE(program.start(options));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", orvane::test::programBound(20s)))
        << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); })) << program.transcript();
}

bool lit(const EtherDreamPoint& p) { return p.r != 0 || p.g != 0 || p.b != 0; }

// `frames` frames of `points` points, 30 a second, each drawn at `pointRate`.
orvane::test::FrameStream frameStream(std::size_t frames, std::size_t points, std::uint32_t pointRate) {
    orvane::test::FrameStream stream;
    stream.frames = frames;
    stream.pointsPerFrame = points;
    stream.framesPerSecond = 30.0;
    stream.pointRate = pointRate;
    return stream;
}

std::size_t litCount(const std::vector<EtherDreamPoint>& points) {
    return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), lit));
}

// The stream has ended and played out: its last `tail` points are dark.
bool playedOut(const std::vector<EtherDreamPoint>& played, std::size_t tail) {
    return played.size() >= tail && litCount(played) > 0 &&
           std::none_of(played.end() - static_cast<std::ptrdiff_t>(tail), played.end(), lit);
}

// One drawing of a frame as the unit played it: its points `first` to
// `last` in order. Frame points come back by their position; points at
// other positions (the pad) are passed over, and a point held in place
// (blank fill) counts once.
struct Play {
    std::size_t frame = 0;
    std::size_t first = 0;
    std::size_t last = 0;
};

std::vector<Play> framePlays(const std::vector<EtherDreamPoint>& played, std::size_t pointsPerFrame) {
    const long step = orvane::test::framePointStep(pointsPerFrame);
    std::vector<Play> plays;
    long lastFrame = -1;
    long lastIndex = -1;
    for (const auto& p : played) {
        if (p.x == 0 && p.y == 0 && !lit(p)) continue;  // the pad point
        const long dx = p.x - orvane::test::framePointX(0, pointsPerFrame);
        const long dy = p.y - orvane::test::framePointY(0);
        if (dx < -3 || dy < -3) continue;
        const long k = (dx + step / 2) / step;
        const long f = (dy + 500) / 1000;
        if (k >= static_cast<long>(pointsPerFrame) || f >= 40) continue;
        if (std::abs(orvane::test::framePointX(static_cast<std::size_t>(k), pointsPerFrame) - p.x) > 3) continue;
        if (std::abs(orvane::test::framePointY(static_cast<std::size_t>(f)) - p.y) > 3) continue;
        if (f == lastFrame && k == lastIndex) continue;
        if (f == lastFrame && k == lastIndex + 1) {
            plays.back().last = static_cast<std::size_t>(k);
        } else {
            plays.push_back({static_cast<std::size_t>(f), static_cast<std::size_t>(k), static_cast<std::size_t>(k)});
        }
        lastFrame = f;
        lastIndex = k;
    }
    return plays;
}

bool whole(const Play& play, std::size_t pointsPerFrame) { return play.first == 0 && play.last == pointsPerFrame - 1; }

std::string describe(const std::vector<Play>& plays, std::size_t from, std::size_t count) {
    std::ostringstream out;
    for (std::size_t k = from; k < std::min(plays.size(), from + count); ++k)
        out << " [" << k << "] frame " << plays[k].frame << " points " << plays[k].first << "-" << plays[k].last;
    return out.str();
}

// Frames the link may pass over: two for each time the unit ran dry (while
// it restarts the link keeps no backlog of frames), one for each whole
// frame period that the link's data came late by (its device loop was held
// up, and of the frames that came meanwhile only the newest waits), and as
// many for each time the sender came late by more than half a period (it
// then sends the next frames half a period apart, and a frame that came
// while the one before still waited gives way to it). On a machine that
// keeps up this is 0: no frame may be lost.
struct PassAllowance {
    std::size_t frames = 0;
    std::int64_t longestGapMs = 0;  // between two data commands
    std::int64_t senderLateMs = 0;  // the most a frame was sent past the one before's period
};

PassAllowance passAllowance(const EtherDreamEmulator& unit, double framesPerSecond,
                            const std::vector<std::int64_t>& sentAtNs) {
    std::vector<std::int64_t> arrivals;
    for (const auto& c : unit.commands())
        if (c.command == 'd') arrivals.push_back(c.firstByteNs);
    std::sort(arrivals.begin(), arrivals.end());
    const auto periodNs = static_cast<std::int64_t>(1e9 / framesPerSecond);
    PassAllowance allowance;
    allowance.frames = 2 * unit.stats().underruns;
    for (std::size_t k = 1; k < arrivals.size(); ++k) {
        const std::int64_t gap = arrivals[k] - arrivals[k - 1];
        allowance.frames += static_cast<std::size_t>(gap / periodNs);
        allowance.longestGapMs = std::max(allowance.longestGapMs, gap / 1'000'000);
    }
    for (std::size_t k = 1; k < sentAtNs.size(); ++k) {
        const std::int64_t late = sentAtNs[k] - sentAtNs[k - 1] - periodNs;
        if (late > periodNs / 2) allowance.frames += static_cast<std::size_t>((late + periodNs - 1) / periodNs);
        allowance.senderLateMs = std::max(allowance.senderLateMs, late / 1'000'000);
    }
    return allowance;
}

// Every frame is first drawn whole, in order, each starting at its first
// point; a repeat of it follows while the next frame is late and may give
// way to that frame before its end. Returns the frames drawn (0 after the
// first failure, which it reports). Up to `mayPass` frames may be passed
// over in all (`skips`: how many were).
std::size_t expectWholeInOrder(const std::vector<Play>& plays, std::size_t pointsPerFrame, std::size_t mayPass,
                               std::size_t& skips) {
    std::size_t started = 0;
    for (std::size_t k = 0; k < plays.size(); ++k) {
        const Play& play = plays[k];
        const bool repeat = k > 0 && plays[k - 1].frame == play.frame;
        const std::string around = describe(plays, k == 0 ? 0 : k - 1, 3);
        if (play.first != 0) {
            ADD_FAILURE() << "a frame entered past its start:" << around;
            return 0;
        }
        if (repeat) continue;
        if (!whole(play, pointsPerFrame)) {
            ADD_FAILURE() << "a frame drawn with a hole or cut short:" << around;
            return 0;
        }
        if (k > 0 && play.frame != (plays[k - 1].frame + 1) % 40) {
            const std::size_t ahead = (play.frame + 40 - plays[k - 1].frame) % 40;
            if (ahead > mayPass + 1) {
                ADD_FAILURE() << "frames out of order:" << around;
                return 0;
            }
            skips += ahead - 1;
        }
        ++started;
    }
    return started;
}

// What became of `frames` frames sent at `framesPerSecond`: each drawn whole
// and in order, or passed over (the first ones included) within the
// allowance: how many were, and the allowance.
struct FrameVerdict {
    std::size_t passed = 0;
    PassAllowance allowance;
};

// `plays` may start at frame `judgedFrom` when the frames before it were
// judged otherwise.
FrameVerdict expectFramesDrawnOrPassed(const EtherDreamEmulator& unit, const std::vector<Play>& plays,
                                       std::size_t pointsPerFrame, std::size_t frames, double framesPerSecond,
                                       const std::vector<std::int64_t>& sentAtNs, std::size_t judgedFrom = 0) {
    FrameVerdict verdict;
    verdict.allowance = passAllowance(unit, framesPerSecond, sentAtNs);
    SCOPED_TRACE("frames that may be passed over: " + std::to_string(verdict.allowance.frames) +
                 "; longest gap between data " + std::to_string(verdict.allowance.longestGapMs) +
                 " ms; sender late by up to " + std::to_string(verdict.allowance.senderLateMs) + " ms");
    if (plays.empty()) {
        ADD_FAILURE() << "no frame was drawn";
        verdict.passed = frames;
        return verdict;
    }
    std::size_t skips = 0;
    const std::size_t drawn = expectWholeInOrder(plays, pointsPerFrame, verdict.allowance.frames, skips);
    verdict.passed = plays.front().frame - judgedFrom + skips;
    EXPECT_EQ(judgedFrom + drawn + verdict.passed, frames) << "first:" << describe(plays, 0, 3);
    EXPECT_LE(verdict.passed, verdict.allowance.frames) << "first:" << describe(plays, 0, 3);
    return verdict;
}

std::size_t countOf(const std::vector<std::uint8_t>& letters, char letter) {
    return static_cast<std::size_t>(std::count(letters.begin(), letters.end(), static_cast<std::uint8_t>(letter)));
}

// The unit begins once when the link starts, and again only to recover from
// a run-dry (one may still be under way): never stopped for a rate or a
// stream that ends.
void expectOneBeginPerRunDry(const EtherDreamEmulator& unit, const std::string& context) {
    const auto letters = unit.commandLetters();
    const auto dry = unit.stats().underruns;  // read after: it only grows
    const std::string sent(letters.begin(), letters.end());
    std::cout << "[ figures  ] " << context << ": begins " << countOf(letters, 'b') << ", unit ran dry " << dry
              << " times\n";
    EXPECT_GE(countOf(letters, 'b'), 1u) << context << "\n" << sent;
    EXPECT_LE(countOf(letters, 'b'), 1 + dry) << context << ": the stream restarted\n" << sent;
    EXPECT_EQ(countOf(letters, 's'), 0u) << context << ": the stream was stopped\n" << sent;
}

// The rates the unit was begun at, in order.
std::vector<std::uint32_t> beginRates(const EtherDreamEmulator& unit) {
    std::vector<std::uint32_t> rates;
    for (const auto& c : unit.commands())
        if (c.command == 'b') rates.push_back(c.rate);
    return rates;
}

std::string listed(const std::vector<std::uint32_t>& values) {
    std::ostringstream out;
    out << "[";
    for (std::size_t k = 0; k < values.size(); ++k) out << (k ? ", " : "") << values[k];
    out << "]";
    return out.str();
}

// Rates the driver keeps playing as one: it restarts for 0.1 % or more.
bool sameRate(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint64_t>(a > b ? a - b : b - a) * 1000 < b; }

struct Restarts {
    std::size_t least = 0;
    std::size_t most = 0;
};

// Begun first at `firstRate`, then moved to `laterRate` within `restarts`
// times, each by a stop and a begin at it, or by a begin at it alone when
// the unit had just run dry (it is idle then: no stop is due); any other
// begin after a run-dry recovers at the rate playing. Prints the begin rates.
void expectBegins(const EtherDreamEmulator& unit, std::uint32_t firstRate, Restarts restarts, std::uint32_t laterRate,
                  const std::string& context) {
    const auto letters = unit.commandLetters();
    const auto dry = unit.stats().underruns;
    const auto rates = beginRates(unit);
    const std::string sent(letters.begin(), letters.end());
    const std::size_t stops = countOf(letters, 's');
    std::cout << "[ figures  ] " << context << ": begin rates " << listed(rates) << ", restarts " << stops
              << ", unit ran dry " << dry << " times\n";
    ASSERT_FALSE(rates.empty()) << context;
    EXPECT_TRUE(sameRate(rates.front(), firstRate)) << context << ": " << listed(rates);
    std::size_t moves = 0;
    for (std::size_t k = 1; k < rates.size(); ++k) moves += sameRate(rates[k], rates[k - 1]) ? 0 : 1;
    EXPECT_GE(moves, restarts.least) << context << ": never begun at the new rate " << listed(rates) << "\n" << sent;
    EXPECT_LE(moves, restarts.most) << context << ": moved too often " << listed(rates) << "\n" << sent;
    EXPECT_LE(stops, restarts.most) << context << ": restarted too often\n" << sent;
    EXPECT_LE(rates.size(), 1 + stops + dry) << context << ": begun too often\n" << sent;
    for (std::size_t k = 1; k < rates.size(); ++k)
        EXPECT_TRUE(sameRate(rates[k], laterRate) || sameRate(rates[k], rates[k - 1]))
            << context << ": " << listed(rates);
}

// Laser software streaming the test pattern as wave data to service 1 and
// closing, its chunks stamped by its own clock as a player does (so one that
// starts later starts at a later time stamp), from the pattern's point
// `firstPoint` on. 300 points a chunk, paced on the process clock 100 ms
// ahead. Returns the lit points sent (all of them), 0 on failure.
std::size_t sendClockedWave(std::uint32_t pointRate, std::chrono::milliseconds length, std::size_t firstPoint,
                            std::string& error) {
    namespace idn = orvane::test::idn;
    constexpr std::size_t kPerChunk = 300;
    idn::IdnTestClient client(7255);
    if (!client.ok()) {
        error = "no client socket";
        return 0;
    }
    auto& clock = orvane::platform::steadyClock();
    const auto pattern = orvane::test::squarePattern();
    const std::int64_t chunkNs = static_cast<std::int64_t>(kPerChunk) * 1'000'000'000 / pointRate;
    const std::int64_t leadNs = 100'000'000;
    const std::int64_t start = clock.nowNs();
    idn::StreamWriter writer(0, idn::layoutXY16RGB8(), 1);
    writer.setTimestamp(static_cast<std::uint32_t>(start / 1000));
    std::size_t sent = 0;
    for (std::int64_t k = 0; k * chunkNs < std::chrono::nanoseconds(length).count(); ++k) {
        std::vector<idn::TestSample> samples(kPerChunk);
        for (auto& s : samples) {
            const auto& p = pattern[(firstPoint + sent++) % pattern.size()];
            s.x = p.x;
            s.y = p.y;
            s.red = p.r;
            s.green = p.g;
            s.blue = p.b;
        }
        clock.sleepUntil(start + k * chunkNs - leadNs);
        if (!client.send(writer.wave(samples, static_cast<std::uint32_t>(chunkNs / 1000)))) {
            error = "send failed";
            return 0;
        }
    }
    client.send(writer.close());
    return sent;
}

}  // namespace

// A player stops and a new one starts on the same service, where the last
// one's drawing did not end (a gap worth filling, were it one stream). The
// new one starts afresh: nothing filled in between the two, no rate but its
// own. At the rate playing the unit goes on without a restart; at another it
// is restarted once, at the new rate. (The rates divide 300 points into
// whole microseconds.)
TEST(ConsoleIdnFrames, ASecondWaveSenderStartsAfresh) {
    RUN_IN_PRIVATE_NETWORK();
    struct Case {
        const char* name;
        std::uint32_t secondRate;
    };
    for (const Case c : {Case{"same rate", 30000}, Case{"another rate", 40000}}) {
        SCOPED_TRACE(c.name);
        EtherDreamEmulator unit(steadyUnit());
        ConsoleProgram program;
        ASSERT_NO_FATAL_FAILURE(startLinked(program, unit));

        std::string error;
        ASSERT_GT(sendClockedWave(30000, 1000ms, 0, error), 0u) << error;
        ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOut(unit.playedPoints(), 3000); }, 10s))
            << program.transcript();
        const std::size_t litFirst = litCount(unit.playedPoints());
        // The first ended next to the square's first corner; this one starts
        // at the opposite corner.
        const std::size_t sentSecond = sendClockedWave(c.secondRate, 1000ms, 150, error);
        ASSERT_GT(sentSecond, 0u) << error;
        ASSERT_TRUE(orvane::test::waitUntil(
            [&] {
                const auto played = unit.playedPoints();
                return litCount(played) > litFirst && playedOut(played, 3000);
            },
            10s))
            << program.transcript();

        const std::size_t litSecond = litCount(unit.playedPoints()) - litFirst;
        std::cout << "[ figures  ] " << c.name << ": second sender " << litSecond << " of " << sentSecond
                  << " lit points played\n";
        // A restart at the new rate may cost the unit what it held.
        EXPECT_GE(litSecond + kUnitCapacity, sentSecond * 9 / 10);
        const std::string output = program.process().stdoutText();
        EXPECT_EQ(output.find("wave timestamp mismatch"), std::string::npos) << output;
        const std::size_t restarts = c.secondRate == 30000 ? 0 : 1;
        expectBegins(unit, 30000, {restarts, restarts}, c.secondRate, c.name);
        program.stop();
    }
}

// Frames of 301 samples (a start point and 300 intervals) at the unit's top
// rate and just below it: every frame plays whole, every time, and the unit
// is restarted once, for the frames' rate, and never again. The stop of that
// restart clears what the unit holds, so the first frame's drawings around
// it may be cut: that frame must be drawn whole once (or, when the restart
// came late, be passed over within the allowance), the rest every time.
TEST(ConsoleIdnFrames, FramesAtTheTopRatePlayWhole) {
    RUN_IN_PRIVATE_NETWORK();
    for (const std::uint32_t rate : {100000u, 99800u}) {
        const std::string name = std::to_string(rate) + " points/s";
        SCOPED_TRACE(name);
        EtherDreamEmulator unit(steadyUnit());
        ConsoleProgram program;
        ASSERT_NO_FATAL_FAILURE(startLinked(program, unit));

        const auto stream = frameStream(60, 301, rate);
        std::string error;
        std::vector<std::int64_t> sentAt;
        ASSERT_TRUE(orvane::test::sendFramesOverIdn(7255, 1, stream, error, &sentAt)) << error;
        ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOut(unit.playedPoints(), 3000); }, 10s))
            << program.transcript();

        const auto all = framePlays(unit.playedPoints(), stream.pointsPerFrame);
        ASSERT_FALSE(all.empty());
        const auto isWhole = [&](const Play& p) { return whole(p, stream.pointsPerFrame); };
        auto firstFrameEnd = all.begin();
        // A restart that came late may pass over the first frame: the
        // allowance below then counts it like any frame passed over.
        if (countOf(unit.commandLetters(), 's') > 0 && all.front().frame == 0) {
            while (firstFrameEnd != all.end() && firstFrameEnd->frame == 0) ++firstFrameEnd;
            EXPECT_TRUE(std::any_of(all.begin(), firstFrameEnd, isWhole))
                << "the first frame was never drawn whole:" << describe(all, 0, 5);
        }
        const std::vector<Play> plays(firstFrameEnd, all.end());
        const auto [passed, allowance] = expectFramesDrawnOrPassed(unit, plays, stream.pointsPerFrame, stream.frames,
                                                                   stream.framesPerSecond, sentAt,
                                                                   firstFrameEnd == all.begin() ? 0 : 1);
        const auto drawnWhole = static_cast<std::size_t>(std::count_if(all.begin(), all.end(), isWhole));
        std::cout << "[ figures  ] " << name << ": " << all.size() << " drawings, " << drawnWhole
                  << " whole; frames passed over " << passed << " of " << allowance.frames << " allowed\n";
        // Begun at the link's 30,000 and restarted once for the frames, or
        // begun at their rate when they came first.
        const auto rates = beginRates(unit);
        const std::size_t needed = !rates.empty() && sameRate(rates.front(), rate) ? 0 : 1;
        expectBegins(unit, needed ? 30000 : rate, {needed, needed}, rate, name);
        program.stop();
    }
}

// The project's frame sender at 300 points a frame, 30 frames a second for
// 5 s, each frame drawn in 10 ms at 30,000 points/s. Unmarked frames repeat
// until the next comes: the unit is lit for the frames' share of the time,
// more than three times the points sent. Frames marked "once" play once.
TEST(ConsoleIdnFrames, UnmarkedFramesRepeatUntilTheNextAndOnceFramesPlayOnce) {
    RUN_IN_PRIVATE_NETWORK();
    struct Case {
        const char* name;
        bool once;
    };
    for (const Case c : {Case{"repeated", false}, Case{"once", true}}) {
        SCOPED_TRACE(c.name);
        EtherDreamEmulator unit(steadyUnit());
        ConsoleProgram program;
        ASSERT_NO_FATAL_FAILURE(startLinked(program, unit));

        auto stream = frameStream(150, 300, 30000);
        stream.once = c.once;
        std::string error;
        std::vector<std::int64_t> sentAt;
        ASSERT_TRUE(orvane::test::sendFramesOverIdn(7255, 1, stream, error, &sentAt)) << error;
        ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOut(unit.playedPoints(), 3000); }, 10s))
            << program.transcript();

        const auto played = unit.playedPoints();
        const std::size_t sent = stream.frames * stream.pointsPerFrame;
        const std::size_t litPlayed = litCount(played);
        const auto plays = framePlays(played, stream.pointsPerFrame);
        const auto [passed, allowance] = expectFramesDrawnOrPassed(unit, plays, stream.pointsPerFrame, stream.frames,
                                                                   stream.framesPerSecond, sentAt);
        std::cout << "[ figures  ] " << c.name << ": lit points played " << litPlayed << " for " << sent
                  << " sent; begins " << countOf(unit.commandLetters(), 'b') << ", unit ran dry "
                  << unit.stats().underruns << " times; longest gap between data " << allowance.longestGapMs
                  << " ms; frames passed over " << passed << " of " << allowance.frames << " allowed\n";
        if (c.once) {
            const std::size_t due = sent - std::min(sent, passed * stream.pointsPerFrame);
            EXPECT_GE(litPlayed * 100, due * 98);
            EXPECT_LE(litPlayed * 100, sent * 102);
        } else {
            EXPECT_GE(litPlayed, 3 * sent);
        }
        expectOneBeginPerRunDry(unit, c.name);
        program.stop();
    }
}

// The unit runs dry in the middle of a frame (its host late by all it held)
// and refuses the data command that follows: the frame playing then goes on
// where it stopped, and every frame after it plays whole.
TEST(ConsoleIdnFrames, ARunDryInTheMiddleOfAFrameLeavesNoHole) {
    RUN_IN_PRIVATE_NETWORK();
    EtherDreamEmulator unit(steadyUnit());
    ConsoleProgram program;
    ASSERT_NO_FATAL_FAILURE(startLinked(program, unit));

    // 500-point frames (17 ms) several data commands apart.
    constexpr std::size_t kPoints = 500;
    orvane::test::FrameStream stream;
    stream.frames = 90;
    stream.pointsPerFrame = kPoints;
    stream.framesPerSecond = 30.0;
    stream.pointRate = 30000;
    std::string error;
    bool sent = false;
    std::vector<std::int64_t> sentAt;
    std::thread sender([&] { sent = orvane::test::sendFramesOverIdn(7255, 1, stream, error, &sentAt); });

    struct Row {
        const char* name;
        int nthData;  // the data command refused, counted from when the row starts
    };
    const Row rows[] = {{"next data command", 1}, {"fourth", 4}, {"eleventh", 11}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(orvane::test::waitUntil([&] { return litCount(unit.playedPoints()) >= 2 * kPoints; }, 10s));
        const std::size_t before = unit.commands().size();
        unit.runDryBeforeData(row.nthData);
        // The refused command (this one, or one of a run-dry of the link's
        // own that came first) carried points of the frame playing.
        std::size_t refusedPoints = 0;
        ASSERT_TRUE(orvane::test::waitUntil(
            [&] {
                const auto commands = unit.commands();
                const auto refused = std::find_if(
                    commands.begin() + static_cast<std::ptrdiff_t>(std::min(before, commands.size())), commands.end(),
                    [](const auto& c) { return c.command == 'd' && c.reply == 'I'; });
                if (refused == commands.end()) return false;
                refusedPoints = refused->points;
                return true;
            },
            10s));
        EXPECT_GT(refusedPoints, 0u);
    }
    sender.join();
    ASSERT_TRUE(sent) << error;
    ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOut(unit.playedPoints(), 3000); }, 10s));

    const auto plays = framePlays(unit.playedPoints(), kPoints);
    expectFramesDrawnOrPassed(unit, plays, kPoints, stream.frames, stream.framesPerSecond, sentAt);
    EXPECT_GE(unit.stats().underruns, std::size(rows));
    expectOneBeginPerRunDry(unit, "run-dry");
    program.stop();
}

// Frames of 5,000 points (167 ms), and then the sender closes: what plays
// after the close is whole frames or nothing, never part of a copy.
TEST(ConsoleIdnFrames, AfterACloseOnlyWholeFramesPlay) {
    RUN_IN_PRIVATE_NETWORK();
    struct Case {
        const char* name;
        double framesPerSecond;
        std::chrono::milliseconds closeAfter;
    };
    // Faster than they play (the newest replaces those still waiting), and
    // on time with a pause before the close that the last frame's repeats fill.
    for (const Case c : {Case{"close right after", 10.0, 0ms}, Case{"close after a pause", 6.0, 500ms}}) {
        SCOPED_TRACE(c.name);
        EtherDreamEmulator unit(steadyUnit());
        ConsoleProgram program;
        ASSERT_NO_FATAL_FAILURE(startLinked(program, unit));
        constexpr std::size_t kPoints = 5000;
        orvane::test::FrameStream stream;
        stream.frames = 8;
        stream.pointsPerFrame = kPoints;
        stream.framesPerSecond = c.framesPerSecond;
        stream.pointRate = 30000;
        stream.closeAfter = c.closeAfter;
        std::string error;
        ASSERT_TRUE(orvane::test::sendFramesOverIdn(7255, 1, stream, error)) << error;
        ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOut(unit.playedPoints(), 3000); }, 10s))
            << program.transcript();

        // No drawing enters past its start, each frame's first drawing is
        // whole, and so is every drawing of the last frame: the sender
        // closed after it, so nothing could take its place. Repeats of
        // earlier frames may give way to the next before their end.
        const auto plays = framePlays(unit.playedPoints(), kPoints);
        ASSERT_FALSE(plays.empty());
        for (std::size_t k = 0; k < plays.size(); ++k) {
            const bool first = k == 0 || plays[k - 1].frame != plays[k].frame;
            const bool last = plays[k].frame == (stream.frames - 1) % 40;
            EXPECT_EQ(plays[k].first, 0u) << describe(plays, k == 0 ? 0 : k - 1, 3);
            if (first || last) {
                EXPECT_TRUE(whole(plays[k], kPoints)) << describe(plays, k == 0 ? 0 : k - 1, 3);
            }
        }
        EXPECT_EQ(plays.back().frame, stream.frames - 1) << describe(plays, 0, plays.size());
        expectOneBeginPerRunDry(unit, c.name);
        program.stop();
    }
}

// A wave stream that ends: the unit plays on (dark) at the stream's rate,
// with no restart.
TEST(ConsoleIdnFrames, AWaveStreamEndsWithoutARestart) {
    RUN_IN_PRIVATE_NETWORK();
    EtherDreamEmulator unit(steadyUnit());
    ConsoleProgram program;
    ASSERT_NO_FATAL_FAILURE(startLinked(program, unit));
    orvane::test::PatternStream stream;
    stream.duration = 2000ms;
    std::string error;
    ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error)) << error;
    ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOut(unit.playedPoints(), 6000); }, 10s))
        << program.transcript();
    EXPECT_GE(litCount(unit.playedPoints()), 20000u);
    expectOneBeginPerRunDry(unit, "wave");
    program.stop();
}

// Whole IDN frames longer than the link's latency: 2001 samples (a start
// point and 2000 intervals, 67 ms) at 15 frames/s with the default 50 ms.
// Every frame is first drawn whole and in order, the next starting at its
// first point; while the sender is late the frame before is drawn again, and
// such a repeat may give way to the new frame before its end. The stream
// never restarts but to recover from a run-dry.
TEST(ConsoleProgram, IdnFramesLongerThanTheLatencyPlayWholeWithoutARestart) {
    RUN_IN_PRIVATE_NETWORK();
    EtherDreamEmulator unit(steadyUnit());
    ConsoleProgram program;
    ASSERT_NO_FATAL_FAILURE(startLinked(program, unit, Latency::Default));

    constexpr std::size_t kFrames = 45;
    constexpr std::size_t kPoints = 2001;
    std::string error;
    std::vector<std::int64_t> sentAt;
    ASSERT_TRUE(orvane::test::sendFramesOverIdn(7255, 1, kFrames, kPoints, 15.0, error, &sentAt)) << error;
    ASSERT_TRUE(orvane::test::waitUntil([&] { return playedOut(unit.playedPoints(), 3000); }, 10s))
        << program.transcript();

    const auto plays = framePlays(unit.playedPoints(), kPoints);
    ASSERT_FALSE(plays.empty());
    expectFramesDrawnOrPassed(unit, plays, kPoints, kFrames, 15.0, sentAt);
    EXPECT_TRUE(whole(plays.back(), kPoints)) << describe(plays, plays.size() - 1, 1);
    expectOneBeginPerRunDry(unit, "frames");
    program.stop();
}

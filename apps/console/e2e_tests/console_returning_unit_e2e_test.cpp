// A laser that is unplugged in the middle of a show and plugged back in,
// through the whole console program to an emulated Ether Dream in a private
// network namespace. The sender changes the show's colour from red to green
// a second before the unit returns, so what the unit plays after its return
// tells by colour whether it was queued while the unit was away: none of it
// may be, and the current show plays at once. One test per way a show
// reaches the link: IDN frames, IDN wave data and the Orvane protocol's
// counted frames.
//
// The unit is away for 4 s (the operator's report: 9 s). Any pause longer
// than the quarter second the link takes for a unit that was away behaves
// alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "platform/clock.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/idn/idn_stream_encoder.hpp"
#include "test_support/orvane/orvane_sender.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using orvane::etherdream::EtherDreamPoint;
using orvane::test::ConsoleProgram;
using orvane::test::EtherDreamEmulator;

namespace {

constexpr int kBufferFactor = static_cast<int>(orvane::test::kSanitizerTimeFactor);
constexpr std::uint32_t kRate = 30000;
constexpr std::chrono::milliseconds kAway = 4s;

orvane::test::EtherDreamEmulatorConfig steadyUnit() {
    auto config = orvane::test::etherDreamOnDefaultPorts();
    config.judgeAtArrival = true;
    config.raisePriority = true;
    config.bufferCapacity = static_cast<std::uint16_t>(1800 * kBufferFactor);
    return config;
}

enum class Path { IdnFrames, IdnWave, OrvaneFrames };

// The show's colour: red until a second before the unit returns, green after.
bool oldColour(const EtherDreamPoint& p) { return p.r != 0 && p.g == 0; }
bool newColour(const EtherDreamPoint& p) { return p.g != 0 && p.r == 0; }

// Laser software drawing a line away from the centre, one packet (a frame,
// or a chunk of wave data) at a time at the point rate, until stopped.
class ColourShow {
public:
    ColourShow(Path path, std::uint16_t orvanePort) : path_(path), orvanePort_(orvanePort) {
        thread_ = std::thread([this] { run(); });
    }
    ~ColourShow() { stop(); }
    ColourShow(const ColourShow&) = delete;
    ColourShow& operator=(const ColourShow&) = delete;

    void changeColour() { green_.store(true); }
    std::size_t packetsInNewColour() const { return greenPackets_.load(); }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    const std::string& error() const { return error_; }  // after stop()

private:
    void run() {
        // 300 points, drawn in 10 ms: wave chunks back to back, frames 30
        // a second (the link repeats each until the next), as a show
        // player sends them.
        const std::size_t n = 300;
        const auto durationUs = static_cast<std::uint32_t>(n * 1'000'000 / kRate);
        const std::int64_t packetNs = path_ == Path::IdnWave ? durationUs * 1000LL : 1'000'000'000LL / 30;
        orvane::test::idn::StreamWriter idn(0, orvane::test::idn::layoutXY16RGB8(), 1);
        orvane::test::OrvaneSender orvane;
        int udp = -1;
        if (path_ == Path::OrvaneFrames) {
            auto hello = orvane::test::OrvaneSender::defaultHello();
            hello.streamMode = orvane::test::orvane_wire::kStreamModeFrameByCount;
            hello.userChannels = 0;
            hello.pointRate = kRate;
            if (!orvane.connect(orvanePort_) || !orvane.handshake(hello)) {
                error_ = "the Orvane endpoint refused the sender";
                return;
            }
        } else {
            udp = orvane::test::connectLoopbackUdp(7255, error_);
            if (udp < 0) return;
        }
        auto& clock = orvane::platform::steadyClock();
        const std::int64_t start = clock.nowNs();
        for (std::int64_t k = 0; !stopping_.load(); ++k) {
            clock.sleepUntil(start + k * packetNs);
            const bool green = green_.load();
            bool sent = false;
            if (path_ == Path::OrvaneFrames) {
                std::vector<orvane::test::orvane_wire::ProtocolPoint> points(n);
                for (std::size_t j = 0; j < n; ++j) {
                    points[j].x = static_cast<std::int16_t>(-20000 + static_cast<int>(j) * 40);
                    points[j].y = 10000;
                    (green ? points[j].g : points[j].r) = 0xFFFF;
                    points[j].i = 0xFFFF;
                }
                sent = orvane.frameMarker(static_cast<std::uint32_t>(n), kRate) && orvane.sendPoints(points);
            } else {
                std::vector<orvane::test::idn::TestSample> samples(n);
                for (std::size_t j = 0; j < n; ++j) {
                    samples[j].x = static_cast<std::int16_t>(-20000 + static_cast<int>(j) * 40);
                    samples[j].y = 10000;
                    (green ? samples[j].green : samples[j].red) = 0xFFFF;
                }
                sent = orvane::test::sendDatagram(udp, path_ == Path::IdnWave ? idn.wave(samples, durationUs)
                                                                              : idn.frame(samples, durationUs));
            }
            if (!sent) {
                error_ = "sending failed at packet " + std::to_string(k);
                break;
            }
            if (green) greenPackets_.fetch_add(1);
        }
        if (udp >= 0) {
            orvane::test::sendDatagram(udp, idn.close());
            orvane::test::closeLoopbackUdp(udp);
        }
        if (path_ == Path::OrvaneFrames) orvane.close();
    }

    const Path path_;
    const std::uint16_t orvanePort_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> green_{false};
    std::atomic<std::size_t> greenPackets_{0};
    std::string error_;
    std::thread thread_;
};

std::size_t countOf(const std::vector<EtherDreamPoint>& points, bool (*colour)(const EtherDreamPoint&)) {
    return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), colour));
}

// A show of `path` plays; the unit is unplugged, the show turns green while
// it is away, the unit is plugged back in: it plays no red point, and green
// soon.
void unitReturnsToTheCurrentShow(Path path, const char* what) {
    std::optional<EtherDreamEmulator> unit;
    unit.emplace(steadyUnit());
    std::optional<orvane::test::AnnouncementListener> announcements;
    auto options = orvane::test::discoveryWithin(3s);
    if (kBufferFactor > 1) options.insert(options.end(), {"--latency-ms", std::to_string(50 * kBufferFactor)});
    if (path == Path::OrvaneFrames) {
        announcements.emplace();
        orvane::test::addOrvaneHost(options, announcements->port());
    }
    ConsoleProgram program;
    ASSERT_TRUE(program.start(options)) << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", orvane::test::programBound(20s)))
        << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit->connected(); }, 20s)) << program.transcript();
    std::uint16_t orvanePort = 0;
    if (announcements) {
        const auto heard = announcements->next(orvane::test::programBound(5s));
        ASSERT_TRUE(heard) << program.transcript();
        orvanePort = heard->announce.tcpPort;
    }

    ColourShow show(path, orvanePort);
    ASSERT_TRUE(orvane::test::waitUntil([&] { return countOf(unit->playedPoints(), oldColour) >= 6000; }, 20s))
        << program.transcript();

    // Unplugged; the show changes a second before the unit returns, so
    // every red point was sent at least that long before.
    unit.reset();
    const auto awayAt = std::chrono::steady_clock::now();
    const auto awayFor = [&](std::chrono::milliseconds span) {
        return orvane::test::waitUntil([&] { return std::chrono::steady_clock::now() - awayAt >= span; }, span + 5s);
    };
    ASSERT_TRUE(awayFor(kAway - 1s));
    show.changeColour();
    ASSERT_TRUE(awayFor(kAway));
    ASSERT_GT(show.packetsInNewColour(), 0u);

    // Plugged back in.
    unit.emplace(steadyUnit());
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit->connected(); }, 20s)) << program.transcript();
    const bool drawing = orvane::test::waitUntil([&] { return countOf(unit->playedPoints(), newColour) >= 6000; },
                                                 orvane::test::programBound(10s));
    show.stop();
    program.stop();
    EXPECT_TRUE(show.error().empty()) << show.error();
    ASSERT_TRUE(drawing) << program.transcript();

    const auto played = unit->playedPoints();
    const auto firstNew = std::find_if(played.begin(), played.end(), newColour);
    const auto before = static_cast<std::size_t>(firstNew - played.begin());
    const std::size_t old = countOf(played, oldColour);
    std::cout << "[ figures  ] " << what << ": after the return " << old << " red points (sent 1 s or more before), "
              << before << " points (" << before * 1000 / kRate << " ms at the rate) before the current show, "
              << countOf(played, newColour) << " of the current show\n";
    EXPECT_EQ(old, 0u) << "the unit drew points queued while it was away";
    // The current show within a second of the unit's own playing.
    EXPECT_LT(before, static_cast<std::size_t>(kRate)) << "the current show came late";
}

TEST(ConsoleReturningUnit, IdnFramesResumeWithTheCurrentShow) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(100s);
    unitReturnsToTheCurrentShow(Path::IdnFrames, "IDN frames");
}

TEST(ConsoleReturningUnit, IdnWaveDataResumesWithTheCurrentShow) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(100s);
    unitReturnsToTheCurrentShow(Path::IdnWave, "IDN wave data");
}

TEST(ConsoleReturningUnit, OrvaneFramesResumeWithTheCurrentShow) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(100s);
    unitReturnsToTheCurrentShow(Path::OrvaneFrames, "Orvane frames");
}

}  // namespace

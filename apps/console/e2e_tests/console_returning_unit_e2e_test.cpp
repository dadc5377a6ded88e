// A laser that is unplugged in the middle of a show and plugged back in,
// through the whole console program to an emulated Ether Dream in a private
// network namespace, as the link runs it (the core at latency 0, the unit
// fed at the link's own latency). The sender changes the show's colour the
// moment the unit is unplugged, so what the unit plays after its return
// tells by colour whether it was sent before it went away: none of it may
// be, and the current show plays at once. One test per way a show reaches
// the link (IDN frames, IDN wave data and the Orvane protocol's counted
// frames), each through absences of 0.3 s, 1 s and 5 s.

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
// The absences, in order; the show's colour after each (red before the first).
constexpr std::chrono::milliseconds kAbsences[] = {300ms, 1s, 5s};

orvane::test::EtherDreamEmulatorConfig steadyUnit() {
    auto config = orvane::test::etherDreamOnDefaultPorts();
    config.judgeAtArrival = true;
    config.raisePriority = true;
    config.bufferCapacity = static_cast<std::uint16_t>(1800 * kBufferFactor);
    return config;
}

enum class Path { IdnFrames, IdnWave, OrvaneFrames };

// The show's colours: red, green, blue, one after another.
int colourOf(const EtherDreamPoint& p) {
    if (p.r != 0 && p.g == 0 && p.b == 0) return 0;
    if (p.g != 0 && p.r == 0 && p.b == 0) return 1;
    if (p.b != 0 && p.r == 0 && p.g == 0) return 2;
    return -1;
}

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

    // Sent from the next packet on.
    void setColour(int colour) {
        colour_.store(colour);
        packetsInColour_.store(0);
    }
    std::size_t packetsInColour() const { return packetsInColour_.load(); }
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
            const int colour = colour_.load();
            bool sent = false;
            if (path_ == Path::OrvaneFrames) {
                std::vector<orvane::test::orvane_wire::ProtocolPoint> points(n);
                for (std::size_t j = 0; j < n; ++j) {
                    points[j].x = static_cast<std::int16_t>(-20000 + static_cast<int>(j) * 40);
                    points[j].y = 10000;
                    (colour == 0 ? points[j].r : colour == 1 ? points[j].g : points[j].b) = 0xFFFF;
                    points[j].i = 0xFFFF;
                }
                sent = orvane.frameMarker(static_cast<std::uint32_t>(n), kRate) && orvane.sendPoints(points);
            } else {
                std::vector<orvane::test::idn::TestSample> samples(n);
                for (std::size_t j = 0; j < n; ++j) {
                    samples[j].x = static_cast<std::int16_t>(-20000 + static_cast<int>(j) * 40);
                    samples[j].y = 10000;
                    (colour == 0 ? samples[j].red : colour == 1 ? samples[j].green : samples[j].blue) = 0xFFFF;
                }
                sent = orvane::test::sendDatagram(udp, path_ == Path::IdnWave ? idn.wave(samples, durationUs)
                                                                              : idn.frame(samples, durationUs));
            }
            if (!sent) {
                error_ = "sending failed at packet " + std::to_string(k);
                break;
            }
            if (colour == colour_.load()) packetsInColour_.fetch_add(1);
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
    std::atomic<int> colour_{0};
    std::atomic<std::size_t> packetsInColour_{0};
    std::string error_;
    std::thread thread_;
};

std::size_t countOf(const std::vector<EtherDreamPoint>& points, int colour) {
    return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), [colour](const EtherDreamPoint& p) {
        return colourOf(p) == colour;
    }));
}

// A show of `path` plays; the unit is unplugged, the show changes colour at
// once, the unit is plugged back in: it plays no point of the colour before,
// and the current one soon. Then again, for each absence.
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
    ASSERT_TRUE(orvane::test::waitUntil([&] { return countOf(unit->playedPoints(), 0) >= 6000; }, 20s))
        << program.transcript();

    int colour = 0;
    for (const auto away : kAbsences) {
        SCOPED_TRACE("away " + std::to_string(away.count()) + " ms");
        const int before = colour;
        colour = (colour + 1) % 3;
        // Unplugged; every point of the colour before was sent before it went.
        unit.reset();
        const auto awayAt = std::chrono::steady_clock::now();
        show.setColour(colour);
        ASSERT_TRUE(
            orvane::test::waitUntil([&] { return std::chrono::steady_clock::now() - awayAt >= away; }, away + 5s));
        ASSERT_GT(show.packetsInColour(), 0u);

        // Plugged back in.
        unit.emplace(steadyUnit());
        ASSERT_TRUE(orvane::test::waitUntil([&] { return unit->connected(); }, 20s)) << program.transcript();
        const bool drawing = orvane::test::waitUntil([&] { return countOf(unit->playedPoints(), colour) >= 6000; },
                                                     orvane::test::programBound(10s));
        ASSERT_TRUE(drawing) << program.transcript();

        const auto played = unit->playedPoints();
        const auto firstNew = std::find_if(played.begin(), played.end(),
                                           [colour](const EtherDreamPoint& p) { return colourOf(p) == colour; });
        const auto late = static_cast<std::size_t>(firstNew - played.begin());
        const std::size_t old = countOf(played, before);
        std::cout << "[ figures  ] " << what << ", away " << away.count() << " ms: after the return " << old
                  << " points sent before it went, " << late << " points (" << late * 1000 / kRate
                  << " ms at the rate) before the current show, " << countOf(played, colour)
                  << " of the current show\n";
        EXPECT_EQ(old, 0u) << "the unit drew points sent before it went away";
        // The current show within a second of the unit's own playing.
        EXPECT_LT(late, static_cast<std::size_t>(kRate)) << "the current show came late";
    }
    show.stop();
    program.stop();
    EXPECT_TRUE(show.error().empty()) << show.error();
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

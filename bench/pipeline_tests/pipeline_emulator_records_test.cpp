// The emulated Ether Dream's records carry what the play-out needs: when each
// command came, the buffer and rate it found, and whether it took effect.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "bench/pipeline_playout.hpp"
#include "bench/pipeline_probe.hpp"
#include "platform/clock.hpp"
#include "test_support/wait.hpp"

namespace ed = orvane::etherdream;

namespace {

// A blocking host on loopback that sends one command and reads its reply.
class Host {
public:
    explicit Host(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{5, 0};  // a unit that never answers fails the test, not the run
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && reply() != 0;
    }
    ~Host() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // The response byte, 0 when none came.
    std::uint8_t send(const std::vector<std::uint8_t>& bytes) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return 0;
        return reply();
    }
    static std::vector<std::uint8_t> data(std::uint16_t count, std::uint64_t firstTag) {
        std::vector<std::uint8_t> bytes{ed::kCmdData, static_cast<std::uint8_t>(count),
                                        static_cast<std::uint8_t>(count >> 8)};
        bytes.resize(3 + count * ed::kPointSize);
        for (std::uint16_t k = 0; k < count; ++k) {
            const auto t = orvane::bench::tagColour(firstTag + k);
            ed::EtherDreamPoint p;
            p.r = orvane::bench::widen12(t.hi);
            p.g = orvane::bench::widen12(t.lo);
            p.b = 65535;
            ed::writeEtherDreamPoint(p, bytes.data() + 3 + k * ed::kPointSize);
        }
        return bytes;
    }
    static std::vector<std::uint8_t> begin(std::uint32_t rate) {
        return {ed::kCmdBegin,
                0,
                0,
                static_cast<std::uint8_t>(rate),
                static_cast<std::uint8_t>(rate >> 8),
                static_cast<std::uint8_t>(rate >> 16),
                static_cast<std::uint8_t>(rate >> 24)};
    }

    // The response byte of the next reply, 0 when none came.
    std::uint8_t reply() {
        std::array<std::uint8_t, ed::kResponseSize> bytes{};
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::recv(fd_, bytes.data() + got, bytes.size() - got, 0);
            if (n <= 0) return 0;
            got += static_cast<std::size_t>(n);
        }
        return bytes[0];
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace

TEST(EtherDreamEmulatorRecords, TimeFillAndRateLetEveryPointBeTimedAtItsPlayOut) {
    orvane::platform::ManualClock clock;
    orvane::platform::ScopedClockOverride use(clock);
    orvane::test::EtherDreamEmulatorConfig config;
    config.address = "127.0.0.1";
    orvane::test::EtherDreamEmulator unit(config);
    Host host(unit.tcpPort());
    ASSERT_TRUE(host.connected());
    const std::int64_t t0 = clock.nowNs();
    constexpr std::int64_t kMs = 1'000'000;

    EXPECT_EQ(host.send({ed::kCmdPrepare}), ed::kRespAck);
    EXPECT_EQ(host.send(Host::data(10, 0)), ed::kRespAck);
    clock.advanceMs(5);
    EXPECT_EQ(host.send(Host::begin(1000)), ed::kRespAck);
    clock.advanceMs(3);  // 3 of the 10 played
    EXPECT_EQ(host.send(Host::data(1, 10)), ed::kRespAck);
    EXPECT_EQ(host.send(Host::data(2000, 11)), ed::kRespFull);  // refused: no room

    const auto records = unit.takeRecords();
    ASSERT_EQ(records.commands.size(), 5u);
    ASSERT_EQ(records.points.size(), 11u);
    const auto& last = records.commands[3];
    EXPECT_TRUE(last.accepted);
    EXPECT_EQ(last.timeNs, t0 + 8 * kMs);
    EXPECT_EQ(last.fullnessBefore, 7);
    EXPECT_EQ(last.rateBefore, 1000u);
    EXPECT_FALSE(records.commands[4].accepted);
    EXPECT_TRUE(unit.takeRecords().commands.empty());

    orvane::bench::EtherDreamPlayout playout;
    std::vector<orvane::bench::PlayedPoint> played;
    playout.feed(records, played);
    ASSERT_EQ(played.size(), 11u);
    for (std::size_t k = 0; k < played.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(played[k].tag, static_cast<std::int64_t>(k));
        // One point a millisecond from the begin on, without a gap.
        EXPECT_EQ(played[k].playNs, t0 + 5 * kMs + static_cast<std::int64_t>(k) * kMs);
    }
}

// A unit's thread that gets to a command late (the host was busy) meets it
// where playback stood when the command arrived, as a unit with its own
// processor would; without that it runs dry while the points wait unread.
TEST(EtherDreamEmulatorRecords, ACommandThatArrivedInTimeKeepsPlaybackGoingThoughReadLate) {
    for (const bool atArrival : {false, true}) {
        SCOPED_TRACE(atArrival ? "judged at arrival" : "judged when read");
        orvane::test::EtherDreamEmulatorConfig config;
        config.address = "127.0.0.1";
        config.judgeAtArrival = atArrival;
        orvane::test::EtherDreamEmulator unit(config);
        Host host(unit.tcpPort());
        ASSERT_TRUE(host.connected());
        constexpr std::uint32_t kRate = 3000;  // 300 points last 100 ms
        EXPECT_EQ(host.send({ed::kCmdPrepare}), ed::kRespAck);
        EXPECT_EQ(host.send(Host::data(300, 0)), ed::kRespAck);
        EXPECT_EQ(host.send(Host::begin(kRate)), ed::kRespAck);
        const std::int64_t begun = unit.commands().back().timeNs;
        const std::int64_t dry = begun + 100'000'000;

        unit.holdThread();
        const auto more = Host::data(1400, 300);
        ASSERT_EQ(::send(host.fd(), more.data(), more.size(), MSG_NOSIGNAL), static_cast<ssize_t>(more.size()));
        // The unit reads it only after the first 300 points are due to be played.
        ASSERT_TRUE(orvane::test::waitUntil([&] { return orvane::platform::nowNs() > dry + 5'000'000; }));
        unit.resumeThread();
        const std::uint8_t reply = host.reply();

        const auto commands = unit.commands();
        ASSERT_EQ(commands.size(), 4u);
        const auto& late = commands[3];
        EXPECT_GT(late.timeNs, dry);
        // Sent at once, it arrives before the buffer ran dry unless this
        // thread itself was held up for 100 ms; either way the unit must
        // judge by the arrival.
        const bool arrivedInTime = late.firstByteNs < dry;
        const bool keepsPlaying = atArrival && arrivedInTime;
        EXPECT_EQ(reply, keepsPlaying ? ed::kRespAck : ed::kRespInvalid);
        EXPECT_EQ(unit.stats().underruns, keepsPlaying ? 0u : 1u);
        if (keepsPlaying) {
            EXPECT_EQ(late.playbackBefore, static_cast<std::uint8_t>(ed::PlaybackState::Playing));
            EXPECT_GT(late.fullnessBefore, 0);
        }
    }
}

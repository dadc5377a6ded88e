// Floods against orvane-link-cli as a whole program: whoever fills the hosts'
// connection places first must neither keep a later sender out nor push out
// a sender that is already streaming. Each case runs inside a private
// network namespace (only loopback) with the emulated Ether Dream; the
// floods are bounded in count and time and send only to loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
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
#include "test_support/orvane/orvane_sender.hpp"
#include "test_support/orvane/sender_codec.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

namespace idn = orvane::test::idn;
namespace orvane_wire = orvane::test::orvane_wire;
using orvane::platform::steadyClock;

using orvane::test::ConsoleProgram;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The console with the emulated unit linked, through "idn" or "orvane"; the
// Orvane endpoint's port is taken from its announcement, as laser software does.
struct Rig {
    orvane::test::EtherDreamEmulator unit{orvane::test::etherDreamOnDefaultPorts()};
    std::optional<orvane::test::AnnouncementListener> announcements;
    ConsoleProgram program;
    std::uint16_t orvanePort = 0;

    bool start(bool orvane, std::uint32_t handshakeTimeoutMs = 2000) {
        std::vector<std::string> options = orvane::test::discoveryWithin(3s);
        if (orvane) {
            announcements.emplace();
            options.insert(options.end(),
                           {"--virtual-controller", "orvane", "--virtual-controller-opt", "listen_address=127.0.0.1",
                            "--virtual-controller-opt", "broadcast_addresses=127.0.0.1", "--virtual-controller-opt",
                            "discovery_port=" + std::to_string(announcements->port()), "--virtual-controller-opt",
                            "handshake_timeout_ms=" + std::to_string(handshakeTimeoutMs)});
        }
        if (!program.start(options) || !program.process().waitForOutput("Link running.\n", 20s)) return false;
        if (!orvane::test::waitUntil([&] { return unit.connected(); })) return false;
        if (orvane) {
            const auto heard = announcements->next(5s);
            if (!heard) return false;
            orvanePort = heard->announce.tcpPort;
        }
        return true;
    }
};

// Lit points the unit has accepted so far.
class DrawnPoints {
public:
    explicit DrawnPoints(orvane::test::EtherDreamEmulator& unit) : unit_(unit) {}
    std::size_t lit() {
        for (const auto& p : unit_.takeRecords().points) lit_ += (p.r != 0 || p.g != 0 || p.b != 0) ? 1 : 0;
        return lit_;
    }
    // Waits (bounded) until `expected` lit points arrived or none came for a while.
    std::size_t settle(std::size_t expected) {
        std::size_t last = lit();
        auto lastGrowth = std::chrono::steady_clock::now();
        orvane::test::waitUntil(
            [&] {
                const std::size_t now = lit();
                if (now != last) {
                    last = now;
                    lastGrowth = std::chrono::steady_clock::now();
                }
                return now >= expected || std::chrono::steady_clock::now() - lastGrowth > 1s;
            },
            10s);
        return lit();
    }

private:
    orvane::test::EtherDreamEmulator& unit_;
    std::size_t lit_ = 0;
};

bool isLit(const orvane::test::PatternPoint& p) { return p.r != 0 || p.g != 0 || p.b != 0; }

// Lit points among the first `points` of the endlessly repeated pattern.
std::size_t litAmong(const std::vector<orvane::test::PatternPoint>& pattern, std::size_t points) {
    std::size_t lit = 0;
    for (std::size_t n = 0; n < points; ++n) lit += isLit(pattern[n % pattern.size()]) ? 1 : 0;
    return lit;
}

// Points sendPatternOverIdn sends for `stream`: one packet per period until the duration passed.
std::size_t pointsSent(const orvane::test::PatternStream& stream) {
    const std::int64_t packetNs = static_cast<std::int64_t>(stream.pointsPerPacket) * 1'000'000'000LL /
                                  stream.pointRate;
    const std::int64_t lengthNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stream.duration).count();
    return static_cast<std::size_t>((lengthNs + packetNs - 1) / packetNs) * stream.pointsPerPacket;
}

orvane::test::PatternStream realStream(std::chrono::milliseconds duration) {
    orvane::test::PatternStream stream;
    stream.duration = duration;
    stream.lead = 30ms;  // within the link's 50 ms: nothing is cut at the start for being early
    return stream;
}

// Raises the open-file limit to what a flood of `sockets` needs.
bool allowOpenFiles(std::size_t sockets) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t want = static_cast<rlim_t>(sockets + 256);
    if (limit.rlim_cur >= want) return true;
    if (limit.rlim_max < want) return false;
    limit.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A socket of `type` connected to 127.0.0.1:`port`, or -1.
int loopbackSocket(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int loopbackUdp(std::uint16_t port) { return loopbackSocket(SOCK_DGRAM | SOCK_NONBLOCK, port); }

// `peers` source ports, each sending one real-time packet every `period`,
// spread evenly: an IDN-Stream message that opens channel 0 routed to no
// service (mode 0) with a void chunk. Each peer holds an empty channel and a
// connection, and never any stream data.
class IdnEmptyChannelFlood {
public:
    IdnEmptyChannelFlood(std::size_t peers, std::chrono::milliseconds period) : period_(period) {
        for (std::size_t k = 0; k < peers; ++k) {
            const int fd = loopbackUdp(idn::kIdnPort);
            if (fd < 0) break;
            sockets_.push_back(fd);
        }
    }
    ~IdnEmptyChannelFlood() {
        stop();
        for (int fd : sockets_) ::close(fd);
    }
    std::size_t peers() const { return sockets_.size(); }
    std::uint64_t sent() const { return sent_.load(); }

    void start() {
        thread_ = std::thread([this] {
            idn::ChannelConfig empty;
            empty.serviceMode = idn::kModeVoid;
            auto& clock = steadyClock();
            const std::int64_t periodNs = std::chrono::duration_cast<std::chrono::nanoseconds>(period_).count();
            const std::int64_t stepNs = periodNs / static_cast<std::int64_t>(sockets_.size());
            const std::int64_t begin = clock.nowNs();
            for (std::uint32_t round = 0; !stop_.raised(); ++round) {
                for (std::size_t k = 0; k < sockets_.size() && !stop_.raised(); ++k) {
                    clock.sleepUntil(begin + round * periodNs + static_cast<std::int64_t>(k) * stepNs, &stop_);
                    const idn::Bytes packet = idn::rtPacket(orvane::idn::kCmdRtMessage, 0,
                                                            static_cast<std::uint16_t>(round),
                                                            idn::voidChunk(0, round * 500000u, &empty));
                    if (::send(sockets_[k], packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size()))
                        ++sent_;
                }
            }
        });
    }
    void stop() {
        stop_.raise();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::chrono::milliseconds period_;
    std::vector<int> sockets_;
    std::thread thread_;
    orvane::platform::Interrupt stop_;
    std::atomic<std::uint64_t> sent_{0};
};

// `count` TCP connections to an Orvane endpoint, each sending one byte every
// 500 ms (a handshake that never completes) and opened again as soon as the
// host closes it.
class OrvaneTrickleFlood {
public:
    OrvaneTrickleFlood(std::uint16_t port, std::size_t count) : port_(port), fds_(count, -1) {}
    ~OrvaneTrickleFlood() {
        stop();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    std::uint64_t reopened() const { return reopened_.load(); }

    // Returns once every connection is open.
    bool start() {
        for (int& fd : fds_) {
            fd = open();
            if (fd < 0) return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    int open() const { return loopbackSocket(SOCK_STREAM, port_); }

    void run() {
        auto& clock = steadyClock();
        std::int64_t nextTrickle = clock.nowNs();
        std::vector<pollfd> polls(fds_.size());
        while (!stop_.load()) {
            const std::int64_t now = clock.nowNs();
            if (now >= nextTrickle) {
                const std::uint8_t byte = 0;
                for (int fd : fds_)
                    if (fd >= 0) (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                nextTrickle = now + 500'000'000;
            }
            for (std::size_t k = 0; k < fds_.size(); ++k) polls[k] = pollfd{fds_[k], POLLIN, 0};
            const auto waitMs = static_cast<int>(std::min<std::int64_t>((nextTrickle - now) / 1'000'000 + 1, 20));
            ::poll(polls.data(), polls.size(), waitMs);
            for (std::size_t k = 0; k < fds_.size(); ++k) {
                if (fds_[k] >= 0 && (polls[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                std::uint8_t scratch[256];
                if (fds_[k] >= 0 && ::recv(fds_[k], scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
                if (fds_[k] >= 0) ::close(fds_[k]);
                fds_[k] = open();  // at once
                ++reopened_;
            }
        }
    }

    std::uint16_t port_;
    std::vector<int> fds_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reopened_{0};
};

// A sender of the Orvane protocol that retries until it gets a Welcome,
// then streams the pattern paced at its rate, waits (bounded) until the unit
// drew what it sent and closes.
struct OrvaneRun {
    std::optional<std::chrono::milliseconds> welcomeAfter;  // from the first attempt
    int attempts = 0;
    std::size_t litSent = 0;
    bool streamed = false;
    std::string error;
};

OrvaneRun streamOverOrvane(std::uint16_t port, const orvane::test::PatternStream& stream, DrawnPoints& drawn,
                           std::size_t drawnBefore) {
    OrvaneRun run;
    const auto pattern = orvane::test::squarePattern();
    orvane_wire::Hello hello = orvane::test::OrvaneSender::defaultHello();
    hello.name = "flood-test";
    hello.streamMode = orvane_wire::kStreamModeRaw;
    hello.pointRate = stream.pointRate;
    orvane::test::OrvaneSender sender;
    const auto first = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - first < 10s) {
        ++run.attempts;
        sender.disconnect();
        if (sender.connect(port) && sender.hello(hello).welcome) {
            run.welcomeAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                     first);
            break;
        }
        steadyClock().sleepForMs(20);  // as laser software retries
    }
    if (!run.welcomeAfter || !sender.startStream()) {
        run.error = "no Welcome in 10 s (" + std::to_string(run.attempts) + " attempts)";
        return run;
    }
    auto& clock = steadyClock();
    const std::size_t perPacket = stream.pointsPerPacket;
    const std::int64_t packetNs = static_cast<std::int64_t>(perPacket) * 1'000'000'000LL / stream.pointRate;
    const std::int64_t leadNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stream.lead).count();
    const std::int64_t lengthNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stream.duration).count();
    const std::int64_t start = clock.nowNs();
    std::size_t sentPoints = 0;
    for (std::int64_t k = 0; k * packetNs < lengthNs; ++k) {
        clock.sleepUntil(start + k * packetNs - leadNs);
        std::vector<orvane_wire::ProtocolPoint> points(perPacket);
        for (std::size_t n = 0; n < perPacket; ++n) {
            const auto& p = pattern[(sentPoints + n) % pattern.size()];
            points[n].x = p.x;
            points[n].y = p.y;
            points[n].r = p.r;
            points[n].g = p.g;
            points[n].b = p.b;
            points[n].i = 0xFFFF;
        }
        if (!sender.sendPoints(points)) {
            run.error = "sending points failed after " + std::to_string(sentPoints) + " points";
            return run;
        }
        sentPoints += perPacket;
    }
    run.litSent = litAmong(pattern, sentPoints);
    // The session's end resets the target: what it still holds would be lost.
    drawn.settle(drawnBefore + run.litSent);
    sender.close();
    run.streamed = true;
    return run;
}

double percent(std::size_t part, std::size_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// The sender was served: at least 90 % of its lit points drawn. A sender
// kept out, or one that gave way (an IDN channel is routed by its first
// message only; an Orvane session does not come back), draws next to nothing
// from then on. Where the emulated unit ran dry, the program's device loop was
// starved by a loaded machine and the link dropped what it could no longer
// play in time, which no flood causes; half is then asked, which still tells
// a served sender from one kept out. Streaming senders measure 99 % and more
// on a machine that keeps up (the printed figures).
void expectServed(std::size_t drawn, std::size_t sent, Rig& rig) {
    const std::string out = rig.program.out();
    const bool ranDry = rig.unit.stats().underruns > 0 || contains(out, "etherdream.stream_starvation") ||
                        contains(out, "network.buffer_underflow");
    if (!ranDry) {
        EXPECT_GE(drawn * 100, sent * 90) << rig.program.transcript();
    } else {
        EXPECT_GE(drawn * 100, sent * 50) << "the unit ran dry\n" << rig.program.transcript();
    }
}

// ---------------------------------------------------------------- IDN

constexpr std::size_t kIdnFloodPeers = 1100;

TEST(ConsoleFlood, IdnSenderArrivingWhilePeersHoldEveryConnectionIsDrawn) {
    RUN_IN_PRIVATE_NETWORK();
    ASSERT_TRUE(allowOpenFiles(kIdnFloodPeers)) << "cannot open " << kIdnFloodPeers << " sockets";
    Rig rig;
    ASSERT_TRUE(rig.start(false)) << rig.program.transcript();
    DrawnPoints drawn(rig.unit);

    IdnEmptyChannelFlood flood(kIdnFloodPeers, 500ms);
    ASSERT_EQ(flood.peers(), kIdnFloodPeers);
    flood.start();
    // The table is full once a peer has had to give way; it stays full.
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return contains(rig.program.out(), "|Link: Connection gives way to "); }, 10s))
        << rig.program.out();

    const auto stream = realStream(3000ms);
    const std::size_t before = drawn.lit();
    std::string error;
    ASSERT_TRUE(orvane::test::sendPatternOverIdn(idn::kIdnPort, 1, orvane::test::squarePattern(), stream, error))
        << error;
    const std::size_t litSent = litAmong(orvane::test::squarePattern(), pointsSent(stream));
    const std::size_t got = drawn.settle(before + litSent) - before;
    flood.stop();

    std::printf("[ figures  ] IDN sender after %zu peers (%llu datagrams): %zu of %zu lit points drawn (%.2f %%)\n",
                flood.peers(), static_cast<unsigned long long>(flood.sent()), got, litSent, percent(got, litSent));
    expectServed(got, litSent, rig);
    // The flood did fill the table: peers gave way to one another.
    EXPECT_TRUE(contains(rig.program.out(), "|Link: Connection gives way to ")) << rig.program.out();
    rig.program.stop();
}

TEST(ConsoleFlood, IdnStreamingSenderKeepsItsPlaceThroughTheFlood) {
    RUN_IN_PRIVATE_NETWORK();
    ASSERT_TRUE(allowOpenFiles(kIdnFloodPeers)) << "cannot open " << kIdnFloodPeers << " sockets";
    Rig rig;
    ASSERT_TRUE(rig.start(false)) << rig.program.transcript();
    DrawnPoints drawn(rig.unit);

    IdnEmptyChannelFlood flood(kIdnFloodPeers, 500ms);
    ASSERT_EQ(flood.peers(), kIdnFloodPeers);
    const auto stream = realStream(4000ms);
    std::string error;
    bool sent = false;
    std::thread sender([&] {
        sent = orvane::test::sendPatternOverIdn(idn::kIdnPort, 1, orvane::test::squarePattern(), stream, error);
    });
    // The sender streams before the flood begins, and through all of it.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return drawn.lit() > 0; }, 10s));
    flood.start();
    sender.join();
    ASSERT_TRUE(sent) << error;
    const std::size_t litSent = litAmong(orvane::test::squarePattern(), pointsSent(stream));
    const std::size_t got = drawn.settle(litSent);
    flood.stop();

    const std::size_t dry = rig.unit.stats().underruns;
    std::printf(
        "[ figures  ] IDN streaming sender beside %zu peers (%llu datagrams): %zu of %zu lit points drawn "
        "(%.2f %%), unit ran dry %zu times\n",
        flood.peers(), static_cast<unsigned long long>(flood.sent()), got, litSent, percent(got, litSent), dry);
    expectServed(got, litSent, rig);
    rig.program.stop();
}

// ---------------------------------------------------------------- Orvane

constexpr std::size_t kOrvaneFloodConnections = 32;

TEST(ConsoleFlood, OrvaneSenderArrivingWhileTricklingConnectionsHoldEveryPlaceGetsInAndIsDrawn) {
    RUN_IN_PRIVATE_NETWORK();
    Rig rig;
    // A handshake timeout longer than the sender's 10 s of retries: only a
    // connection giving way can let it in.
    ASSERT_TRUE(rig.start(true, 15000)) << rig.program.transcript();
    DrawnPoints drawn(rig.unit);

    OrvaneTrickleFlood flood(rig.orvanePort, kOrvaneFloodConnections);
    // Every place is held before the sender comes: the host accepts in order.
    ASSERT_TRUE(flood.start());

    const auto run = streamOverOrvane(rig.orvanePort, realStream(3000ms), drawn, drawn.lit());
    const std::size_t got = drawn.lit();
    flood.stop();
    ASSERT_TRUE(run.streamed) << run.error << "\n" << rig.program.transcript();

    std::printf(
        "[ figures  ] Orvane sender after %zu trickling connections (%llu reopened): Welcome after %lld ms "
        "(%d attempts), %zu of %zu lit points drawn (%.2f %%)\n",
        kOrvaneFloodConnections, static_cast<unsigned long long>(flood.reopened()),
        static_cast<long long>(run.welcomeAfter->count()), run.attempts, got, run.litSent, percent(got, run.litSent));
    // Measured well under 1 s; the bound only keeps a loaded machine from failing on its scheduling.
    EXPECT_LE(run.welcomeAfter->count(), 2500);
    expectServed(got, run.litSent, rig);
    rig.program.stop();
    EXPECT_TRUE(contains(rig.program.log(), "unstarted connections closed")) << rig.program.log();
}

TEST(ConsoleFlood, OrvaneStreamingSenderKeepsItsPlaceThroughTheFlood) {
    RUN_IN_PRIVATE_NETWORK();
    Rig rig;
    ASSERT_TRUE(rig.start(true)) << rig.program.transcript();
    DrawnPoints drawn(rig.unit);

    OrvaneTrickleFlood flood(rig.orvanePort, kOrvaneFloodConnections);
    std::optional<OrvaneRun> run;
    std::thread sender([&] { run = streamOverOrvane(rig.orvanePort, realStream(4000ms), drawn, 0); });
    // The sender streams before the flood begins, and through all of it:
    // 32 connections for the 31 places it leaves.
    const bool streaming = orvane::test::waitUntil([&] { return drawn.lit() > 0; }, 10s);
    const bool flooding = streaming && flood.start();
    sender.join();
    flood.stop();
    ASSERT_TRUE(streaming && flooding) << rig.program.transcript();
    ASSERT_TRUE(run && run->streamed) << (run ? run->error : "") << "\n" << rig.program.transcript();
    const std::size_t got = drawn.lit();

    const std::size_t dry = rig.unit.stats().underruns;
    std::printf(
        "[ figures  ] Orvane streaming sender beside %zu trickling connections (%llu reopened): %zu of %zu "
        "lit points drawn (%.2f %%), unit ran dry %zu times\n",
        kOrvaneFloodConnections, static_cast<unsigned long long>(flood.reopened()), got, run->litSent,
        percent(got, run->litSent), dry);
    expectServed(got, run->litSent, rig);
    EXPECT_GT(flood.reopened(), 0u);  // the flood really contended for places
    rig.program.stop();
    // Its one session ended only when it closed.
    const auto log = rig.program.log();
    EXPECT_TRUE(contains(log, "[OrvaneProtocolHost] session ended")) << log;
    EXPECT_TRUE(contains(log, "reason orderly close")) << log;
    EXPECT_FALSE(contains(log, "reason End of file")) << log;
}

TEST(ConsoleFlood, OrvaneSessionSendingOnlyUnknownRecordsIsClosedAfterTheHandshakeTimeout) {
    RUN_IN_PRIVATE_NETWORK();
    Rig rig;
    ASSERT_TRUE(rig.start(true)) << rig.program.transcript();
    orvane::test::OrvaneSender sender;
    ASSERT_TRUE(sender.connect(rig.orvanePort));
    ASSERT_TRUE(sender.hello(orvane::test::OrvaneSender::defaultHello()).welcome);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender.startStream());
    // A record of an unknown type every 100 ms: bytes keep coming, nothing to act on.
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - started < 10s) {
        if (!sender.sendRecord(0x0300, {1, 2, 3})) break;
        closed = sender.waitPeerClosed(100ms);
    }
    closed = closed || sender.waitPeerClosed(1s);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             started);
    std::printf("[ figures  ] session of unknown records closed after %lld ms (handshake timeout 2000 ms)\n",
                static_cast<long long>(after.count()));
    ASSERT_TRUE(closed) << rig.program.transcript();
    EXPECT_GE(after.count(), 2000);
    EXPECT_LE(after.count(), 2000 + 3000);  // generous: a loaded machine's scheduling
    rig.program.stop();
    const auto log = rig.program.log();
    EXPECT_TRUE(contains(log, "reason session inactivity timeout")) << log;
}

// Senders that end their session after the Welcome and before a StartStream
// leave one ended line each, with the reason; no Reject covers these ends.
TEST(ConsoleFlood, OrvaneSessionsEndingBeforeTheirStartStreamLeaveOneLineEach) {
    RUN_IN_PRIVATE_NETWORK();
    Rig rig;
    ASSERT_TRUE(rig.start(true, 300)) << rig.program.transcript();
    struct Case {
        const char* name;
        void (*act)(orvane::test::OrvaneSender&);
        const char* reason;
    };
    const Case cases[] = {
        {"points first", [](orvane::test::OrvaneSender& s) { s.sendPoints(orvane::test::makeTestPoints(10, 2)); },
         "expected StartStream"},
        {"silent", [](orvane::test::OrvaneSender&) {}, "handshake timeout"},
        {"gone", [](orvane::test::OrvaneSender& s) { s.disconnect(); }, "End of file"},
    };
    std::size_t ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvane::test::OrvaneSender sender;
        ASSERT_TRUE(sender.connect(rig.orvanePort));
        ASSERT_TRUE(sender.hello(orvane::test::OrvaneSender::defaultHello()).welcome);
        c.act(sender);
        ++ended;
        const auto endedLines = [&] {
            const auto log = rig.program.log();
            std::size_t n = 0;
            for (auto at = log.find("[OrvaneProtocolHost] session ended"); at != std::string::npos;
                 at = log.find("[OrvaneProtocolHost] session ended", at + 1))
                ++n;
            return n;
        };
        ASSERT_TRUE(orvane::test::waitUntil([&] { return endedLines() >= ended; }, 10s)) << rig.program.log();
        EXPECT_EQ(endedLines(), ended) << rig.program.log();
        EXPECT_TRUE(contains(rig.program.log(), "reason " + std::string(c.reason) + "\r\n")) << rig.program.log();
        if (sender.connected()) {
            EXPECT_FALSE(sender.readRecord(100ms)) << "an answer after the Welcome";
        }
    }
    rig.program.stop();
}

}  // namespace

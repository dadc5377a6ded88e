// The host's socket waits on the real clock: threads sleep in long polls, yet
// stop and arriving data end them at once and deadlines still fire on time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "host_fixture.hpp"
#include "test_support/orvane/orvane_sender.hpp"
#include "virtual_controller/orvane/protocol_endpoint.hpp"

using namespace orvane_link::virtual_controller;
using namespace orvane_link::virtual_controller::orvane_protocol;
using namespace orvane::test;
using RealClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

TEST(OrvaneSocketWait, PollTimeoutIsTheTimeLeftRoundedUpAndCapped) {
    struct Case {
        const char* name;
        std::int64_t remainingNs;
        bool realClock;
        int expectedMs;
    };
    const Case cases[] = {
        {"deadline passed", -1, true, 0},
        {"deadline now", 0, true, 0},
        {"a nanosecond left still sleeps", 1, true, 1},
        {"exactly one millisecond", 1'000'000, true, 1},
        {"just over one millisecond", 1'000'001, true, 2},
        {"far off", 600'000'000'000LL, true, kSessionPollCapMs},
        {"test clock, far off", 600'000'000'000LL, false, kSimulatedClockPollMs},
        {"test clock, deadline passed", 0, false, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sessionPollTimeoutMs(c.remainingNs, c.realClock), c.expectedMs) << c.name;
}

TEST(OrvaneSocketWait, EndpointWakeEndsALongSocketWait) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();

    ProtocolEndpoint endpoint;  // never opened: only its wake-up is used
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        waitSocketReady(endpoint, server.native_handle(), SocketReadiness::Read, 60'000);
        done = true;
    });
    endpoint.wake.raise();
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
    if (!done) asio::write(client, asio::buffer("x", 1));  // frees a waiter that missed the wake-up
    waiter.join();
}

TEST(OrvaneHostStop, EndsEveryLongWaitAtOnce) {
    LogCapture logs;
    AnnouncementListener listener;
    RunningHost host({{"discovery", "on"},
                      {"discovery_port", std::to_string(listener.port())},
                      {"broadcast_interval_ms", "5000"},
                      {"handshake_timeout_ms", "600000"},
                      {"session_timeout_ms", "600000"}});
    ASSERT_TRUE(host.started);
    ASSERT_TRUE(listener.next().has_value());  // the announcement thread now sleeps out its interval

    OrvaneSender streaming;
    ASSERT_TRUE(streaming.connect(host.port));
    ASSERT_TRUE(streaming.handshake().has_value());
    ASSERT_TRUE(streaming.clockProbe(1).has_value());  // its session waits for the next record
    OrvaneSender silent;
    ASSERT_TRUE(silent.connect(host.port));  // its session waits for a Hello

    // Left alone, each thread would sleep on: the accept poll for seconds, the
    // announcement interval for five, the sessions for ten minutes.
    const auto t0 = RealClock::now();
    host.host->stop();
    const auto took = RealClock::now() - t0;
    EXPECT_LT(took, milliseconds(kAcceptPollTimeoutMs / 2))
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_TRUE(streaming.waitPeerClosed());
    EXPECT_TRUE(silent.waitPeerClosed());
    EXPECT_EQ(host.target->resets(), 2);
}

TEST(OrvaneSessionWait, IdleConnectionsEndAtTheirDeadlineNotBefore) {
    struct Case {
        const char* name;
        Options options;
        bool streaming;
        milliseconds timeout;
    };
    const Case cases[] = {
        {"silent before the Hello", {{"handshake_timeout_ms", "100"}}, false, milliseconds(100)},
        {"quiet while streaming", {{"session_timeout_ms", "250"}}, true, milliseconds(250)},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        RunningHost host(c.options);
        ASSERT_TRUE(host.started) << c.name;
        OrvaneSender sender;
        // The wait starts no earlier than t0: the connection or the probe's
        // arrival restarts it.
        auto t0 = RealClock::now();
        ASSERT_TRUE(sender.connect(host.port)) << c.name;
        if (c.streaming) {
            ASSERT_TRUE(sender.handshake().has_value()) << c.name;
            t0 = RealClock::now();
            ASSERT_TRUE(sender.clockProbe(1).has_value()) << c.name;
        }
        ASSERT_TRUE(sender.waitPeerClosed()) << c.name;
        EXPECT_GE(RealClock::now() - t0, c.timeout) << c.name;
        if (c.streaming) {
            ASSERT_TRUE(logs.waitForInfo("session ended")) << c.name;
            const auto line = logs.infoContaining("session ended").front();
            EXPECT_NE(line.find(" reason session inactivity timeout"), std::string::npos) << line;
        }
    }
}

TEST(OrvaneSessionWait, ArrivingRecordsWakeAWaitingSessionAtOnce) {
    RunningHost host(Options{{"session_timeout_ms", "600000"}});
    ASSERT_TRUE(host.started);
    OrvaneSender sender;
    ASSERT_TRUE(sender.connect(host.port));
    ASSERT_TRUE(sender.handshake().has_value());
    // Every probe finds the session asleep in a wait of up to a poll cap;
    // only the data ending that wait keeps the total far below that many caps.
    constexpr int kProbes = 20;
    const auto t0 = RealClock::now();
    for (int n = 0; n < kProbes; ++n) ASSERT_TRUE(sender.clockProbe(static_cast<std::uint64_t>(n)).has_value()) << n;
    const auto took = RealClock::now() - t0;
    EXPECT_LT(took, milliseconds(kProbes * kSessionPollCapMs / 2))
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

#ifdef __linux__
std::map<std::string, int> threadNames() {
    std::map<std::string, int> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) ++names[name];
    }
    return names;
}

TEST(OrvaneHostThreads, AreNamedForProfiling) {
    AnnouncementListener listener;
    RunningHost host(Options{{"discovery", "on"}, {"discovery_port", std::to_string(listener.port())}});
    ASSERT_TRUE(host.started);
    OrvaneSender sender;
    ASSERT_TRUE(sender.connect(host.port));
    ASSERT_TRUE(sender.handshake().has_value());
    EXPECT_TRUE(waitUntil([] {
        auto names = threadNames();
        return names["ovp-accept"] == 1 && names["ovp-session"] == 1 && names["ovp-announce"] == 1;
    })) << "accept "
        << threadNames()["ovp-accept"] << ", session " << threadNames()["ovp-session"] << ", announce "
        << threadNames()["ovp-announce"];
}
#endif

}  // namespace

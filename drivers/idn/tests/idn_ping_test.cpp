// The IDN-Hello ping of the health worker and the rule that turns failed
// pings into controller events.

#include "drivers/idn/idn_ping.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "platform/clock.hpp"
#include "test_support/wait.hpp"

namespace orvane::idn {
namespace {

// Checks the rule that turns failed pings into events, as a table, and the ping itself over real
// UDP sockets on loopback. In the socket tests the ping runs on its own thread while the test
// plays the controller: it receives the request, learns the sender's port from it and replies
// there, or stays silent. Two tests also replace the clock with a manual one, so the ping's wait
// ends only when the test moves time. They must see the ping asleep before they advance the clock.
constexpr std::int64_t kSecond = 1'000'000'000LL;

TEST(IdnPingRule, EventsFromTheThirdFailure) {
    // Far enough from zero that now minus 90 s is still a positive time, which keeps those rows
    // apart from the row where lastSeen is 0.
    const std::int64_t now = 500 * kSecond;
    struct Case {
        PingOutcome outcome;
        int failures;
        // Chooses the branch: true names the event after the outcome, false looks at the age of
        // lastSeen alone, so a ReceiveFailed row can still expect idn.discovery_stale.
        bool everAnswered;
        // Nanoseconds on the same scale as now. Zero stands for no sighting, not for one 500 s
        // ago, which would count as stale.
        std::int64_t lastSeen;
        const char* event;  // nullptr = none
    };
    const Case cases[] = {
        {PingOutcome::Timeout, 1, true, now, nullptr},
        {PingOutcome::Timeout, 2, true, now, nullptr},
        {PingOutcome::Timeout, 3, true, now, "idn.ping_timeout"},
        {PingOutcome::Timeout, 9, true, now, "idn.ping_timeout"},
        {PingOutcome::ReceiveFailed, 3, true, now, "idn.ping_protocol_error"},
        {PingOutcome::SendFailed, 3, true, now, "idn.ping_failed"},
        {PingOutcome::WaitFailed, 3, true, now, "idn.ping_failed"},
        {PingOutcome::NoSocket, 4, true, now, "idn.ping_failed"},
        // Never answered: only staleness counts, from 75 s after discovery last saw it.
        {PingOutcome::Timeout, 3, false, now, nullptr},
        {PingOutcome::Timeout, 3, false, now - 75 * kSecond + 1, nullptr},
        {PingOutcome::Timeout, 3, false, now - 75 * kSecond, "idn.discovery_stale"},
        {PingOutcome::ReceiveFailed, 5, false, now - 90 * kSecond, "idn.discovery_stale"},
        {PingOutcome::Timeout, 2, false, now - 90 * kSecond, nullptr},
        {PingOutcome::Timeout, 3, false, 0, nullptr},  // never seen by discovery
        {PingOutcome::Answered, 3, true, now, nullptr},
    };
    for (const auto& c : cases) {
        const auto event = pingFailureEvent(c.outcome, c.failures, c.everAnswered, c.lastSeen, now);
        // Names the row in a failure message, for example the outcome name followed by " x3".
        SCOPED_TRACE(std::string(pingOutcomeName(c.outcome)) + " x" + std::to_string(c.failures));
        if (c.event == nullptr) {
            EXPECT_FALSE(event);
        } else {
            // Checked before the dereference below; a missing event ends the whole table at this
            // row.
            ASSERT_TRUE(event);
            EXPECT_EQ(*event, c.event);
        }
    }
}

// A bare UDP socket on a loopback address for playing the controller side.
class Responder {
public:
    // Port 0 lets the system choose a free port, so tests do not collide on a fixed one.
    explicit Responder(const char* address, std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        // getsockname has replaced the requested port in sa with the bound one, which is the port
        // the ping must be sent to.
        port_ = ntohs(sa.sin_port);
    }
    ~Responder() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

    // Waits (bounded, real time) for one datagram.
    bool receive(std::vector<std::uint8_t>& data, sockaddr_in& from, int timeoutMs = 3000) {
        pollfd p{fd_, POLLIN, 0};
        // Zero means the time ran out and a negative value an error; both count as nothing
        // received.
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        data.resize(2048);
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return false;
        // Cuts the 2048-byte buffer to the datagram's real length, so tests can compare whole
        // vectors.
        data.resize(static_cast<std::size_t>(n));
        return true;
    }
    void send(const std::vector<std::uint8_t>& data, const sockaddr_in& to) {
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

TEST(IdnPing, WithoutAUsableTargetNothingIsSent) {
    EXPECT_EQ(pingIdnTarget({"", 7255}, 1).outcome, PingOutcome::NoTarget);
    EXPECT_EQ(pingIdnTarget({"127.0.0.1", 0}, 1).outcome, PingOutcome::NoTarget);
    // A host name is not looked up: the target has to be a numeric IPv4 address, and the 300 below
    // is refused as an octet.
    EXPECT_EQ(pingIdnTarget({"localhost", 7255}, 1).outcome, PingOutcome::NoTarget);
    EXPECT_EQ(pingIdnTarget({"127.0.0.300", 7255}, 1).outcome, PingOutcome::NoTarget);
}

TEST(IdnPing, SkipsForeignRepliesUntilTheMatchingOne) {
    Responder controller("127.0.0.1");
    // A second loopback address lets a reply carry the right command and sequence and still come
    // from the wrong host.
    Responder stranger("127.0.0.2");
    ASSERT_TRUE(controller.ok());
    if (!stranger.ok()) GTEST_SKIP() << "127.0.0.2 is not usable here";

    platform::ManualClock clock;
    // Both clock objects are declared before the future, whose destructor waits for the ping
    // thread, so the thread cannot outlive them.
    platform::ScopedClockOverride useClock(clock);
    auto ping = std::async(std::launch::async, [&] { return pingIdnTarget({"127.0.0.1", controller.port()}, 0x0102); });
    std::vector<std::uint8_t> request;
    sockaddr_in from{};
    ASSERT_TRUE(controller.receive(request, from));
    // Command 0x08, a zero byte, then the sequence 0x0102 with its high byte first.
    EXPECT_EQ(request, (std::vector<std::uint8_t>{0x08, 0x00, 0x01, 0x02}));
    // The ping took its send time and waits on the test clock. The replies are
    // queued while it sleeps, then 3 ms pass: it wakes once and reads them all
    // (replies sent after it woke would leave it asleep on a clock no one moves).
    ASSERT_TRUE(test::waitUntil([&] { return clock.sleepers() > 0; }));
    stranger.send({0x09, 0x00, 0x01, 0x02}, from);          // another host
    controller.send({0x09, 0x00, 0x01, 0x03}, from);        // another sequence
    controller.send({0x0D, 0x00, 0x01, 0x02}, from);        // another command
    controller.send({0x09, 0x00, 0x01, 0x02, 0xAA}, from);  // the answer
    clock.advanceMs(3);
    if (ping.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Well past the 250 ms limit, so the thread ends and the future's destructor does not
        // block.
        clock.advanceMs(1000);  // let it time out rather than hang
        FAIL() << "the ping did not read the queued replies when it woke";
    }
    const auto result = ping.get();
    EXPECT_EQ(result.outcome, PingOutcome::Answered);
    // Exactly the 3 ms the test clock was moved, however long the exchange took in real time.
    EXPECT_EQ(result.roundTripUs, 3000);
}

TEST(IdnPing, AShortDatagramIsAReceiveFailure) {
    Responder controller("127.0.0.1");
    // No clock override here: the reply is sent at once and the ping runs on the normal clock.
    auto ping = std::async(std::launch::async, [&] { return pingIdnTarget({"127.0.0.1", controller.port()}, 7); });
    std::vector<std::uint8_t> request;
    sockaddr_in from{};
    ASSERT_TRUE(controller.receive(request, from));
    // Three bytes are less than the four-byte header. Unlike the complete but foreign replies
    // above, which are skipped, this one ends the ping with a failure.
    controller.send({0x09, 0x00, 0x00}, from);
    EXPECT_EQ(ping.get().outcome, PingOutcome::ReceiveFailed);
}

TEST(IdnPing, TimesOutOnTheTestClockAfter250Ms) {
    Responder silent("127.0.0.1");
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    auto ping = std::async(std::launch::async, [&] { return pingIdnTarget({"127.0.0.1", silent.port()}, 9); });
    std::vector<std::uint8_t> request;
    sockaddr_in from{};
    // The request has to arrive first, which shows that the ping got past sending and has begun
    // its wait.
    ASSERT_TRUE(silent.receive(request, from));
    ASSERT_TRUE(test::waitUntil([&] { return clock.sleepers() > 0; }));
    clock.advanceMs(249);
    // Waits until the ping is asleep at 249 ms, so the check below sees it still waiting and not
    // merely slow to finish.
    ASSERT_TRUE(test::waitUntil([&] { return clock.sleepers() > 0; }));
    EXPECT_EQ(ping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The last millisecond brings the total to 250, the point at which the ping gives up.
    clock.advanceMs(1);
    EXPECT_EQ(ping.get().outcome, PingOutcome::Timeout);
}

}  // namespace
}  // namespace orvane::idn

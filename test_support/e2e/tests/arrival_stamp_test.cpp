// The emulated units date each command by the kernel's receive stamp. A
// stamp misdated early makes a unit judge a host's data against a buffer it
// had not yet played down, and refuse it as overflowing.

#include "test_support/arrival_stamp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace {

using orvane::test::ClockPair;

constexpr std::int64_t kRealOffset = 100'000'000'000;  // real minus steady

// Clock reads scripted as a thread saw them: `steady` in order, and the real
// clock at the steady time of each real read.
struct ScriptedReads {
    std::vector<std::int64_t> steady;
    std::vector<std::int64_t> realAtSteady;
    std::size_t nextSteady = 0;
    std::size_t nextReal = 0;

    ClockPair read() {
        return orvane::test::readClockPair([this] { return steady.at(nextSteady++); },
                                           [this] { return realAtSteady.at(nextReal++) + kRealOffset; });
    }
};

// Eight tries, each held up for 1 ms just after its real read, but for the
// fourth, read in 100 us with the real read in its middle.
ScriptedReads heldUpOnEveryTry() {
    ScriptedReads reads;
    std::int64_t t = 1'000'000;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::int64_t span = attempt == 3 ? 100'000 : 1'000'000;
        reads.steady.push_back(t);
        reads.realAtSteady.push_back(attempt == 3 ? t + span / 2 : t);
        reads.steady.push_back(t + span);
        t += span + 100'000;
    }
    return reads;
}

TEST(ArrivalStamp, AThreadHeldUpBetweenItsClockReadsDoesNotMisdateAStamp) {
    struct Case {
        const char* name;
        ScriptedReads reads;
        std::int64_t stampedAt;  // steady time the kernel stamped
    };
    const std::vector<Case> cases = {
        {"held up after the first steady read",
         {{1'000'000, 6'000'100, 6'000'200, 6'000'300}, {6'000'000, 6'000'250}},
         5'000'000},
        {"held up after the real read",
         {{6'000'000, 11'000'000, 11'000'100, 11'000'200}, {6'000'050, 11'000'150}},
         5'000'000},
        {"held up on every try: the tightest wins", heldUpOnEveryTry(), 500'000},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const ClockPair now = c.reads.read();
        const std::int64_t stampNs = c.stampedAt + kRealOffset;
        const timespec stamp{static_cast<time_t>(stampNs / 1'000'000'000), static_cast<long>(stampNs % 1'000'000'000)};
        EXPECT_EQ(orvane::test::steadyTimeOfStamp(stamp, now), c.stampedAt);
    }
}

TEST(ArrivalStamp, ADatagramIsDatedByItsSendingNotByItsLaterRead) {
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    ASSERT_TRUE(orvane::test::awaitKernelArrivalStamps());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const std::int64_t sending = orvane::platform::nowNs();
    const char byte = 'd';
    ASSERT_EQ(::sendto(tx, &byte, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
    // Loopback stamps the datagram within the send; it is read 20 ms later,
    // so a date taken at the read falls outside the bounds below.
    const std::int64_t sent = orvane::platform::nowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    orvane::test::StampedByte got;
    ASSERT_TRUE(got.readFrom(rx));
    const std::int64_t arrived = orvane::test::kernelArrivalNs(got.msg);
    // The real clock may be slewed a little against the steady one.
    EXPECT_GE(arrived, sending - 1'000'000);
    EXPECT_LE(arrived, sent + 1'000'000);
    ::close(rx);
    ::close(tx);
}

}  // namespace

// The emulated unit the driver tests rely on: its buffer drains at the set
// rate on the clock seam and every data packet is acknowledged with the free
// space left.

#include <gtest/gtest.h>

#include "drivers/lasercubenet/lasercube_net_protocol.hpp"
#include "platform/clock.hpp"
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"
#include "test_support/lasercubenet/udp_peer.hpp"
#include "test_support/wait.hpp"

namespace lc = orvane::lasercubenet;
using orvane::test::LaserCubeNetEmulator;
using orvane::test::UdpPeer;

namespace {

std::vector<std::uint8_t> pointPacket(std::uint8_t message, std::size_t count) {
    std::vector<orvane::core::LaserPoint> points(count);
    std::vector<std::uint8_t> bytes;
    lc::encodePointPacket(bytes, message, 0, points);
    return bytes;
}

std::uint16_t freeSpaceOf(const UdpPeer::Datagram& ack) {
    return static_cast<std::uint16_t>(ack.bytes[2] | (ack.bytes[3] << 8));
}

}  // namespace

TEST(LaserCubeEmulator, AnswersDiscoveryTakesTheRateAndDrainsAtIt) {
    orvane::platform::ManualClock clock;
    orvane::platform::ScopedClockOverride use(clock);
    LaserCubeNetEmulator unit;
    ASSERT_TRUE(unit.start());
    UdpPeer host;

    host.sendTo({lc::kDiscoveryRequest}, unit.commandPort());
    auto reply = host.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes.size(), 64u);
    EXPECT_EQ(reply->fromPort, unit.commandPort());
    auto info = lc::parseLaserCubeInfo(reply->bytes.data(), reply->bytes.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serial, "001A2B3C4D5E");
    EXPECT_EQ(info->bufferCapacity, 1000);

    const auto rate = lc::encodeSetPointRate(30000);
    host.sendTo({rate.begin(), rate.end()}, unit.commandPort());
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.currentRate() == 30000; }));

    host.sendTo(pointPacket(7, 140), unit.dataPort());
    auto ack = host.receive();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->bytes.size(), 4u);
    EXPECT_EQ(ack->bytes[0], lc::kAckCode);
    EXPECT_EQ(ack->bytes[1], 7);
    EXPECT_EQ(freeSpaceOf(*ack), 860);
    EXPECT_EQ(ack->fromPort, unit.dataPort());

    clock.advanceMs(2);  // 60 points played
    host.sendTo(pointPacket(8, 10), unit.dataPort());
    ack = host.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(freeSpaceOf(*ack), 1000 - 90);

    EXPECT_EQ(unit.underruns(), 0u);
    clock.advanceMs(1000);  // empty
    EXPECT_EQ(unit.currentFill(), 0);
    EXPECT_EQ(unit.underruns(), 1u);
    const auto packets = unit.takeDataPackets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1].fillBefore, 80);
    EXPECT_EQ(packets[1].fillAfter, 90);
    EXPECT_EQ(packets[1].rate, 30000u);
    EXPECT_EQ(packets[1].timeNs - packets[0].timeNs, 2'000'000);
    EXPECT_TRUE(unit.dataPackets().empty());
    // Staying empty is one underrun, not one per look.
    clock.advanceMs(10);
    EXPECT_EQ(unit.currentFill(), 0);
    EXPECT_EQ(unit.underruns(), 1u);
}

TEST(LaserCubeEmulator, OverflowIsCountedAndMalformedDatagramsAreNotAcknowledged) {
    orvane::platform::ManualClock clock;
    orvane::platform::ScopedClockOverride use(clock);
    LaserCubeNetEmulator unit;
    ASSERT_TRUE(unit.start());
    UdpPeer host;

    for (std::uint8_t n = 0; n < 8; ++n) {  // 1120 points into 1000, rate 0: nothing drains
        host.sendTo(pointPacket(n, 140), unit.dataPort());
        ASSERT_TRUE(host.receive());
    }
    const auto packets = unit.dataPackets();
    EXPECT_EQ(packets.back().fillAfter, 1000);
    EXPECT_EQ(packets.back().overflow, 120);
    EXPECT_EQ(packets.back().ackFreeSpace, 0);

    host.sendTo({0xA9, 0x00, 0x01, 0x02, 0x03}, unit.dataPort());  // not a whole point
    host.sendTo({0x55}, unit.commandPort());
    EXPECT_TRUE(orvane::test::waitUntil([&] { return unit.malformedDatagrams() == 2; }));
    EXPECT_EQ(unit.ackCount(), 8u);
}

TEST(LaserCubeEmulator, KernelArrivalTimesLieBetweenTheSendAndTheAcknowledgement) {
    LaserCubeNetEmulator::Options options;
    options.kernelArrivalTimes = true;
    LaserCubeNetEmulator unit(options);
    ASSERT_TRUE(unit.start());
    UdpPeer host;

    for (std::uint8_t message = 0; message < 3; ++message) {
        const std::int64_t before = orvane::platform::nowNs();
        host.sendTo(pointPacket(message, 140), unit.dataPort());
        const auto ack = host.receive();
        const std::int64_t after = orvane::platform::nowNs();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->bytes[1], message);
        const auto packets = unit.dataPackets();
        ASSERT_EQ(packets.size(), message + 1u);
        EXPECT_EQ(packets.back().points.size(), 140u);
        // Two clocks make one stamp: a millisecond's leeway before the send.
        EXPECT_GE(packets.back().timeNs, before - 1'000'000);
        EXPECT_LE(packets.back().timeNs, after);
    }

    // A packet that arrives while the unit's thread is held is timed when it
    // arrived, not when the thread got to it a second later: bounded by the
    // clock reads around the send, as a busy machine may hold this thread up
    // between a read and the send.
    unit.stallThreadFor(std::chrono::milliseconds(1000));
    const std::int64_t sending = orvane::platform::nowNs();
    host.sendTo(pointPacket(3, 140), unit.dataPort());
    const std::int64_t sent = orvane::platform::nowNs();
    ASSERT_TRUE(host.receive(std::chrono::milliseconds(5000)));
    const auto packets = unit.dataPackets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_GE(packets.back().timeNs, sending - 1'000'000);
    EXPECT_LE(packets.back().timeNs, sent);
}

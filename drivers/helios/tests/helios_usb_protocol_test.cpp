// The Helios frame packet: repetition, decimation, the 45-modulo-64 rule,
// the point bytes and the trailer, as the device expects them.

#include "drivers/helios/helios_usb_protocol.hpp"

#include <gtest/gtest.h>

namespace orvane::helios {
namespace {

// The index sits in the upper 12 bits of x because the packet keeps only those. From k = 4096 on
// the cast drops the high bits, so the index reads back modulo 4096.
std::vector<HeliosFramePoint> numbered(std::uint32_t count) {
    std::vector<HeliosFramePoint> points(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        points[k].x = static_cast<std::uint16_t>(k << 4);  // x12 = k: the source index survives
        points[k].r = 0xFFFF;
    }
    return points;
}

struct Trailer {
    std::uint32_t pps, count;
    std::uint8_t flags;
};

// Reads the last five bytes: rate and count as little-endian 16-bit values, then the flags. The
// packet must hold at least five bytes, or n - 5 wraps around.
Trailer trailerOf(const std::vector<std::uint8_t>& packet) {
    const std::size_t n = packet.size();
    return {static_cast<std::uint32_t>(packet[n - 5] | (packet[n - 4] << 8)),
            static_cast<std::uint32_t>(packet[n - 3] | (packet[n - 2] << 8)), packet[n - 1]};
}

// Undoes numbered(): seven bytes per point, with the upper eight bits of x12 in the first byte and
// its low four in the high nibble of the second.
std::uint32_t sourceIndex(const std::vector<std::uint8_t>& packet, std::size_t point) {
    const std::uint8_t* p = &packet[point * 7];
    return (static_cast<std::uint32_t>(p[0]) << 4) | (p[1] >> 4);
}

TEST(HeliosFramePacket, RatesAndCountsAsTheDeviceTakesThem) {
    struct Case {
        std::uint32_t pps, count;
        int result;
        std::uint32_t sentPps, sentPoints, step;
    };
    // A step of 0 marks a refused or a repeated frame, otherwise it is the distance between the
    // source points sent. The 109-point row is also 45 modulo 64, so one point goes and the rate
    // follows: 108 * 30000 / 109 = 29724.8, sent as 29725.
    const Case cases[] = {
        {30000, 300, 1, 30000, 300, 1},                                // 2105 bytes
        {0, 100, kHeliosPpsTooLow, 0, 0, 0},  {3, 100, 1, 9, 300, 0},  // every point three times
        {3, 2000, kHeliosPpsTooLow, 0, 0, 0}, {30000, 4096, 1, 15000, 2048, 2}, {30000, 8190, 1, 10000, 2730, 3},
        {100000, 1000, 1, 50000, 500, 2},     {30000, 45, 1, 29333, 44, 1},  // floor(44 * 30000 / 45 + 0.5)
        {30000, 109, 1, 29725, 108, 1},       {30000, 4095, 1, 30000, 4095, 1}, {30000, 44, 1, 30000, 44, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pps << " pps, " << c.count << " points");
        const auto points = numbered(c.count);
        std::vector<std::uint8_t> packet;
        std::vector<HeliosFramePoint> scratch;
        ASSERT_EQ(encodeHeliosFrame(c.pps, 2, points.data(), c.count, packet, scratch), c.result);
        // A refused frame has no trailer to read, so the row ends here.
        if (c.result != 1) {
            EXPECT_TRUE(packet.empty());
            continue;
        }
        ASSERT_EQ(packet.size(), 7u * c.sentPoints + 5);
        const Trailer t = trailerOf(packet);
        EXPECT_EQ(t.pps, c.sentPps);
        EXPECT_EQ(t.count, c.sentPoints);
        EXPECT_EQ(t.flags, 2);
        if (c.step == 0) {  // repeated: 0 0 0 1 1 1 ...
            EXPECT_EQ(sourceIndex(packet, 2), 0u);
            EXPECT_EQ(sourceIndex(packet, 3), 1u);
        } else {
            EXPECT_EQ(sourceIndex(packet, 1), c.step);
            // The mask matches the 12-bit index. For 8190 points the last one sent is 2729 * 3 =
            // 8187, which reads back as 4091.
            EXPECT_EQ(sourceIndex(packet, c.sentPoints - 1), ((c.sentPoints - 1) * c.step) & 0xFFF);
        }
    }
    std::vector<std::uint8_t> packet(5);
    std::vector<HeliosFramePoint> scratch;
    EXPECT_EQ(encodeHeliosFrame(30000, 2, nullptr, 10, packet, scratch), kHeliosNullPoints);
    // A valid pointer with a count of zero gets the same code as a null pointer.
    const auto one = numbered(1);
    EXPECT_EQ(encodeHeliosFrame(30000, 2, one.data(), 0, packet, scratch), kHeliosNullPoints);
}

TEST(HeliosFramePacket, PointBytes) {
    HeliosFramePoint p{0xABCD, 0x1234, 0x8001, 0x7F00, 0x00FF, 0xFFFF, 0x5555, 0x6666, 0, 0};
    std::vector<std::uint8_t> packet;
    std::vector<HeliosFramePoint> scratch;
    ASSERT_EQ(encodeHeliosFrame(1000, 2, &p, 1, packet, scratch), 1);
    // x12 = 0xABC, y12 = 0x123; colours are the high bytes; user channels are not sent.
    const std::vector<std::uint8_t> expected{0xAB, 0xC1, 0x23, 0x80, 0x7F, 0x00, 0xFF, 0xE8, 0x03, 0x01, 0x00, 0x02};
    EXPECT_EQ(packet, expected);
    // 28670 is the largest packet, 4095 * 7 + 5 bytes. The division truncates: 28670 / 32 = 895,
    // plus 8 is 903.
    EXPECT_EQ(frameTimeoutMs(28670), 903u);
    EXPECT_EQ(frameTimeoutMs(2105), 73u);
}

// One command byte, up to 30 characters and a closing zero fill the 32 bytes. "Laser" takes bytes
// 1 to 5, so byte 6 is already zero.
TEST(HeliosFramePacket, NamePacketIsThirtyTwoBytes) {
    const auto packet = encodeNamePacket("a name that is longer than thirty bytes");
    ASSERT_EQ(packet.size(), 32u);
    EXPECT_EQ(packet[0], 0x06);
    EXPECT_EQ(std::string(packet.begin() + 1, packet.begin() + 31), "a name that is longer than thi");
    EXPECT_EQ(packet[31], 0);
    EXPECT_EQ(encodeNamePacket("Laser")[6], 0);
}

}  // namespace
}  // namespace orvane::helios

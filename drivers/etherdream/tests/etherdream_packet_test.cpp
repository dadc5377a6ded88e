// The command packet writer: golden bytes for every command it builds.

#include <gtest/gtest.h>

#include <vector>

#include "drivers/etherdream/etherdream_packet.hpp"
#include "drivers/etherdream/etherdream_protocol.hpp"

namespace orvane::etherdream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies exactly size() bytes, so the comparison covers the length too and the result stays valid
// when the packet is reused.
Bytes bytesOf(const EtherDreamPacket& p) { return Bytes(p.data(), p.data() + p.size()); }

TEST(EtherDreamPacket, SingleLetterCommands) {
    EtherDreamPacket packet;
    // Command 0 with size 0 is the empty state, and clear() has to lead back to it.
    EXPECT_EQ(packet.command(), 0);
    EXPECT_EQ(packet.size(), 0u);
    // One packet serves all commands, so a byte left over from the previous round would show as a
    // longer vector.
    for (std::uint8_t c : {kCmdPing, kCmdClear, kCmdPrepare, kCmdStop, kCmdVersion}) {
        packet.setCommand(c);
        EXPECT_EQ(bytesOf(packet), Bytes{c});
        EXPECT_EQ(packet.command(), c);
    }
    packet.clear();
    EXPECT_EQ(packet.command(), 0);
    EXPECT_EQ(packet.size(), 0u);
}

TEST(EtherDreamPacket, BeginAtThirtyThousand) {
    EtherDreamPacket packet;
    packet.setCommand(kCmdPing);
    // The ping before it checks that a longer command replaces a shorter one. After the letter
    // come two zero bytes and the rate as 32 bits, low byte first: 30000 is 0x7530, hence 30 75 00
    // 00.
    packet.setBegin(30000);
    EXPECT_EQ(bytesOf(packet), (Bytes{0x62, 0x00, 0x00, 0x30, 0x75, 0x00, 0x00}));
    EXPECT_EQ(packet.command(), 'b');
    // 100000 is 0x186A0 and needs a third byte, so a rate cut to 16 bits would be caught here.
    packet.setBegin(100000);
    EXPECT_EQ(bytesOf(packet), (Bytes{0x62, 0x00, 0x00, 0xA0, 0x86, 0x01, 0x00}));
}

TEST(EtherDreamPacket, ThreePointDataIsFiftySevenBytes) {
    EtherDreamPacket packet;
    // The header announces the number of points before they are appended. The size follows from
    // it: 3 header bytes plus 3 points of 18 bytes are 57.
    packet.setDataHeader(3);
    packet.appendPoint({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    packet.appendPoint({-1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f});
    packet.appendPoint({0.5f, -0.5f, 0.0f, 0.5f, 1.0f, 0.0f, 1.0f, 0.5f});

    const Bytes golden = {
        0x64, 0x03, 0x00,
        // blank at the centre
        // clang-format off
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        // top-left, red, full intensity
        0x00, 0x00, 0x01, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
        // (0.5, -0.5), half green, blue, u1 full, u2 half
        0x00, 0x00, 0x00, 0x40, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x80,
        // clang-format on
    };
    ASSERT_EQ(golden.size(), 57u);
    EXPECT_EQ(bytesOf(packet), golden);
    EXPECT_EQ(packet.command(), 'd');
    // The points start at offsets 3, 21 and 39, and each begins with a 16-bit control word that
    // must be zero.
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t at = 3 + k * kPointSize;
        EXPECT_EQ(golden[at] | (golden[at + 1] << 8), 0) << "control word of point " << k;
    }
}

TEST(EtherDreamPacket, LargestDataCommandAndReuse) {
    EtherDreamPacket packet;
    packet.setDataHeader(static_cast<std::uint16_t>(kMaxPointsPerData));
    for (std::size_t k = 0; k < kMaxPointsPerData; ++k) packet.appendPoint(core::kPaddingPoint);
    // 3 + 3640 * 18 = 65523. One more point would make 65541 bytes, more than 16 bits can count.
    EXPECT_EQ(packet.size(), 65523u);
    EXPECT_EQ(packet.data()[1] | (packet.data()[2] << 8), 3640);
    // Every command replaces the previous content.
    packet.setCommand(kCmdStop);
    EXPECT_EQ(bytesOf(packet), Bytes{'s'});
}

}  // namespace
}  // namespace orvane::etherdream

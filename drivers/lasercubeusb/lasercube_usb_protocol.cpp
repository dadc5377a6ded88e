/*
 * Builds the command bytes and point data sent to a LaserCube and reads status and value out of
 * its replies. Multi-byte numbers are assembled byte by byte, so the result does not depend on the
 * host's byte order.
 */
#include "drivers/lasercubeusb/lasercube_usb_protocol.hpp"

namespace orvane::lasercubeusb {

std::vector<std::vector<std::uint8_t>> configurationCommands() {
    // 6 + 56 + 2 bytes make exactly one 64-byte control packet.
    std::vector<std::uint8_t> wide{0xC0, 0x08, 0x00, 0x00, 0x07, 0x00};
    wide.insert(wide.end(), 56, 0xFF);
    wide.insert(wide.end(), {0x00, 0x00});
    return {{0xC0, 0x01, 0x01}, {0xC0, 0x01, 0x00}, {0xC0, 0x09, 0x01}, {0xC0, 0x09, 0x00}, wide};
}

std::array<std::uint8_t, 5> setRateCommand(std::uint32_t rate) {
    return {kCommandSetRate, static_cast<std::uint8_t>(rate), static_cast<std::uint8_t>(rate >> 8),
            static_cast<std::uint8_t>(rate >> 16), static_cast<std::uint8_t>(rate >> 24)};
}

bool replySucceeded(std::span<const std::uint8_t, kControlSize> reply) { return reply[1] == 0; }

// Bytes 40 9C 00 00 at offsets 2 to 5 give 0x9C40 = 40000.
std::uint32_t replyValue(std::span<const std::uint8_t, kControlSize> reply) {
    return static_cast<std::uint32_t>(reply[2]) | (static_cast<std::uint32_t>(reply[3]) << 8) |
           (static_cast<std::uint32_t>(reply[4]) << 16) | (static_cast<std::uint32_t>(reply[5]) << 24);
}

void encodePoints(std::span<const core::LaserPoint> points, net::ByteBuffer& out) {
    for (const auto& p : points) {
        out.append_u8(static_cast<std::uint8_t>(core::colorToU8(p.r)));
        out.append_u8(static_cast<std::uint8_t>(core::colorToU8(p.g)));
        out.append_u8(static_cast<std::uint8_t>(core::colorToU8(p.b)));
        // High byte of the blue word, which keeps the point at 8 bytes.
        out.append_u8(0);
        // -1 becomes 0, 0 becomes 2048 and +1 becomes 4095.
        out.append_u16_le(static_cast<std::uint16_t>(core::coordinateToU12(p.x)));
        out.append_u16_le(static_cast<std::uint16_t>(core::coordinateToU12(p.y)));
    }
}

}  // namespace orvane::lasercubeusb

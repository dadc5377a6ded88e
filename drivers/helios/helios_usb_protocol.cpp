/*
 * Turns laser points into the byte packets the device takes over USB, and builds the packet that
 * renames it. A frame first has its rate and length brought into range, then its packet length
 * adjusted, and is packed last, since the trailer must carry the final rate and count. No state is
 * kept between calls; the caller owns both buffers and can reuse them.
 */
#include "drivers/helios/helios_usb_protocol.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace orvane::helios {

int encodeHeliosFrame(std::uint32_t pps, std::uint8_t flags, const HeliosFramePoint* points, std::uint32_t count,
                      std::vector<std::uint8_t>& packet, std::vector<HeliosFramePoint>& scratch) {
    packet.clear();
    if (points == nullptr || count == 0) return kHeliosNullPoints;

    if (pps < kMinPacketRate) {
        if (pps == 0) return kHeliosPpsTooLow;
        // At 3 pps this is 7 / 3 + 1 = 3: three copies of a point at 9 pps last as long as one at
        // 3.
        const std::uint32_t repeat = kMinPacketRate / pps + 1;
        // The product is taken in 64 bits because a large count would wrap in 32 and pass the
        // check.
        if (static_cast<std::uint64_t>(count) * repeat > kMaxFramePoints) return kHeliosPpsTooLow;
        scratch.clear();
        scratch.reserve(static_cast<std::size_t>(count) * repeat);
        for (std::uint32_t k = 0; k < count; ++k) scratch.insert(scratch.end(), repeat, points[k]);
        points = scratch.data();
        count *= repeat;
        pps *= repeat;
    }

    std::uint32_t step = 1;
    if (pps > kMaxPacketRate || count > kMaxFramePoints) {
        step = std::max(pps / kMaxPacketRate, count / kMaxFramePoints) + 1;
        pps /= step;
        count /= step;
        if (pps < kMinPacketRate) return kHeliosTooManyPoints;
    }

    // The device mishandles packets whose length is a multiple of 64 (7n + 5
    // with n = 45 mod 64): one point less, the rate scaled to keep the time.
    std::uint32_t n = count;
    // 45 points would make 7 * 45 + 5 = 320 bytes, or 5 * 64. With 44 points at 30000 pps the rate
    // becomes 29333.
    if (count >= 45 && (count - 45) % 64 == 0) {
        n = count - 1;
        pps = static_cast<std::uint32_t>(
            std::floor(static_cast<double>(count - 1) * static_cast<double>(pps) / static_cast<double>(count) + 0.5));
    }

    packet.resize(7 * static_cast<std::size_t>(n) + 5);
    std::uint8_t* out = packet.data();
    for (std::uint32_t k = 0; k < n; ++k) {
        const HeliosFramePoint& p = points[static_cast<std::size_t>(k) * step];
        // Two 12-bit values share three bytes: x 0xABC and y 0xDEF go out as AB CD EF.
        const unsigned x12 = p.x >> 4;
        const unsigned y12 = p.y >> 4;
        *out++ = static_cast<std::uint8_t>(x12 >> 4);
        *out++ = static_cast<std::uint8_t>(((x12 & 0x0F) << 4) | (y12 >> 8));
        *out++ = static_cast<std::uint8_t>(y12 & 0xFF);
        *out++ = static_cast<std::uint8_t>(p.r >> 8);
        *out++ = static_cast<std::uint8_t>(p.g >> 8);
        *out++ = static_cast<std::uint8_t>(p.b >> 8);
        *out++ = static_cast<std::uint8_t>(p.i >> 8);
    }
    *out++ = static_cast<std::uint8_t>(pps & 0xFF);
    *out++ = static_cast<std::uint8_t>((pps >> 8) & 0xFF);
    *out++ = static_cast<std::uint8_t>(n & 0xFF);
    *out++ = static_cast<std::uint8_t>((n >> 8) & 0xFF);
    *out = flags;
    return kHeliosSuccess;
}

std::vector<std::uint8_t> encodeNamePacket(const std::string& name) {
    std::vector<std::uint8_t> packet(32, 0);
    packet[0] = kCommandSetName;
    // Cutting at 30 bytes keeps the last byte of the packet zero, so the name stays terminated.
    const std::size_t n = std::min(name.size(), kMaxNameBytes);
    std::copy_n(name.begin(), n, packet.begin() + 1);
    return packet;
}

}  // namespace orvane::helios

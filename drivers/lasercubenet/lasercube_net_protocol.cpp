/*
 * Turns LaserCube datagrams into plain structs and outgoing values into bytes, keeping no state
 * between calls. Info replies and acknowledgements are checked for length and marker bytes before
 * their fields are read. Outgoing points pass one by one through toWirePoint into a packet whose
 * message and frame numbers the caller supplies. The acknowledgement parser hands a message number
 * back, so matching it to a sent packet is left to the caller.
 */
#include "drivers/lasercubenet/lasercube_net_protocol.hpp"

#include <algorithm>

#include "core/net/byte_order.hpp"
#include "platform/clock.hpp"

namespace orvane::lasercubenet {

using net::read_u16_le;
using net::read_u32_le;
using net::write_u16_le;

std::string serialText(std::span<const std::uint8_t, 6> bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(12);
    for (std::uint8_t b : bytes) {
        // High nibble first, with leading zeros kept: 0x0A becomes "0A", so the text is 12
        // characters for any input.
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0x0F]);
    }
    return text;
}

std::optional<LaserCubeNetDeviceInfo> parseLaserCubeInfo(const std::uint8_t* data, std::size_t length) {
    // This one length check covers every fixed offset read below, the last being byte 63.
    if (data == nullptr || length < kInfoReplySize) return std::nullopt;
    if (data[2] != 0) return std::nullopt;

    LaserCubeNetDeviceInfo info;
    info.status = data[2];
    info.firmwareMajor = data[3];
    info.firmwareMinor = data[4];
    info.firmwareVersion = std::to_string(info.firmwareMajor) + "." + std::to_string(info.firmwareMinor);

    // Older firmware (0.12 and below) keeps the three flags in bits 3..5 and
    // has no high nibble.
    const std::uint8_t flags = data[5];
    info.flag0 = (flags & 0x01) != 0;
    // The major number is tested first so that 1.0 counts as newer than 0.13. With flags 0x0A,
    // firmware 0.13 yields flag1 and flag3, while 0.12 yields flag1 alone.
    if (info.firmwareMajor != 0 || info.firmwareMinor >= 13) {
        info.flag1 = (flags & 0x02) != 0;
        info.flag2 = (flags & 0x04) != 0;
        info.flag3 = (flags & 0x08) != 0;
        info.flagsHigh = static_cast<std::uint8_t>(flags >> 4);
    } else {
        info.flag1 = (flags & 0x08) != 0;
        info.flag2 = (flags & 0x10) != 0;
        info.flag3 = (flags & 0x20) != 0;
        info.flagsHigh = 0;
    }

    info.pointRateNow = read_u32_le(data + 10);
    info.maxPointRate = read_u32_le(data + 14);
    info.bufferLevel = read_u16_le(data + 19);
    info.bufferCapacity = read_u16_le(data + 21);
    info.byte23 = data[23];
    info.byte24 = data[24];
    info.byte25 = data[25];
    info.serial = serialText(std::span<const std::uint8_t, 6>(data + 26, 6));
    info.ipAddress = std::to_string(data[32]) + "." + std::to_string(data[33]) + "." + std::to_string(data[34]) + "." +
                     std::to_string(data[35]);
    info.modelNumber = data[37];

    const std::uint8_t* nameBegin = data + kModelNameOffset;
    const std::uint8_t* nameEnd = data + kInfoReplySize;
    // Without a zero byte the search stops at nameEnd, so a name filling all 26 bytes is taken
    // whole.
    const std::uint8_t* zero = std::find(nameBegin, nameEnd, std::uint8_t{0});
    info.modelName.assign(reinterpret_cast<const char*>(nameBegin), static_cast<std::size_t>(zero - nameBegin));

    info.timestamp = platform::nowNs();
    return info;
}

std::array<std::uint8_t, kSetPointRateSize> encodeSetPointRate(std::uint32_t rate) {
    // Shifting keeps the byte order independent of the host: 30000 (0x7530) goes out as 30 75 00
    // 00 after the command byte.
    return {kSetPointRateCommand, static_cast<std::uint8_t>(rate & 0xFF), static_cast<std::uint8_t>((rate >> 8) & 0xFF),
            static_cast<std::uint8_t>((rate >> 16) & 0xFF), static_cast<std::uint8_t>((rate >> 24) & 0xFF)};
}

LaserCubeWirePoint toWirePoint(const core::LaserPoint& p) {
    // The unit's x axis runs the other way round.
    return {static_cast<std::uint16_t>(core::coordinateToU12(-p.x)),
            static_cast<std::uint16_t>(core::coordinateToU12(p.y)), static_cast<std::uint16_t>(core::colorToU12(p.r)),
            static_cast<std::uint16_t>(core::colorToU12(p.g)), static_cast<std::uint16_t>(core::colorToU12(p.b))};
}

std::size_t encodePointPacket(std::vector<std::uint8_t>& out, std::uint8_t messageNumber, std::uint8_t frameNumber,
                              std::span<const core::LaserPoint> points) {
    out.clear();
    // The caller has to advance by the returned count: 300 points need three calls, giving 140,
    // 140 and 20.
    const std::size_t count = std::min(points.size(), kMaxPointsPerPacket);
    if (count == 0) return 0;
    out.resize(kPointHeaderSize + count * kPointSize);
    out[0] = kPointDataCommand;
    out[1] = 0x00;
    out[2] = messageNumber;
    out[3] = frameNumber;
    std::uint8_t* p = out.data() + kPointHeaderSize;
    for (std::size_t n = 0; n < count; ++n, p += kPointSize) {
        const LaserCubeWirePoint w = toWirePoint(points[n]);
        write_u16_le(p + 0, w.x);
        write_u16_le(p + 2, w.y);
        write_u16_le(p + 4, w.r);
        write_u16_le(p + 6, w.g);
        write_u16_le(p + 8, w.b);
    }
    return count;
}

LaserCubeAck parseAck(const std::uint8_t* data, std::size_t length) {
    LaserCubeAck ack;
    // Tested before the null check, so a null pointer with length 0 reports Empty rather than
    // WrongSize.
    if (length == 0) {
        ack.result = AckParse::Empty;
        return ack;
    }
    if (length != kAckSize || data == nullptr) {
        ack.result = AckParse::WrongSize;
        return ack;
    }
    // Stored before the code check so that a WrongCode result still shows which byte arrived.
    ack.firstByte = data[0];
    if (data[0] != kAckCode) {
        ack.result = AckParse::WrongCode;
        return ack;
    }
    ack.result = AckParse::Ok;
    ack.messageNumber = data[1];
    // Bytes B0 04 give 1200. On every failed result this field stays 0, which looks like a full
    // unit, so result must be checked first.
    ack.freeSpace = read_u16_le(data + 2);
    return ack;
}

}  // namespace orvane::lasercubenet

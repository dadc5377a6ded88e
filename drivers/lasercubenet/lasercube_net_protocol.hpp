#pragma once
// LaserCube network wire formats, with no sockets, threads or clocks of their
// own (the info parser only stamps the record with the clock seam's now).
//
//   discovery request  -> command port   0x77
//   info reply         <- from the unit  64 bytes, little-endian fields
//   set point rate     -> command port   0x82, u32 rate
//   point data         -> data port      0xA9, 0x00, message no., frame no., 1..140 points of 10 bytes
//   acknowledgement    <- data port      0x8A, message no., u16 free space (exactly 4 bytes)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/laser_point.hpp"

namespace orvane::lasercubenet {

inline constexpr std::uint16_t kDefaultCommandPort = 45457;
inline constexpr std::uint16_t kDefaultDataPort = 45458;

// The unit's two ports. Tests run an emulated unit on other ports, since the
// manager itself listens on the command port of every address.
struct LaserCubeNetPorts {
    std::uint16_t commandPort = kDefaultCommandPort;
    std::uint16_t dataPort = kDefaultDataPort;
};

inline constexpr std::uint8_t kDiscoveryRequest = 0x77;
inline constexpr std::uint8_t kSetPointRateCommand = 0x82;
inline constexpr std::uint8_t kPointDataCommand = 0xA9;
inline constexpr std::uint8_t kAckCode = 0x8A;

inline constexpr std::size_t kInfoReplySize = 64;
inline constexpr std::size_t kModelNameOffset = 38;
inline constexpr std::size_t kSetPointRateSize = 5;
inline constexpr std::size_t kPointHeaderSize = 4;
inline constexpr std::size_t kPointSize = 10;
inline constexpr std::size_t kMaxPointsPerPacket = 140;
inline constexpr std::size_t kMaxPointPacketSize = kPointHeaderSize + kMaxPointsPerPacket * kPointSize;  // 1404
inline constexpr std::size_t kAckSize = 4;

// One information reply as the unit reported it.
struct LaserCubeNetDeviceInfo {
    std::uint8_t status = 0;
    std::uint8_t firmwareMajor = 0;
    std::uint8_t firmwareMinor = 0;
    std::string firmwareVersion;  // "major.minor"
    bool flag0 = false;
    bool flag1 = false;
    bool flag2 = false;
    bool flag3 = false;
    std::uint8_t flagsHigh = 0;
    std::uint32_t pointRateNow = 0;
    std::uint32_t maxPointRate = 0;
    std::uint16_t bufferLevel = 0;
    std::uint16_t bufferCapacity = 0;
    std::uint8_t byte23 = 0;
    std::uint8_t byte24 = 0;
    std::uint8_t byte25 = 0;
    std::string serial;     // twelve upper-case hex digits
    std::string ipAddress;  // dotted decimal from the reply; the listener puts the sender's address here
    std::uint8_t modelNumber = 0;
    std::string modelName;
    std::int64_t timestamp = 0;  // steady ns when parsed
};

// Empty for a null pointer, fewer than 64 bytes or a non-zero status byte.
// Bytes after the 64th are never read.
std::optional<LaserCubeNetDeviceInfo> parseLaserCubeInfo(const std::uint8_t* data, std::size_t length);

// Twelve upper-case hex digits of the six serial bytes, first byte first.
std::string serialText(std::span<const std::uint8_t, 6> bytes);

std::array<std::uint8_t, kSetPointRateSize> encodeSetPointRate(std::uint32_t rate);

// One device point: x (negated), y, r, g, b as 12-bit values.
struct LaserCubeWirePoint {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t r = 0;
    std::uint16_t g = 0;
    std::uint16_t b = 0;
    friend bool operator==(const LaserCubeWirePoint&, const LaserCubeWirePoint&) = default;
};
LaserCubeWirePoint toWirePoint(const core::LaserPoint& point);

// Replaces `out` with a point-data packet of at most 140 points (the rest of
// `points` is left out). Returns the number of points encoded; `out` stays
// empty when there are none.
std::size_t encodePointPacket(std::vector<std::uint8_t>& out, std::uint8_t messageNumber, std::uint8_t frameNumber,
                              std::span<const core::LaserPoint> points);

enum class AckParse {
    Ok,         // a 4-byte acknowledgement
    Empty,      // no bytes
    WrongSize,  // not 4 bytes
    WrongCode,  // 4 bytes, first byte not 0x8A
};

struct LaserCubeAck {
    AckParse result = AckParse::Empty;
    std::uint8_t firstByte = 0;
    std::uint8_t messageNumber = 0;
    std::uint16_t freeSpace = 0;
};

// `length` is the datagram's true length (it may exceed the bytes available
// at `data`; only min(length, 4) bytes are read).
LaserCubeAck parseAck(const std::uint8_t* data, std::size_t length);

}  // namespace orvane::lasercubenet

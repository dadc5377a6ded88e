#pragma once
// Byte-order helpers and the numbers of the IDN-Hello and IDN-Stream wire
// formats that the server reads and writes.

#include <cstddef>
#include <cstdint>

namespace idn_wire {

inline std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}
inline std::uint32_t readU24(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
}
inline std::uint32_t readU32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline void writeU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void writeU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// IDN-Hello commands.
inline constexpr std::uint8_t kCmdPingRequest = 0x08;
inline constexpr std::uint8_t kCmdPingResponse = 0x09;
inline constexpr std::uint8_t kCmdGroupRequest = 0x0C;
inline constexpr std::uint8_t kCmdGroupResponse = 0x0D;
inline constexpr std::uint8_t kCmdScanRequest = 0x10;
inline constexpr std::uint8_t kCmdScanResponse = 0x11;
inline constexpr std::uint8_t kCmdServiceMapRequest = 0x12;
inline constexpr std::uint8_t kCmdServiceMapResponse = 0x13;
inline constexpr std::uint8_t kCmdRtMessage = 0x40;
inline constexpr std::uint8_t kCmdRtMessageAck = 0x41;
inline constexpr std::uint8_t kCmdRtClose = 0x44;
inline constexpr std::uint8_t kCmdRtCloseAck = 0x45;
inline constexpr std::uint8_t kCmdRtAbort = 0x46;
inline constexpr std::uint8_t kCmdRtAcknowledge = 0x47;

inline constexpr std::size_t kHelloHeaderSize = 4;

// Acknowledgement result codes.
inline constexpr std::uint8_t kRtResultAccepted = 0x00;
inline constexpr std::uint8_t kRtResultNoConnection = 0xEB;
inline constexpr std::uint8_t kRtResultConnectionFailed = 0xEC;
inline constexpr std::uint8_t kRtResultGroupExcluded = 0xED;
inline constexpr std::uint8_t kRtResultInvalidMessage = 0xEE;
inline constexpr std::uint8_t kRtResultNotContiguous = 0xEF;

// IDN-Stream message header: total size, content ID, timestamp.
inline constexpr std::size_t kMessageHeaderSize = 8;
inline constexpr std::size_t kChannelConfigHeaderSize = 4;
inline constexpr std::size_t kChunkHeaderSize = 4;

inline constexpr std::uint16_t kContentChannelMessage = 0x8000;
inline constexpr std::uint16_t kContentCclf = 0x4000;

inline constexpr std::uint8_t kChunkVoid = 0x00;
inline constexpr std::uint8_t kChunkWave = 0x01;
inline constexpr std::uint8_t kChunkFrame = 0x02;
inline constexpr std::uint8_t kChunkFrameFirstFragment = 0x03;
inline constexpr std::uint8_t kChunkFrameSequel = 0xC0;

// Channel configuration flags.
inline constexpr std::uint8_t kCfgRouting = 0x01;
inline constexpr std::uint8_t kCfgClose = 0x02;
inline constexpr std::uint8_t kCfgSdmMask = 0x30;

inline constexpr std::uint8_t kServiceTypeLaserProjector = 0x80;

}  // namespace idn_wire

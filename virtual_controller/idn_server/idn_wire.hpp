#pragma once
// The numbers of the IDN-Hello and IDN-Stream wire formats that the server
// reads and writes. The command codes are shared with the IDN driver
// (core/net/idn_hello_commands.hpp); big-endian fields are read and written
// with core/net/byte_order.hpp.

#include <cstddef>
#include <cstdint>

namespace idn_wire {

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

#pragma once
// The Helios USB wire format: identity, command bytes, reply codes, timeouts
// and the frame packet codec. Pure: no USB calls, threads or clocks.

#include <cstdint>
#include <vector>

#include "drivers/helios_common/helios_points.hpp"

namespace orvane::helios {

inline constexpr std::uint16_t kHeliosVendorId = 0x1209;
inline constexpr std::uint16_t kHeliosProductId = 0xE500;
inline constexpr int kHeliosInterface = 0;
inline constexpr int kHeliosAlternateSetting = 1;
inline constexpr std::uint8_t kCommandEndpoint = 0x06;
inline constexpr std::uint8_t kReplyEndpoint = 0x83;
inline constexpr std::uint8_t kFrameEndpoint = 0x02;
inline constexpr int kReplySize = 32;

inline constexpr std::uint8_t kCommandClose = 0x01;
inline constexpr std::uint8_t kCommandStartOutput = 0x02;
inline constexpr std::uint8_t kCommandStatus = 0x03;
inline constexpr std::uint8_t kCommandFirmware = 0x04;
inline constexpr std::uint8_t kCommandName = 0x05;
inline constexpr std::uint8_t kCommandSetName = 0x06;
inline constexpr std::uint8_t kCommandSdkVersion = 0x07;
inline constexpr std::uint8_t kSdkVersionArgument = 0x0C;
inline constexpr std::uint8_t kReplyStatus = 0x83;
inline constexpr std::uint8_t kReplyFirmware = 0x84;
inline constexpr std::uint8_t kReplyName = 0x85;

inline constexpr unsigned kShortTimeoutMs = 16;
inline constexpr unsigned kLongTimeoutMs = 32;
inline constexpr unsigned kDrainTimeoutMs = 5;
inline constexpr std::size_t kMaxNameBytes = 30;
inline constexpr std::uint32_t kMaxFramePoints = 4095;
inline constexpr std::uint32_t kMaxPacketRate = 65535;
inline constexpr std::uint32_t kMinPacketRate = 7;
inline constexpr std::size_t kMaxFramePacketBytes = 7 * kMaxFramePoints + 5;  // 28670

// Result codes of the device operations (1 success).
inline constexpr int kHeliosSuccess = 1;
inline constexpr int kHeliosNullPoints = -3;
inline constexpr int kHeliosTooManyPoints = -4;
inline constexpr int kHeliosPpsTooLow = -6;
inline constexpr int kHeliosDeviceClosed = -1000;
inline constexpr int kHeliosUnexpectedResult = -1003;
inline constexpr int kHeliosLibusbBase = -5000;
inline constexpr int kHeliosTimeout = kHeliosLibusbBase - 7;

// A libusb result code as a Helios result code.
inline int heliosLibusbCode(int libusbCode) { return libusbCode + kHeliosLibusbBase; }

// Builds the frame packet of `count` points into `packet` (7 bytes a point
// plus the rate, count and flags trailer). Slow rates repeat points (through
// `scratch`), fast rates and long frames are decimated, and a count of 45
// modulo 64 drops its last point. 1, or -3, -4 or -6.
int encodeHeliosFrame(std::uint32_t pps, std::uint8_t flags, const HeliosFramePoint* points, std::uint32_t count,
                      std::vector<std::uint8_t>& packet, std::vector<HeliosFramePoint>& scratch);

// The bulk timeout of a packet: length / 32 + 8 ms.
inline unsigned frameTimeoutMs(std::size_t packetBytes) { return static_cast<unsigned>(packetBytes / 32 + 8); }

// The 32-byte name packet: 0x06, at most 30 name bytes, zero padding.
std::vector<std::uint8_t> encodeNamePacket(const std::string& name);

}  // namespace orvane::helios

#pragma once
// The LaserCube USB wire format: identity, endpoints, the 64-byte control
// exchange, the fixed configuration commands and the 8-byte point. Pure: no
// USB calls, threads or clocks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/laser_point.hpp"
#include "core/net/byte_buffer.hpp"

namespace orvane::lasercubeusb {

inline constexpr std::uint16_t kVendorId = 0x1FC9;
inline constexpr std::uint16_t kProductId = 0x04D8;
inline constexpr std::uint8_t kControlOutEndpoint = 0x01;
inline constexpr std::uint8_t kControlInEndpoint = 0x81;
inline constexpr std::uint8_t kDataEndpoint = 0x03;
inline constexpr int kControlInterface = 0;
inline constexpr int kDataInterface = 1;
inline constexpr int kDataAlternateSetting = 1;
inline constexpr unsigned kControlTimeoutMs = 1000;
inline constexpr unsigned kDataTimeoutMs = 100;
inline constexpr int kControlSize = 64;
inline constexpr int kPointBytes = 8;

inline constexpr std::uint8_t kCommandEnableOutput = 0x80;
inline constexpr std::uint8_t kCommandSetRate = 0x82;
inline constexpr std::uint8_t kQueryMaxRate = 0x84;
inline constexpr std::uint8_t kQueryPointsPerTransfer = 0x8E;

// The five fixed configuration commands, in the order they are sent.
std::vector<std::vector<std::uint8_t>> configurationCommands();
// 0x82 and the rate, little-endian (5 bytes).
std::array<std::uint8_t, 5> setRateCommand(std::uint32_t rate);

// A reply succeeds when byte 1 is 0; a query's value is bytes 2..5.
bool replySucceeded(std::span<const std::uint8_t, kControlSize> reply);
std::uint32_t replyValue(std::span<const std::uint8_t, kControlSize> reply);

// Appends 8 bytes a point: red | green << 8, blue, x, y (16-bit little-endian words).
void encodePoints(std::span<const core::LaserPoint> points, net::ByteBuffer& out);

}  // namespace orvane::lasercubeusb

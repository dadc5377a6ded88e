#pragma once
// IDN-Hello command codes: the first byte of every datagram on the IDN port.
// One list for the IDN driver, the IDN server and the test senders; a request
// and its reply differ in the lowest bit.

#include <cstdint>

namespace orvane::idn {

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

}  // namespace orvane::idn

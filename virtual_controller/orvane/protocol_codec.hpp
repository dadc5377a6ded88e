#pragma once
// Wire formats of the Orvane protocol: the 12-byte record framing used on a
// sender's TCP connection, every record payload, and the UDP announcement.
// Pure functions of their arguments: no sockets, threads or clocks. All
// integers on the wire are big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/laser_point.hpp"
#include "core/net/byte_order.hpp"

namespace orvane_link::virtual_controller::orvane_protocol {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kMagic = 0x4F525650;  // "ORVP"
inline constexpr std::uint8_t kVersionMajor = 0;
inline constexpr std::uint8_t kVersionMinor = 1;
inline constexpr std::size_t kRecordHeaderSize = 12;
inline constexpr std::size_t kHelloFixedSize = 16;
inline constexpr std::size_t kWelcomeSize = 32;
inline constexpr std::size_t kFrameMarkerSize = 28;
inline constexpr std::size_t kStreamConfigSize = 10;
inline constexpr std::size_t kScannerSyncSize = 12;
inline constexpr std::size_t kClockValueSize = 8;
inline constexpr std::size_t kAnnounceFixedSize = 36;
inline constexpr std::size_t kMaxTextLength = 65535;

namespace record_type {
inline constexpr std::uint16_t Hello = 1;
inline constexpr std::uint16_t Welcome = 2;
inline constexpr std::uint16_t Reject = 3;
inline constexpr std::uint16_t StartStream = 4;
inline constexpr std::uint16_t ClockProbe = 7;
inline constexpr std::uint16_t ClockEcho = 8;
inline constexpr std::uint16_t Close = 9;
inline constexpr std::uint16_t PointData = 0x0101;
inline constexpr std::uint16_t FrameMarker = 0x0102;
inline constexpr std::uint16_t StreamConfig = 0x0201;
inline constexpr std::uint16_t ScannerSync = 0x0202;
}  // namespace record_type

inline constexpr std::uint16_t kStreamModeRaw = 0;
inline constexpr std::uint16_t kStreamModeFrameByCount = 3;

// Reject codes.
inline constexpr std::uint16_t kRejectBusy = 2;
inline constexpr std::uint16_t kRejectInvalidHello = 3;

// A received mode of 2 or 3 means counted frames; anything else is raw.
constexpr std::uint16_t normalizeStreamMode(std::uint16_t wire) {
    return (wire == 2 || wire == 3) ? kStreamModeFrameByCount : kStreamModeRaw;
}

// Bytes per point for c user channels.
constexpr std::size_t pointWireSize(std::uint8_t userChannels) { return 12u + 2u * userChannels; }

struct RecordHeader {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t length = 0;
    std::uint32_t sequence = 0;
};

struct ProtocolRecord {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t sequence = 0;
    Bytes payload;
};

struct Hello {
    std::string name;
    std::uint16_t streamMode = 0;
    std::uint8_t userChannels = 0;
    std::uint32_t pointRate = 0;
};

struct Welcome {
    std::uint16_t streamMode = 0;
    std::uint8_t userChannels = 0;
    std::uint32_t pointRate = 0;
    std::uint32_t maxPointRate = 0;
    std::uint32_t maxFramePoints = 0;
    std::uint32_t maxRecordPayloadBytes = 0;
    std::uint64_t clockBaseNs = 0;
    std::uint32_t trailer = 5;  // always written as 5; never read back
};

struct Reject {
    std::uint16_t code = 0;
    std::string text;
};

struct ProtocolPoint {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t r = 0;
    std::uint16_t g = 0;
    std::uint16_t b = 0;
    std::uint16_t i = 0;
    std::vector<std::uint16_t> userChannels;
};

struct FrameMarker {
    std::uint64_t reserved0 = 0;
    std::uint64_t targetTimeOffsetNs = 0;  // after the Welcome's clock base; 0 = no target time
    std::uint32_t pointRate = 0;           // 0 keeps the session's rate
    std::uint32_t pointCount = 0;
    std::uint32_t reserved1 = 0;
};

struct StreamConfig {
    std::uint32_t pointRate = 0;  // 0 leaves the rate unchanged
    std::uint16_t streamMode = 0;
    std::uint8_t userChannels = 0;
    std::uint16_t unused = 0;  // decoded from offset 8; nothing reads it
};

struct ScannerSync {
    std::int64_t colourDelayNs = 0;
    bool enabled = false;
};

struct Announce {
    std::string targetId;
    std::string displayName;
    std::string kind;
    std::string advertisedAddress;  // empty: use the datagram's source address
    std::uint16_t tcpPort = 0;
    std::uint16_t layoutWord = 9;  // always written as 9; never read back
    std::uint8_t busy = 0;
    std::uint8_t userChannels = 0;
    std::uint32_t minPointRate = 0;
    std::uint32_t maxPointRate = 0;
    std::uint32_t maxFramePoints = 0;
    std::uint32_t trailer = 5;  // always written as 5; never read back
};

// Sequence numbering of the records one side sends.
struct CodecState {
    std::uint32_t nextSequence = 1;
};

// Big-endian writers (append) and readers (the caller checked the length).
inline void writeU8(Bytes& out, std::uint8_t value) { out.push_back(value); }
inline void writeU16BE(Bytes& out, std::uint16_t value) { orvane::net::append_u16_be(out, value); }
inline void writeU32BE(Bytes& out, std::uint32_t value) { orvane::net::append_u32_be(out, value); }
inline void writeU64BE(Bytes& out, std::uint64_t value) { orvane::net::append_u64_be(out, value); }
inline std::uint16_t readU16BE(const std::uint8_t* p) { return orvane::net::read_u16_be(p); }
inline std::uint32_t readU32BE(const std::uint8_t* p) { return orvane::net::read_u32_be(p); }
inline std::uint64_t readU64BE(const std::uint8_t* p) { return orvane::net::read_u64_be(p); }

// Encoders.
Bytes encodeRecord(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence, const Bytes& payload);
Bytes makeRecord(CodecState& state, std::uint16_t type, const Bytes& payload, std::uint16_t flags = 0);
Bytes encodeWelcome(const Welcome& welcome);
Bytes makeWelcome(CodecState& state, const Welcome& welcome);
Bytes encodeReject(const Reject& reject);
Bytes makeReject(CodecState& state, const Reject& reject);
Bytes makeClockEcho(CodecState& state, std::uint64_t value);
Bytes encodeAnnounce(const Announce& announce);

// Decoders: true on success; on failure `error` holds the reason and the
// output is unspecified. `data` may be null.
bool decodeRecordHeader(const std::uint8_t* data, std::size_t size, RecordHeader& out, std::string& error);
bool decodeHello(const std::uint8_t* data, std::size_t size, Hello& out, std::string& error);
bool decodePointData(const std::uint8_t* data, std::size_t size, std::uint8_t userChannels,
                     std::vector<ProtocolPoint>& out, std::string& error);
bool decodeFrameMarker(const std::uint8_t* data, std::size_t size, FrameMarker& out, std::string& error);
bool decodeStreamConfig(const std::uint8_t* data, std::size_t size, StreamConfig& out, std::string& error);
bool decodeScannerSync(const std::uint8_t* data, std::size_t size, ScannerSync& out, std::string& error);

// Point conversion.
float protocolCoordinateToUnit(std::int16_t raw);
std::vector<orvane::core::LaserPoint> protocolPointsToLaserPoints(const std::vector<ProtocolPoint>& points);

// decodePointData followed by protocolPointsToLaserPoints in one pass, with
// the same checks and messages; what a session uses on its hot path.
bool decodePointDataToLaserPoints(const std::uint8_t* data, std::size_t size, std::uint8_t userChannels,
                                  std::vector<orvane::core::LaserPoint>& out, std::string& error);

}  // namespace orvane_link::virtual_controller::orvane_protocol

#pragma once
// IDN wire formats spoken by the IDN network family: IDN-Hello requests and
// replies (scan, service map, ping), IDN-Stream wave messages carried in
// IDN-Hello real-time packets, and the firmware query on the management port.
// Pure codecs: no sockets, threads or clocks; multi-byte numbers big-endian.
// The command codes come from core/net/idn_hello_commands.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/net/idn_hello_commands.hpp"
#include "drivers/helios_common/helios_points.hpp"

namespace orvane::idn {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kIdnHelloPort = 7255;
inline constexpr std::uint16_t kManagementPort = 7355;
inline constexpr std::uint8_t kLaserProjectorServiceType = 0x80;

// Largest UDP payload of one IPv4 datagram.
inline constexpr std::size_t kMaxUdpPayload = 65507;

// The 4-byte IDN-Hello header of a request: command, client group (low four
// bits of the flags), sequence.
std::array<std::uint8_t, 4> encodeHelloRequest(std::uint8_t command, std::uint8_t clientGroup, std::uint16_t sequence);

struct HelloHeader {
    std::uint8_t command = 0;
    std::uint8_t flags = 0;
    std::uint16_t sequence = 0;
};
std::optional<HelloHeader> parseHelloHeader(std::span<const std::uint8_t> packet);

struct ScanReply {
    std::uint16_t sequence = 0;
    std::array<std::uint8_t, 16> unitId{};  // length byte first, as sent
    std::string hostName;                   // up to 20 characters
    std::uint8_t status = 0;
};
// A 0x11 reply. Needs the unit id (bytes 8..23); the host name (24..43) is
// read as far as the packet holds it and stops at the first zero byte.
std::optional<ScanReply> parseScanReply(std::span<const std::uint8_t> packet);

struct ServiceMapEntry {
    std::uint8_t serviceId = 0;
    std::uint8_t serviceType = 0;
    std::uint8_t flags = 0;
    std::uint8_t relayNumber = 0;
    std::string name;  // up to 20 characters
};
struct ServiceMapReply {
    std::uint16_t sequence = 0;
    std::vector<ServiceMapEntry> services;
};
// A 0x13 reply. The sizes in its header are honoured: relay entries are
// skipped, entries that the packet does not hold whole are left out, and an
// entry shorter than 24 bytes makes the reply invalid.
std::optional<ServiceMapReply> parseServiceMapReply(std::span<const std::uint8_t> packet);

// 32 lower-case hexadecimal digits, first byte first.
std::string unitIdHex(const std::array<std::uint8_t, 16>& unitId);

// True when `packet` answers the 4-byte ping request with `sequence`.
bool isPingReply(std::span<const std::uint8_t> packet, std::uint16_t sequence);

// Management port firmware query and the parse of its reply
// (x * 10000 + y * 100 + z, or a negative SDK-style error).
std::array<std::uint8_t, 2> encodeFirmwareQuery();
inline constexpr int kFirmwareReplyInvalid = -1006;
int parseFirmwareReply(std::span<const std::uint8_t> reply);

// Sample layout of the wave stream: X, Y, red (638 nm), green (532 nm),
// blue (460 nm) and intensity, each at 16-bit precision.
inline constexpr std::array<std::uint16_t, 12> kWaveDescriptors = {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x4010,
                                                                   0x5214, 0x4010, 0x51CC, 0x4010, 0x5C10, 0x4010};
inline constexpr std::size_t kWaveSampleBytes = 12;

// Writes one sample in the wave layout (positions as signed 16-bit values).
void encodeWaveSample(const helios::HeliosFramePoint& point, std::uint8_t* out);

struct WaveStreamSettings {
    std::uint8_t clientGroup = 0;
    std::uint8_t channel = 0;  // 0..63
    std::uint8_t serviceId = 0;
    std::size_t maxDatagramBytes = 1454;
};

// One IDN-Hello connection carrying one continuous ("wave") channel. Keeps the
// packet sequence and the stream timestamps: every wave message is stamped with
// the end of the previous one, so consecutive chunks stay contiguous; their
// durations are exact in the long run (the remainder of each division is kept).
class WaveStreamEncoder {
public:
    explicit WaveStreamEncoder(WaveStreamSettings settings);

    const WaveStreamSettings& settings() const { return settings_; }
    std::uint16_t nextSequence() const { return sequence_; }
    std::uint32_t nextTimestampUs() const { return timestampUs_; }

    // Samples one message can carry (the channel configuration included).
    std::size_t samplesPerMessage() const;

    // Sets the timestamp of the next message (a new stream, or a gap).
    void setTimestamp(std::uint32_t timestampUs);
    void setPacketSequence(std::uint16_t sequence) { sequence_ = sequence; }

    // Appends one datagram per message to `out` for `points` at `pointRate`
    // (>= 1). The points are split evenly over as few messages as fit one
    // datagram each; with `withConfig` the first message carries the channel
    // configuration (routing to the service). Returns the number of datagrams.
    std::size_t encodeWave(std::span<const helios::HeliosFramePoint> points, std::uint32_t pointRate, bool withConfig,
                           std::vector<Bytes>& out);

    // A void chunk with the channel configuration: keeps the connection and
    // the channel attached while nothing is drawn, and re-attaches a receiver
    // that lost the channel. Stamped `nowUs`; does not move the stream time.
    Bytes encodeKeepalive(std::uint32_t nowUs);

    // Closes the channel and, in the same packet, the connection.
    Bytes encodeClose(std::uint32_t nowUs);

private:
    void appendHeader(Bytes& out, std::uint8_t command);
    void appendMessageHeader(Bytes& out, std::size_t messageBytes, bool withConfig, std::uint8_t chunkType,
                             std::uint32_t timestampUs);
    void appendConfig(Bytes& out, std::uint8_t flags, bool withDescriptors);

    WaveStreamSettings settings_;
    std::uint16_t sequence_ = 0;
    std::uint32_t timestampUs_ = 0;
    std::uint64_t durationRemainder_ = 0;  // microsecond fraction, in 1/rate units
    std::uint32_t remainderRate_ = 0;
};

}  // namespace orvane::idn

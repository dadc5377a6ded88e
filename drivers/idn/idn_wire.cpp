/*
 * Turns requests, point batches and channel control into big-endian datagrams, and received
 * packets into small structs. The parsers test the length before they read a fixed field.
 * WaveStreamEncoder holds the only state: each datagram takes a sequence number in appendHeader,
 * then gets its message header and, where wanted, the channel configuration, appended in wire
 * order. encodeWave also carries the timestamp and a division remainder from one message to the
 * next, while keepalive and close take their time from the caller and leave both alone.
 */
#include "drivers/idn/idn_wire.hpp"

#include <algorithm>
#include <climits>

#include "core/net/byte_order.hpp"

namespace orvane::idn {

using net::append_u16_be;
using net::append_u24_be;
using net::append_u32_be;
using net::read_u16_be;

namespace {

// Set in every content word; the channel number sits in bits 8 to 13 and the chunk type in the low
// byte.
constexpr std::uint16_t kContentChannelMessage = 0x8000;
constexpr std::uint16_t kContentConfigFollows = 0x4000;  // CCLF on chunk types below 0xC0
constexpr std::uint8_t kChunkVoid = 0x00;
constexpr std::uint8_t kChunkWave = 0x01;
constexpr std::uint8_t kConfigRouting = 0x01;
constexpr std::uint8_t kConfigClose = 0x02;
constexpr std::uint8_t kServiceModeContinuous = 1;

constexpr std::size_t kHelloHeaderBytes = 4;
constexpr std::size_t kMessageHeaderBytes = 8;
constexpr std::size_t kConfigHeaderBytes = 4;
constexpr std::size_t kDescriptorBytes = kWaveDescriptors.size() * 2;
constexpr std::size_t kChunkHeaderBytes = 4;
constexpr std::uint32_t kMaxChunkDurationUs = 0xFFFFFF;

// Ends at a zero byte, after `room` bytes or at the packet's end, whichever comes first. A start
// beyond the packet gives an empty string, so callers need no check of their own.
std::string fixedText(std::span<const std::uint8_t> p, std::size_t at, std::size_t room) {
    std::string text;
    for (std::size_t k = at; k < p.size() && k < at + room; ++k) {
        if (p[k] == 0) break;
        text.push_back(static_cast<char>(p[k]));
    }
    return text;
}

}  // namespace

std::array<std::uint8_t, 4> encodeHelloRequest(std::uint8_t command, std::uint8_t clientGroup, std::uint16_t sequence) {
    // The mask keeps a large group out of the upper flag bits; the two zeros are overwritten by
    // the sequence.
    std::array<std::uint8_t, 4> header{command, static_cast<std::uint8_t>(clientGroup & 0x0F), 0, 0};
    net::write_u16_be(header.data() + 2, sequence);
    return header;
}

std::optional<HelloHeader> parseHelloHeader(std::span<const std::uint8_t> packet) {
    if (packet.size() < kHelloHeaderBytes) return std::nullopt;
    return HelloHeader{packet[0], packet[1], read_u16_be(packet.data() + 2)};
}

std::optional<ScanReply> parseScanReply(std::span<const std::uint8_t> packet) {
    // Header, structure size, version, status, reserved, 16-byte unit id.
    if (packet.size() < 24 || packet[0] != kCmdScanResponse) return std::nullopt;
    ScanReply reply;
    reply.sequence = read_u16_be(packet.data() + 2);
    reply.status = packet[6];
    std::copy_n(packet.begin() + 8, 16, reply.unitId.begin());
    // A packet of exactly 24 bytes passes the check above and gets an empty name.
    reply.hostName = fixedText(packet, 24, 20);
    return reply;
}

std::optional<ServiceMapReply> parseServiceMapReply(std::span<const std::uint8_t> packet) {
    if (packet.size() < 8 || packet[0] != kCmdServiceMapResponse) return std::nullopt;
    const std::size_t headerSize = packet[4];
    const std::size_t entrySize = packet[5];
    const std::size_t relays = packet[6];
    const std::size_t services = packet[7];
    // Each service entry is read up to byte 24 (4 + 20 for the name), so a smaller stride would
    // read into the next entry.
    if (headerSize < 4 || entrySize < 24) return std::nullopt;
    ServiceMapReply reply;
    reply.sequence = read_u16_be(packet.data() + 2);
    // The header size counts from behind the 4-byte hello header: with size 4, entries of 24 bytes
    // and 2 relays, the services start at 4 + 4 + 48 = 56.
    std::size_t at = kHelloHeaderBytes + headerSize + relays * entrySize;
    for (std::size_t k = 0; k < services; ++k, at += entrySize) {
        if (at + entrySize > packet.size()) break;
        ServiceMapEntry entry;
        entry.serviceId = packet[at];
        entry.serviceType = packet[at + 1];
        entry.flags = packet[at + 2];
        entry.relayNumber = packet[at + 3];
        entry.name = fixedText(packet, at + 4, 20);
        reply.services.push_back(std::move(entry));
    }
    return reply;
}

std::string unitIdHex(const std::array<std::uint8_t, 16>& unitId) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (std::uint8_t b : unitId) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

bool isPingReply(std::span<const std::uint8_t> packet, std::uint16_t sequence) {
    return packet.size() >= 4 && packet[0] == kCmdPingResponse && read_u16_be(packet.data() + 2) == sequence;
}

std::array<std::uint8_t, 2> encodeFirmwareQuery() { return {0xE5, 0x02}; }

// Accepts exactly three dot-separated decimal numbers after the two command bytes: "1.2.3" gives
// 10203.
int parseFirmwareReply(std::span<const std::uint8_t> reply) {
    if (reply.size() < 4 || reply.size() > 20 || reply[0] != 0xE6 || reply[1] != 0x02) {
        return kFirmwareReplyInvalid;
    }
    // The text may be zero-terminated inside the datagram.
    std::size_t end = 2;
    while (end < reply.size() && reply[end] != 0) ++end;
    long long parts[3] = {0, 0, 0};
    int part = 0;
    int digits = 0;
    for (std::size_t k = 2; k < end; ++k) {
        const std::uint8_t c = reply[k];
        if (c == '.') {
            // A dot needs a digit before it and may occur twice at most, which rejects ".1.2" and
            // "1..2".
            if (digits == 0 || part == 2) return kFirmwareReplyInvalid;
            ++part;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            // Nine digits keep the arithmetic below far from overflow.
            if (++digits > 9) return kFirmwareReplyInvalid;
            parts[part] = parts[part] * 10 + (c - '0');
        } else {
            return kFirmwareReplyInvalid;
        }
    }
    if (part != 2 || digits == 0) return kFirmwareReplyInvalid;
    const long long value = parts[0] * 10000 + parts[1] * 100 + parts[2];
    // Nine digits in the first part reach about 10^13, which fits long long but not the int
    // returned.
    if (value > INT_MAX) return kFirmwareReplyInvalid;
    return static_cast<int>(value);
}

// Flipping the top bit moves the centre 0x8000 to 0, 0x0000 to -32768 and 0xFFFF to 32767. `out`
// must have room for 12 bytes.
void encodeWaveSample(const helios::HeliosFramePoint& p, std::uint8_t* out) {
    // Positions travel as signed values; the Helios points are offset form.
    const std::uint16_t words[6] = {
        static_cast<std::uint16_t>(p.x ^ 0x8000), static_cast<std::uint16_t>(p.y ^ 0x8000), p.r, p.g, p.b, p.i};
    for (int k = 0; k < 6; ++k) net::write_u16_be(out + 2 * k, words[k]);
}

WaveStreamEncoder::WaveStreamEncoder(WaveStreamSettings settings) : settings_(settings) {
    // appendMessageHeader shifts the channel up by 8 bits; a value above 63 would reach the two
    // flag bits on top.
    settings_.channel &= 0x3F;
    settings_.clientGroup &= 0x0F;
    // The lower bound keeps the subtraction in samplesPerMessage from wrapping: the overhead is 44
    // bytes, so 128 still leaves room for 7 samples.
    settings_.maxDatagramBytes = std::clamp<std::size_t>(settings_.maxDatagramBytes, 128, kMaxUdpPayload);
}

// Counts the configuration for every message, though at most the first of a batch carries it. The
// default 1454 bytes give (1454 - 44) / 12 = 117 samples.
std::size_t WaveStreamEncoder::samplesPerMessage() const {
    const std::size_t overhead = kHelloHeaderBytes + kMessageHeaderBytes + kConfigHeaderBytes + kDescriptorBytes +
                                 kChunkHeaderBytes;
    // The message size field is 16 bits wide.
    const std::size_t room = std::min(settings_.maxDatagramBytes, kHelloHeaderBytes + 0xFFFF) - overhead;
    return room / kWaveSampleBytes;
}

void WaveStreamEncoder::setTimestamp(std::uint32_t timestampUs) {
    timestampUs_ = timestampUs;
    // The fraction belongs to the time line just left.
    durationRemainder_ = 0;
}

void WaveStreamEncoder::appendHeader(Bytes& out, std::uint8_t command) {
    const auto header = encodeHelloRequest(command, settings_.clientGroup, sequence_++);
    out.insert(out.end(), header.begin(), header.end());
}

void WaveStreamEncoder::appendMessageHeader(Bytes& out, std::size_t messageBytes, bool withConfig,
                                            std::uint8_t chunkType, std::uint32_t timestampUs) {
    // The size includes these 8 bytes but not the hello header before them. samplesPerMessage
    // keeps it within 16 bits.
    append_u16_be(out, static_cast<std::uint16_t>(messageBytes));
    // Channel 2 with a wave chunk gives 0x8201, and 0xC201 once the configuration bit is added.
    std::uint16_t content = kContentChannelMessage | static_cast<std::uint16_t>(settings_.channel << 8) | chunkType;
    if (withConfig) content |= kContentConfigFollows;
    append_u16_be(out, content);
    append_u32_be(out, timestampUs);
}

void WaveStreamEncoder::appendConfig(Bytes& out, std::uint8_t flags, bool withDescriptors) {
    // Counted in 4-byte words: 12 descriptors of 2 bytes make 6.
    out.push_back(withDescriptors ? static_cast<std::uint8_t>(kWaveDescriptors.size() / 2) : 0);
    out.push_back(flags);
    out.push_back(settings_.serviceId);
    out.push_back(kServiceModeContinuous);
    if (withDescriptors) {
        for (std::uint16_t tag : kWaveDescriptors) append_u16_be(out, tag);
    }
}

std::size_t WaveStreamEncoder::encodeWave(std::span<const helios::HeliosFramePoint> points, std::uint32_t pointRate,
                                          bool withConfig, std::vector<Bytes>& out) {
    if (points.empty() || pointRate == 0) return 0;
    // The remainder is in units of 1/rate, so it means nothing under another rate.
    if (pointRate != remainderRate_) {
        durationRemainder_ = 0;
        remainderRate_ = pointRate;
    }
    const std::size_t capacity = std::max<std::size_t>(1, samplesPerMessage());
    // Rounded up, then shared out evenly: 301 points at 117 per message make 3 messages of 101,
    // 100 and 100.
    const std::size_t messages = (points.size() + capacity - 1) / capacity;
    const std::size_t base = points.size() / messages;
    const std::size_t extra = points.size() % messages;

    std::size_t offset = 0;
    for (std::size_t m = 0; m < messages; ++m) {
        const std::size_t count = base + (m < extra ? 1 : 0);
        const bool config = withConfig && m == 0;
        // With 100 points per message at 30000 per second the durations are 3333, 3333 and 3334
        // us: the remainders 10000 and 20000 carry over until they fill one more microsecond.
        const std::uint64_t scaled = static_cast<std::uint64_t>(count) * 1'000'000 + durationRemainder_;
        // The field has 24 bits. A capped chunk also drops its remainder, since the exact time is
        // lost anyway.
        const std::uint64_t duration = std::min<std::uint64_t>(scaled / pointRate, kMaxChunkDurationUs);
        durationRemainder_ = scaled / pointRate > kMaxChunkDurationUs ? 0 : scaled % pointRate;

        const std::size_t messageBytes = kMessageHeaderBytes + (config ? kConfigHeaderBytes + kDescriptorBytes : 0) +
                                         kChunkHeaderBytes + count * kWaveSampleBytes;
        Bytes datagram;
        datagram.reserve(kHelloHeaderBytes + messageBytes);
        appendHeader(datagram, kCmdRtMessage);
        appendMessageHeader(datagram, messageBytes, config, kChunkWave, timestampUs_);
        if (config) appendConfig(datagram, kConfigRouting, true);
        datagram.push_back(0);  // chunk flags
        append_u24_be(datagram, static_cast<std::uint32_t>(duration));
        const std::size_t sampleAt = datagram.size();
        datagram.resize(sampleAt + count * kWaveSampleBytes);
        for (std::size_t k = 0; k < count; ++k) {
            encodeWaveSample(points[offset + k], datagram.data() + sampleAt + k * kWaveSampleBytes);
        }
        offset += count;
        // Advanced only after the header was written, so a message carries its own start time. The
        // 32-bit value wraps after about 71.6 minutes.
        timestampUs_ += static_cast<std::uint32_t>(duration);
        out.push_back(std::move(datagram));
    }
    return messages;
}

// Has no chunk bytes behind the configuration, so the datagram is 40 bytes long. It still uses up
// a sequence number.
Bytes WaveStreamEncoder::encodeKeepalive(std::uint32_t nowUs) {
    Bytes datagram;
    const std::size_t messageBytes = kMessageHeaderBytes + kConfigHeaderBytes + kDescriptorBytes;
    datagram.reserve(kHelloHeaderBytes + messageBytes);
    appendHeader(datagram, kCmdRtMessage);
    appendMessageHeader(datagram, messageBytes, true, kChunkVoid, nowUs);
    appendConfig(datagram, kConfigRouting, true);
    return datagram;
}

Bytes WaveStreamEncoder::encodeClose(std::uint32_t nowUs) {
    Bytes datagram;
    const std::size_t messageBytes = kMessageHeaderBytes + kConfigHeaderBytes;
    appendHeader(datagram, kCmdRtClose);
    appendMessageHeader(datagram, messageBytes, true, kChunkVoid, nowUs);
    appendConfig(datagram, kConfigClose, false);
    return datagram;
}

}  // namespace orvane::idn

/*
 * Turns sender structs into big-endian payload bytes and reads the host's replies back into
 * structs. The encoders append field by field, so the order of the write calls is the wire layout,
 * and they return the payload without a record header. The decoders check the size before they
 * read the fields and fill `out` only once the checks pass, so a false result leaves it unchanged.
 * makeTestPoints supplies repeatable input for the point encoder.
 */
#include "test_support/orvane/sender_codec.hpp"

namespace orvane::test {

using namespace orvane_wire;

Bytes encodeHelloPayload(const Hello& hello) {
    Bytes out;
    writeU32BE(out, kMagic);
    writeU8(out, kVersionMajor);
    writeU8(out, kVersionMinor);
    writeU16BE(out, hello.streamMode);
    writeU8(out, hello.userChannels);
    writeU8(out, 0);
    writeU32BE(out, hello.pointRate);
    // The length field has 16 bits, so a name must not exceed 65535 bytes. The fixed part is 16
    // bytes: a three-letter name gives a payload of 19.
    writeU16BE(out, static_cast<std::uint16_t>(hello.name.size()));
    out.insert(out.end(), hello.name.begin(), hello.name.end());
    return out;
}

Bytes encodePointDataPayload(const std::vector<ProtocolPoint>& points, std::uint8_t userChannels) {
    Bytes out;
    out.reserve(points.size() * pointWireSize(userChannels));
    for (const auto& p : points) {
        writeU16BE(out, static_cast<std::uint16_t>(p.x));
        writeU16BE(out, static_cast<std::uint16_t>(p.y));
        writeU16BE(out, p.r);
        writeU16BE(out, p.g);
        writeU16BE(out, p.b);
        writeU16BE(out, p.i);
        // Gives every point the same stride: with userChannels 4, a point holding two values gets
        // two zeros after them, and one holding six loses the last two.
        for (std::uint8_t c = 0; c < userChannels; ++c)
            writeU16BE(out, c < p.userChannels.size() ? p.userChannels[c] : 0);
    }
    return out;
}

Bytes encodeFrameMarkerPayload(const FrameMarker& marker) {
    Bytes out;
    writeU64BE(out, marker.reserved0);
    writeU64BE(out, marker.targetTimeOffsetNs);
    writeU32BE(out, marker.pointRate);
    writeU32BE(out, marker.pointCount);
    writeU32BE(out, marker.reserved1);
    return out;
}

Bytes encodeStreamConfigPayload(const StreamConfig& config) {
    Bytes out;
    writeU32BE(out, config.pointRate);
    writeU16BE(out, config.streamMode);
    writeU8(out, config.userChannels);
    writeU8(out, 0);
    writeU16BE(out, config.unused);
    return out;
}

Bytes encodeScannerSyncPayload(const ScannerSync& sync) {
    Bytes out;
    // The cast keeps the two's complement bits, so a delay of -1 ns is sent as eight 0xFF bytes.
    writeU64BE(out, static_cast<std::uint64_t>(sync.colourDelayNs));
    writeU8(out, sync.enabled ? 1 : 0);
    writeU8(out, 0);
    writeU8(out, 0);
    writeU8(out, 0);
    return out;
}

Bytes encodeClockValue(std::uint64_t value) {
    Bytes out;
    writeU64BE(out, value);
    return out;
}

bool decodeWelcomePayload(const std::vector<std::uint8_t>& payload, Welcome& out) {
    if (payload.size() != kWelcomeSize) return false;
    const std::uint8_t* p = payload.data();
    out.streamMode = readU16BE(p);
    out.userChannels = p[2];
    out.pointRate = readU32BE(p + 4);
    out.maxPointRate = readU32BE(p + 8);
    out.maxFramePoints = readU32BE(p + 12);
    out.maxRecordPayloadBytes = readU32BE(p + 16);
    out.clockBaseNs = readU64BE(p + 20);
    out.trailer = readU32BE(p + 28);
    return true;
}

bool decodeRejectPayload(const std::vector<std::uint8_t>& payload, Reject& out) {
    if (payload.size() < 4) return false;
    const std::size_t length = readU16BE(payload.data() + 2);
    // An exact match refuses both a cut text and trailing bytes: a length of 5 needs a payload of
    // 9.
    if (payload.size() != 4 + length) return false;
    out.code = readU16BE(payload.data());
    out.text.assign(reinterpret_cast<const char*>(payload.data() + 4), length);
    return true;
}

bool decodeAnnounceDatagram(const std::uint8_t* data, std::size_t size, Announce& out) {
    if (data == nullptr || size < kAnnounceFixedSize || readU32BE(data) != kMagic) return false;
    const std::size_t a = readU16BE(data + 28);
    const std::size_t b = readU16BE(data + 30);
    const std::size_t c = readU16BE(data + 32);
    const std::size_t d = readU16BE(data + 34);
    // The sum is taken in size_t, so four 16-bit lengths cannot wrap; lengths 4, 3, 0 and 9 need
    // exactly 16 bytes after the fixed part.
    if (size != kAnnounceFixedSize + a + b + c + d) return false;
    out.tcpPort = readU16BE(data + 6);
    out.layoutWord = readU16BE(data + 8);
    out.userChannels = data[10];
    out.busy = data[11];
    out.minPointRate = readU32BE(data + 12);
    out.maxPointRate = readU32BE(data + 16);
    out.maxFramePoints = readU32BE(data + 20);
    out.trailer = readU32BE(data + 24);
    const char* text = reinterpret_cast<const char*>(data + kAnnounceFixedSize);
    out.targetId.assign(text, a);
    out.displayName.assign(text + a, b);
    out.kind.assign(text + a + b, c);
    out.advertisedAddress.assign(text + a + b + c, d);
    return true;
}

std::vector<ProtocolPoint> makeTestPoints(std::size_t count, std::uint8_t userChannels, std::uint32_t seed) {
    std::vector<ProtocolPoint> points(count);
    std::uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // Takes the upper half because the low bits of a generator modulo 2^32 repeat after short
        // periods. With seed 0 the state starts at 1 and the first value is 15496.
        return static_cast<std::uint16_t>(state >> 16);
    };
    for (auto& p : points) {
        p.x = static_cast<std::int16_t>(next());
        p.y = static_cast<std::int16_t>(next());
        p.r = next();
        p.g = next();
        p.b = next();
        p.i = next();
        p.userChannels.resize(userChannels);
        for (auto& u : p.userChannels) u = next();
    }
    return points;
}

}  // namespace orvane::test

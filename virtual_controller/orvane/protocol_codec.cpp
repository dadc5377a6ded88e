/*
 * Turns the protocol's structs into big-endian bytes and received payloads back into structs. On
 * the sending side an encoder builds the payload and makeRecord() puts the framing header before
 * it, taking the number from CodecState, the only state kept between calls; the announcement is
 * returned without that header. Decoders check sizes before they read, because the readers do not,
 * and report failure through the return value and an error text. Points can be decoded in two
 * steps or in one; both routes share the size check and the conversions, so their results must
 * stay equal.
 */
#include "virtual_controller/orvane/protocol_codec.hpp"

#include <algorithm>

namespace orvane_link::virtual_controller::orvane_protocol {

using orvane::core::LaserPoint;

namespace {

// Texts on the wire carry a 16-bit length, so longer ones are cut.
std::string_view cutText(std::string_view text) { return text.substr(0, std::min(text.size(), kMaxTextLength)); }

// Adds the characters without a terminator; the reader depends on a length field written
// separately.
void appendText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The size check of the fixed-size payloads; `message` is the error otherwise.
bool hasFixedSize(const std::uint8_t* data, std::size_t size, std::size_t expected, const char* message,
                  std::string& error) {
    // A payload that is too long fails just like one that is too short. The error is written only
    // on failure, so after a success it may still hold an older text.
    if (data != nullptr && size == expected) return true;
    error = message;
    return false;
}

}  // namespace

// Lays out type, flags, payload length and sequence in 2 + 2 + 4 + 4 = 12 bytes, then the payload.
// An 8-byte clock value thus becomes a 20-byte record.
Bytes encodeRecord(std::uint16_t type, std::uint16_t flags, std::uint32_t sequence, const Bytes& payload) {
    Bytes out;
    out.reserve(kRecordHeaderSize + payload.size());
    writeU16BE(out, type);
    writeU16BE(out, flags);
    // Counts the payload alone, without the 12 header bytes, and must fit in 32 bits.
    writeU32BE(out, static_cast<std::uint32_t>(payload.size()));
    writeU32BE(out, sequence);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The number is used up when the record is built, not when it is sent, so records sharing a state
// must go out in the order they were made. The counter is a plain integer: callers on several
// threads have to take turns.
Bytes makeRecord(CodecState& state, std::uint16_t type, const Bytes& payload, std::uint16_t flags) {
    const std::uint32_t sequence = state.nextSequence++;  // wraps modulo 2^32
    return encodeRecord(type, flags, sequence, payload);
}

Bytes encodeWelcome(const Welcome& welcome) {
    Bytes out;
    out.reserve(kWelcomeSize);
    writeU16BE(out, welcome.streamMode);
    writeU8(out, welcome.userChannels);
    // A filler byte that puts pointRate at offset 4; without it every later field would shift and
    // the total would miss kWelcomeSize.
    writeU8(out, 0);
    writeU32BE(out, welcome.pointRate);
    writeU32BE(out, welcome.maxPointRate);
    writeU32BE(out, welcome.maxFramePoints);
    writeU32BE(out, welcome.maxRecordPayloadBytes);
    writeU64BE(out, welcome.clockBaseNs);
    writeU32BE(out, welcome.trailer);
    return out;
}

Bytes makeWelcome(CodecState& state, const Welcome& welcome) {
    return makeRecord(state, record_type::Welcome, encodeWelcome(welcome));
}

Bytes encodeReject(const Reject& reject) {
    // Cut before the length is written, so that field and text agree: a text of 70000 bytes goes
    // out as length 65535 and 65535 bytes.
    const std::string_view text = cutText(reject.text);
    Bytes out;
    out.reserve(4 + text.size());
    writeU16BE(out, reject.code);
    writeU16BE(out, static_cast<std::uint16_t>(text.size()));
    appendText(out, text);
    return out;
}

Bytes makeReject(CodecState& state, const Reject& reject) {
    return makeRecord(state, record_type::Reject, encodeReject(reject));
}

Bytes makeClockEcho(CodecState& state, std::uint64_t value) {
    Bytes payload;
    payload.reserve(kClockValueSize);
    writeU64BE(payload, value);
    return makeRecord(state, record_type::ClockEcho, payload);
}

Bytes encodeAnnounce(const Announce& announce) {
    const std::string_view id = cutText(announce.targetId);
    const std::string_view name = cutText(announce.displayName);
    const std::string_view kind = cutText(announce.kind);
    const std::string_view address = cutText(announce.advertisedAddress);
    Bytes out;
    out.reserve(kAnnounceFixedSize + id.size() + name.size() + kind.size() + address.size());
    writeU32BE(out, kMagic);
    writeU8(out, kVersionMajor);
    writeU8(out, kVersionMinor);
    writeU16BE(out, announce.tcpPort);
    writeU16BE(out, announce.layoutWord);
    writeU8(out, announce.userChannels);
    writeU8(out, announce.busy);
    writeU32BE(out, announce.minPointRate);
    writeU32BE(out, announce.maxPointRate);
    writeU32BE(out, announce.maxFramePoints);
    writeU32BE(out, announce.trailer);
    // All four lengths come before the first text, and the texts must follow in the same order for
    // a reader to split them. With lengths 4, 5, 3 and 0 the result has 36 + 12 = 48 bytes and the
    // name starts at offset 40.
    writeU16BE(out, static_cast<std::uint16_t>(id.size()));
    writeU16BE(out, static_cast<std::uint16_t>(name.size()));
    writeU16BE(out, static_cast<std::uint16_t>(kind.size()));
    writeU16BE(out, static_cast<std::uint16_t>(address.size()));
    appendText(out, id);
    appendText(out, name);
    appendText(out, kind);
    appendText(out, address);
    return out;
}

// Accepts any type and does not compare the announced length with size; the caller must do that
// before touching the payload.
bool decodeRecordHeader(const std::uint8_t* data, std::size_t size, RecordHeader& out, std::string& error) {
    if (data == nullptr) {
        error = "null record buffer";
        return false;
    }
    if (size < kRecordHeaderSize) {
        error = "incomplete record header";
        return false;
    }
    out.type = readU16BE(data);
    out.flags = readU16BE(data + 2);
    out.length = readU32BE(data + 4);
    out.sequence = readU32BE(data + 8);
    return true;
}

// Writes to out only after all checks have passed. The minor version at offset 4 + 1 is not
// examined, so hellos that differ only there are accepted.
bool decodeHello(const std::uint8_t* data, std::size_t size, Hello& out, std::string& error) {
    if (data == nullptr || size < kHelloFixedSize) {
        error = "invalid hello payload size";
        return false;
    }
    if (readU32BE(data) != kMagic) {
        error = "invalid protocol magic";
        return false;
    }
    if (data[4] != kVersionMajor) {
        error = "unsupported protocol major version";
        return false;
    }
    const std::size_t nameLength = readU16BE(data + 14);
    // The match must be exact: a 5-byte name needs 21 bytes in all, and 20 or 22 are refused. This
    // also keeps the name copy below inside the buffer.
    if (size != kHelloFixedSize + nameLength) {
        error = "hello name length does not match payload size";
        return false;
    }
    // Mode, channel count and rate are passed on as received, without range checks; the byte at
    // offset 9 is skipped.
    out.streamMode = readU16BE(data + 6);
    out.userChannels = data[8];
    out.pointRate = readU32BE(data + 10);
    out.name.assign(reinterpret_cast<const char*>(data + kHelloFixedSize), nameLength);
    return true;
}

namespace {

// Shared size checks of both point decoders; returns the point count.
bool checkPointPayload(const std::uint8_t* data, std::size_t size, std::uint8_t userChannels, std::size_t& count,
                       std::string& error) {
    // Null is accepted together with size 0, which then counts as a valid payload of no points.
    if (data == nullptr && size != 0) {
        error = "null point payload";
        return false;
    }
    // The stride is at least 12, so the modulo never divides by zero. With two user channels it is
    // 16: 48 bytes are 3 points, 50 bytes are an error.
    const std::size_t stride = pointWireSize(userChannels);
    if (size % stride != 0) {
        error = "point payload is not aligned to negotiated sample size";
        return false;
    }
    count = size / stride;
    return true;
}

// Dividing by 65535 rather than 65536 makes full scale exactly 1.0.
inline float colourToUnit(std::uint16_t v) { return static_cast<float>(v) / 65535.0f; }

}  // namespace

bool decodePointData(const std::uint8_t* data, std::size_t size, std::uint8_t userChannels,
                     std::vector<ProtocolPoint>& out, std::string& error) {
    // Cleared before the check, so a refused payload leaves no points from an earlier call.
    out.clear();
    std::size_t count = 0;
    if (!checkPointPayload(data, size, userChannels, count, error)) return false;
    out.reserve(count);
    const std::uint8_t* p = data;
    for (std::size_t n = 0; n < count; ++n) {
        ProtocolPoint point;
        // The cast reads the 16 bits as two's complement: 0x8000 becomes -32768 and 0xFFFF becomes
        // -1.
        point.x = static_cast<std::int16_t>(readU16BE(p));
        point.y = static_cast<std::int16_t>(readU16BE(p + 2));
        point.r = readU16BE(p + 4);
        point.g = readU16BE(p + 6);
        point.b = readU16BE(p + 8);
        point.i = readU16BE(p + 10);
        p += 12;
        if (userChannels != 0) {
            point.userChannels.resize(userChannels);
            // The loop moves p along with c, so it ends on the next point, 12 + 2 * userChannels
            // bytes after this one began.
            for (std::uint8_t c = 0; c < userChannels; ++c, p += 2) point.userChannels[c] = readU16BE(p);
        }
        out.push_back(std::move(point));
    }
    return true;
}

bool decodeFrameMarker(const std::uint8_t* data, std::size_t size, FrameMarker& out, std::string& error) {
    if (!hasFixedSize(data, size, kFrameMarkerSize, "invalid frame marker payload size", error)) return false;
    out.reserved0 = readU64BE(data);
    out.targetTimeOffsetNs = readU64BE(data + 8);
    out.pointRate = readU32BE(data + 16);
    out.pointCount = readU32BE(data + 20);
    out.reserved1 = readU32BE(data + 24);
    return true;
}

bool decodeStreamConfig(const std::uint8_t* data, std::size_t size, StreamConfig& out, std::string& error) {
    if (!hasFixedSize(data, size, kStreamConfigSize, "invalid stream config payload size", error)) return false;
    out.pointRate = readU32BE(data);
    out.streamMode = readU16BE(data + 4);
    // The byte at offset 7 is skipped; the next field starts at 8.
    out.userChannels = data[6];
    out.unused = readU16BE(data + 8);
    return true;
}

bool decodeScannerSync(const std::uint8_t* data, std::size_t size, ScannerSync& out, std::string& error) {
    if (!hasFixedSize(data, size, kScannerSyncSize, "invalid scanner sync payload size", error)) return false;
    // The delay is signed, so a value with the top bit set comes out negative.
    out.colourDelayNs = static_cast<std::int64_t>(readU64BE(data));
    // Any non-zero byte enables the sync; the last three bytes are ignored.
    out.enabled = data[8] != 0;
    return true;
}

float protocolCoordinateToUnit(std::int16_t raw) {
    // The negative range has one step more than the positive one: -32768 / 32767 would fall just
    // below -1. Both -32768 and -32767 therefore give -1.0.
    if (raw == -32768) return -1.0f;
    return std::clamp(static_cast<float>(raw) / 32767.0f, -1.0f, 1.0f);
}

std::vector<LaserPoint> protocolPointsToLaserPoints(const std::vector<ProtocolPoint>& points) {
    std::vector<LaserPoint> out;
    out.reserve(points.size());
    for (const auto& p : points) {
        LaserPoint lp;
        lp.x = protocolCoordinateToUnit(p.x);
        lp.y = protocolCoordinateToUnit(p.y);
        lp.r = colourToUnit(p.r);
        lp.g = colourToUnit(p.g);
        lp.b = colourToUnit(p.b);
        lp.i = colourToUnit(p.i);
        // A missing user channel reads as 0, and channels after the second are dropped because
        // LaserPoint receives only two here.
        lp.u1 = p.userChannels.size() >= 1 ? colourToUnit(p.userChannels[0]) : 0.0f;
        lp.u2 = p.userChannels.size() >= 2 ? colourToUnit(p.userChannels[1]) : 0.0f;
        out.push_back(lp);
    }
    return out;
}

// Skips the intermediate ProtocolPoint and its per-point channel vector. A change to a field or
// conversion here has to be made in the two-step route too, since the record fuzzer traps when the
// results differ.
bool decodePointDataToLaserPoints(const std::uint8_t* data, std::size_t size, std::uint8_t userChannels,
                                  std::vector<LaserPoint>& out, std::string& error) {
    out.clear();
    std::size_t count = 0;
    if (!checkPointPayload(data, size, userChannels, count, error)) return false;
    // Sized once and then filled in place; a caller that passes the same vector again reuses its
    // capacity.
    out.resize(count);
    const std::size_t stride = pointWireSize(userChannels);
    const std::uint8_t* p = data;
    LaserPoint* o = out.data();
    // Stepping by the full stride passes over unread channels: with three, each point takes 18
    // bytes and the last two are ignored.
    for (std::size_t n = 0; n < count; ++n, p += stride, ++o) {
        o->x = protocolCoordinateToUnit(static_cast<std::int16_t>(readU16BE(p)));
        o->y = protocolCoordinateToUnit(static_cast<std::int16_t>(readU16BE(p + 2)));
        o->r = colourToUnit(readU16BE(p + 4));
        o->g = colourToUnit(readU16BE(p + 6));
        o->b = colourToUnit(readU16BE(p + 8));
        o->i = colourToUnit(readU16BE(p + 10));
        // Offsets 12 and 14 belong to this point only if the channels exist; otherwise they lie in
        // the next point or past the end.
        o->u1 = userChannels >= 1 ? colourToUnit(readU16BE(p + 12)) : 0.0f;
        o->u2 = userChannels >= 2 ? colourToUnit(readU16BE(p + 14)) : 0.0f;
    }
    return true;
}

}  // namespace orvane_link::virtual_controller::orvane_protocol

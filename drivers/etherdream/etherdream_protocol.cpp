/*
 * Turns Ether Dream records into structs and back by reading and writing fields at fixed byte
 * offsets, and renders them as text for logs and names. Parsers check pointer and length once,
 * then read without further checks; the reply and the broadcast both embed a status, which one
 * shared pair of functions reads and writes. State bytes stay raw numbers, so unknown values
 * survive parsing. Points take one path: floats are clamped and scaled to integers, then laid out
 * as 18 bytes.
 */
#include "drivers/etherdream/etherdream_protocol.hpp"

#include "core/net/byte_order.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace orvane::etherdream {

namespace {

using net::read_u16_le;
using net::read_u32_le;
using net::write_u16_le;
using net::write_u32_le;

const char* lightEngineName(std::uint8_t state) {
    switch (state) {
        case 0: return "ready";
        case 1: return "warmup";
        case 2: return "cooldown";
        case 3: return "estop";
        default: return "unknown";
    }
}

const char* playbackName(std::uint8_t state) {
    switch (state) {
        case 0: return "idle";
        case 1: return "prepared";
        case 2: return "playing";
        case 3: return "paused";
        default: return "unknown";
    }
}

std::string upperHex(unsigned value) {
    // Eight hex digits and the NUL at most, so 16 bytes are enough.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", value);
    return buf;
}

}  // namespace

std::optional<EtherDreamStatus> parseEtherDreamStatus(const std::uint8_t* data, std::size_t length) {
    // The length test covers every offset read below: the last field starts at 16 and takes 4
    // bytes.
    if (data == nullptr || length < kStatusSize) return std::nullopt;
    EtherDreamStatus s;
    s.protocol = data[0];
    s.lightEngineState = data[1];
    s.playbackState = data[2];
    s.source = data[3];
    s.lightEngineFlags = read_u16_le(data + 4);
    s.playbackFlags = read_u16_le(data + 6);
    s.sourceFlags = read_u16_le(data + 8);
    s.bufferFullness = read_u16_le(data + 10);
    s.pointRate = read_u32_le(data + 12);
    s.pointCount = read_u32_le(data + 16);
    return s;
}

std::optional<EtherDreamResponse> parseEtherDreamResponse(const std::uint8_t* data, std::size_t length) {
    // Two leading bytes and a 20-byte status make up the 22.
    if (data == nullptr || length < kResponseSize) return std::nullopt;
    EtherDreamResponse r;
    r.response = data[0];
    r.command = data[1];
    // A whole status: its parse cannot fail.
    r.status = *parseEtherDreamStatus(data + 2, kStatusSize);  // NOLINT(bugprone-unchecked-optional-access)
    return r;
}

std::optional<EtherDreamBroadcast> parseEtherDreamBroadcast(const std::uint8_t* data, std::size_t length) {
    // 16 bytes of identity and limits, then the 20-byte status, make 36.
    if (data == nullptr || length < kBroadcastSize) return std::nullopt;
    EtherDreamBroadcast b;
    std::copy(data, data + 6, b.mac.begin());
    b.hardwareRevision = read_u16_le(data + 6);
    b.softwareRevision = read_u16_le(data + 8);
    b.bufferCapacity = read_u16_le(data + 10);
    b.maxPointRate = read_u32_le(data + 12);
    // A whole status: its parse cannot fail.
    b.status = *parseEtherDreamStatus(data + 16, kStatusSize);  // NOLINT(bugprone-unchecked-optional-access)
    return b;
}

// Uses the same offsets as parseEtherDreamStatus; change both together or a round trip breaks. The
// caller provides the room, as no length is checked.
void writeEtherDreamStatus(const EtherDreamStatus& s, std::uint8_t* out) {
    out[0] = s.protocol;
    out[1] = s.lightEngineState;
    out[2] = s.playbackState;
    out[3] = s.source;
    write_u16_le(out + 4, s.lightEngineFlags);
    write_u16_le(out + 6, s.playbackFlags);
    write_u16_le(out + 8, s.sourceFlags);
    write_u16_le(out + 10, s.bufferFullness);
    write_u32_le(out + 12, s.pointRate);
    write_u32_le(out + 16, s.pointCount);
}

std::array<std::uint8_t, kResponseSize> encodeEtherDreamResponse(const EtherDreamResponse& r) {
    std::array<std::uint8_t, kResponseSize> out{};
    out[0] = r.response;
    out[1] = r.command;
    writeEtherDreamStatus(r.status, out.data() + 2);
    return out;
}

std::array<std::uint8_t, kBroadcastSize> encodeEtherDreamBroadcast(const EtherDreamBroadcast& b) {
    std::array<std::uint8_t, kBroadcastSize> out{};
    std::copy(b.mac.begin(), b.mac.end(), out.begin());
    write_u16_le(out.data() + 6, b.hardwareRevision);
    write_u16_le(out.data() + 8, b.softwareRevision);
    write_u16_le(out.data() + 10, b.bufferCapacity);
    write_u32_le(out.data() + 12, b.maxPointRate);
    writeEtherDreamStatus(b.status, out.data() + 16);
    return out;
}

bool playbackUnderflow(const EtherDreamStatus& status) { return (status.playbackFlags & kPlaybackFlagUnderflow) != 0; }

bool lightEngineReady(const EtherDreamStatus& status) {
    return status.lightEngineState == static_cast<std::uint8_t>(LightEngineState::Ready);
}

bool isPlaying(const EtherDreamStatus& status) {
    return status.playbackState == static_cast<std::uint8_t>(PlaybackState::Playing);
}

// A playing unit might give "lt=ready pb=playing buffer=900 rate=30000 count=5 flags{le=0x0 pb=0x1
// src=0x0}".
std::string etherDreamStatusText(const EtherDreamStatus& s) {
    std::string text;
    text.reserve(128);
    text += "lt=";
    text += lightEngineName(s.lightEngineState);
    text += " pb=";
    text += playbackName(s.playbackState);
    text += " buffer=" + std::to_string(s.bufferFullness);
    text += " rate=" + std::to_string(s.pointRate);
    text += " count=" + std::to_string(s.pointCount);
    text += " flags{le=0x" + upperHex(s.lightEngineFlags);
    text += " pb=0x" + upperHex(s.playbackFlags);
    text += " src=0x" + upperHex(s.sourceFlags);
    text += "}";
    return text;
}

std::int16_t coordinateToI16(float v) {
    // NaN has to go first: clamp would pass it through and lround has no defined result for it.
    // Infinities also become 0, not the edge.
    if (!std::isfinite(v)) v = 0.0f;
    v = std::clamp(v, -1.0f, 1.0f);
    // 1.0 gives 32767 and -1.0 gives -32767, so the scale is symmetric and -32768 is not produced;
    // 0.5 gives 16383.5, rounded away from zero to 16384.
    const long rounded = std::lround(v * 32767.0f);
    return static_cast<std::int16_t>(std::clamp<long>(rounded, -32768, 32767));
}

// Same steps as coordinateToI16 over 0 to 1: negative, NaN and infinite input turn the channel
// off, 0.5 gives 32767.5 and so 32768, and 1.0 gives 65535.
std::uint16_t colorToU16(float v) {
    if (!std::isfinite(v)) v = 0.0f;
    v = std::clamp(v, 0.0f, 1.0f);
    const long rounded = std::lround(v * 65535.0f);
    return static_cast<std::uint16_t>(std::clamp<long>(rounded, 0, 65535));
}

EtherDreamPoint toEtherDreamPoint(const core::LaserPoint& p) {
    EtherDreamPoint out;
    out.control = 0;
    out.x = coordinateToI16(p.x);
    out.y = coordinateToI16(p.y);
    out.r = colorToU16(p.r);
    out.g = colorToU16(p.g);
    out.b = colorToU16(p.b);
    out.i = colorToU16(p.i);
    out.u1 = colorToU16(p.u1);
    out.u2 = colorToU16(p.u2);
    return out;
}

void writeEtherDreamPoint(const EtherDreamPoint& p, std::uint8_t* out) {
    write_u16_le(out + 0, p.control);
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE and goes out as FE FF.
    write_u16_le(out + 2, static_cast<std::uint16_t>(p.x));
    write_u16_le(out + 4, static_cast<std::uint16_t>(p.y));
    write_u16_le(out + 6, p.r);
    write_u16_le(out + 8, p.g);
    write_u16_le(out + 10, p.b);
    write_u16_le(out + 12, p.i);
    write_u16_le(out + 14, p.u1);
    write_u16_le(out + 16, p.u2);
}

EtherDreamPoint readEtherDreamPoint(const std::uint8_t* in) {
    EtherDreamPoint p;
    p.control = read_u16_le(in + 0);
    // Undoes the cast of the writer, so 0xFFFE reads back as -2.
    p.x = static_cast<std::int16_t>(read_u16_le(in + 2));
    p.y = static_cast<std::int16_t>(read_u16_le(in + 4));
    p.r = read_u16_le(in + 6);
    p.g = read_u16_le(in + 8);
    p.b = read_u16_le(in + 10);
    p.i = read_u16_le(in + 12);
    p.u1 = read_u16_le(in + 14);
    p.u2 = read_u16_le(in + 16);
    return p;
}

std::string hexBytes(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 3);
    for (std::size_t k = 0; k < length; ++k) {
        if (k != 0) out += ' ';
        out += kDigits[data[k] >> 4];
        out += kDigits[data[k] & 0x0F];
    }
    return out;
}

std::string cleanVersionReply(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr) return {};
    std::string text(length, ' ');
    for (std::size_t k = 0; k < length; ++k) {
        // Kept unsigned, because isprint is undefined for negative values other than EOF.
        const unsigned char c = data[k];
        // A NUL does not end the text: "1", NUL, "2" comes out as "1 2".
        text[k] = (c == 0 || !std::isprint(c)) ? ' ' : static_cast<char>(c);
    }
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    // Empty input and input without a visible character both end here.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Hardware revision 0 gets the base port plus its software revision: 7765 and 2 give 7767. The sum
// is made in 32 bits so that it cannot wrap; above 65535, as with 7765 + 60000, the base port is
// used.
std::uint16_t devicePortFor(std::uint16_t hardwareRevision, std::uint16_t softwareRevision, std::uint16_t basePort) {
    if (hardwareRevision != 0) return basePort;
    const std::uint32_t sum = static_cast<std::uint32_t>(basePort) + softwareRevision;
    return sum <= 65535 ? static_cast<std::uint16_t>(sum) : basePort;
}

core::ControllerAvailability availabilityFor(std::uint8_t playbackState) {
    switch (playbackState) {
        case 0: return core::ControllerAvailability::Idle;
        // Prepared, playing and paused all count as in use.
        case 1:
        case 2:
        case 3: return core::ControllerAvailability::Active;
        default: return core::ControllerAvailability::Unknown;
    }
}

bool macIsZero(const std::array<std::uint8_t, 6>& mac) {
    return std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
}

std::string controllerIdFor(const std::array<std::uint8_t, 6>& mac, std::string_view senderAddress) {
    // Without a MAC all such units would share one id, so the sender's address tells them apart.
    if (macIsZero(mac)) return "etherdream-" + std::string(senderAddress);
    char buf[16];
    // All six bytes in order, so 00 04 A3 12 34 56 gives "0004A3123456"; 12 digits and the NUL
    // fit.
    std::snprintf(buf, sizeof buf, "%04X%04X%04X", static_cast<unsigned>((mac[0] << 8) | mac[1]),
                  static_cast<unsigned>((mac[2] << 8) | mac[3]), static_cast<unsigned>((mac[4] << 8) | mac[5]));
    return buf;
}

std::string displayNameFor(const std::array<std::uint8_t, 6>& mac, std::string_view senderAddress) {
    if (macIsZero(mac)) return "Ether Dream " + std::string(senderAddress);
    char buf[16];
    // Only the last three bytes, in lower case: 12 AB 56 gives "12ab56". Two units can share this
    // name, so controllerIdFor is the one to compare.
    std::snprintf(buf, sizeof buf, "%06x", static_cast<unsigned>((mac[3] << 16) | (mac[4] << 8) | mac[5]));
    return std::string("Ether Dream ") + buf;
}

// Revisions 2 and 5 give "hw2-sw5".
std::string versionTextFor(std::uint16_t hardwareRevision, std::uint16_t softwareRevision) {
    return "hw" + std::to_string(hardwareRevision) + "-sw" + std::to_string(softwareRevision);
}

}  // namespace orvane::etherdream

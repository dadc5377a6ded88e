/*
 * Builds IDN packets byte by byte in big-endian order and reads the server's replies back into
 * structs. Samples are packed by a field list derived from the descriptor tags, get a chunk header
 * in front, are wrapped by channelMessage() and finally by rtPacket(), so each layer only prepends
 * its own bytes. The free functions keep no state. StreamWriter adds what must carry over between
 * packets: the sequence number, the running timestamp and the mode last configured, which decides
 * whether a message repeats the configuration.
 */
#include "test_support/idn/idn_stream_encoder.hpp"

#include <algorithm>

#include "core/net/byte_order.hpp"
#include "core/net/idn_hello_commands.hpp"

namespace orvane::test::idn {

using namespace orvane::idn;
using net::append_u16_be;
using net::append_u24_be;
using net::append_u32_be;
using net::read_u16_be;
using net::read_u32_be;

namespace {

enum class FieldKind { X, Y, Colour, DrawControl, Other };
// One packed field of a sample: width is in bytes, and wavelength has a meaning only for Colour.
struct PackField {
    FieldKind kind;
    std::uint16_t wavelength;
    std::size_t width;
};

// Turns the tag list into the fields of one sample, in tag order, which is also their byte order.
// Tags outside the ranges below add no field and no bytes.
std::vector<PackField> packFields(const std::vector<std::uint16_t>& tags) {
    std::vector<PackField> fields;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const std::uint16_t tag = tags[i];
        if (tag <= 0x0FFF) {
            // The low four bits count the tags that follow as parameters, so 0x0012 skips the next
            // two and the padding tag 0x0000 skips none.
            i += tag & 0xFu;  // parameter tags
        } else if (tag >= 0x4000 && tag <= 0x400F) {
            fields.push_back({FieldKind::Other, 0, 1});
        } else if (tag >= 0x4010 && tag <= 0x401F) {
            // A precision tag widens the field before it by one byte: kTagX then kTagPrecision16
            // gives a single X field of width 2. With no field before it, it is ignored.
            if (!fields.empty()) ++fields.back().width;
        } else if (tag >= 0x4100 && tag <= 0x41FF) {
            const unsigned low = tag & 0xFu;
            fields.push_back({low <= 1 ? FieldKind::DrawControl : FieldKind::Other, 0, 1});
        } else if (tag >= 0x4200 && tag <= 0x420F) {
            fields.push_back({(tag & 0xF) == 0 ? FieldKind::X : FieldKind::Other, 0, 1});
        } else if (tag >= 0x4210 && tag <= 0x421F) {
            fields.push_back({(tag & 0xF) == 0 ? FieldKind::Y : FieldKind::Other, 0, 1});
        } else if (tag >= 0x4220 && tag <= 0x42FF) {
            fields.push_back({FieldKind::Other, 0, 1});
        } else if (tag >= 0x5000 && tag <= 0x53FF) {
            // The low ten bits hold the wavelength, so kTagRed (0x527E) yields 638, the key
            // colourValue() looks up.
            fields.push_back({FieldKind::Colour, static_cast<std::uint16_t>(tag & 0x3FF), 1});
        } else if (tag >= 0x5C00 && tag <= 0x5CFF) {
            fields.push_back({FieldKind::Other, 0, 1});
        }
    }
    return fields;
}

// A wavelength without a matching member gives 0; its field still takes up its bytes, which keeps
// the later fields in place.
std::uint16_t colourValue(const TestSample& s, std::uint16_t wavelength) {
    switch (wavelength) {
        case 638: return s.red;
        case 532: return s.green;
        case 460: return s.blue;
        case 445: return s.deepBlue;
        case 577: return s.yellow;
        case 488: return s.cyan;
        default: return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------- samples

std::size_t SampleLayout::sampleBytes() const {
    std::size_t n = 0;
    for (const auto& f : packFields(tags)) n += f.width;
    return n;
}

// An odd count gets one padding tag, as configurations are counted in 32-bit words: the seven tags
// of layoutXY16RGB8() become eight, or four words. The padding adds nothing to sampleBytes().
SampleLayout layoutFromTags(std::vector<std::uint16_t> tags) {
    if (tags.size() % 2 != 0) tags.push_back(kTagNop);
    return SampleLayout{std::move(tags)};
}

SampleLayout layoutXY16RGB8() {
    return layoutFromTags({kTagX, kTagPrecision16, kTagY, kTagPrecision16, kTagRed, kTagGreen, kTagBlue});
}

SampleLayout layoutXY16RGB16() {
    return layoutFromTags({kTagX, kTagPrecision16, kTagY, kTagPrecision16, kTagRed, kTagPrecision16, kTagGreen,
                           kTagPrecision16, kTagBlue, kTagPrecision16});
}

Bytes packSamples(const SampleLayout& layout, const std::vector<TestSample>& samples) {
    const auto fields = packFields(layout.tags);
    Bytes out;
    out.reserve(samples.size() * layout.sampleBytes());
    for (const TestSample& s : samples) {
        for (const PackField& f : fields) {
            std::uint16_t value = 0;
            switch (f.kind) {
                case FieldKind::X: value = static_cast<std::uint16_t>(s.x); break;
                case FieldKind::Y: value = static_cast<std::uint16_t>(s.y); break;
                case FieldKind::Colour: value = colourValue(s, f.wavelength); break;
                // Moved to the high byte, because a one-byte field sends only that half: 0x12
                // becomes 0x1200 and goes out as 0x12.
                case FieldKind::DrawControl: value = static_cast<std::uint16_t>(s.drawControl << 8); break;
                case FieldKind::Other: value = 0; break;
            }
            // One-byte fields drop the low half, so a colour of 0xABCD is sent as 0xAB. Wider ones
            // send both bytes, and anything past the second is filled with zeros.
            if (f.width == 1) {
                out.push_back(static_cast<std::uint8_t>(value >> 8));
            } else {
                append_u16_be(out, value);
                out.insert(out.end(), f.width - 2, 0);
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- IDN-Stream

Bytes channelMessage(std::uint8_t channel, std::uint8_t chunkType, std::uint32_t timestamp, const ChannelConfig* config,
                     const Bytes& payload, bool cclf) {
    Bytes out;
    std::vector<std::uint16_t> tags;
    if (config != nullptr) {
        tags = config->tags;
        // Padded here too, since a ChannelConfig can be filled by hand without passing through
        // layoutFromTags().
        if (tags.size() % 2 != 0) tags.push_back(kTagNop);
    }
    // Four fixed bytes, then two per tag. With eight tags this is 20, so a payload of 74 bytes
    // makes a total of 8 + 20 + 74 = 102. The total counts the header itself and is stored in 16
    // bits, so a message must not exceed 65535 bytes.
    const std::size_t configBytes = config != nullptr ? 4 + tags.size() * 2 : 0;
    const std::size_t total = 8 + configBytes + payload.size();
    out.reserve(total);
    append_u16_be(out, static_cast<std::uint16_t>(total));
    // The channel sits in bits 8 to 13 and the chunk type in the low byte. Channel 5 with a wave
    // chunk gives 0x8501, or 0xC501 once 0x4000 is set below for a configuration.
    std::uint16_t contentId = 0x8000 | static_cast<std::uint16_t>((channel & 0x3F) << 8) | chunkType;
    if (config != nullptr || cclf) contentId |= 0x4000;
    append_u16_be(out, contentId);
    append_u32_be(out, timestamp);
    if (config != nullptr) {
        // The count is in 32-bit words, hence half the number of tags.
        out.push_back(static_cast<std::uint8_t>(tags.size() / 2));
        // Masked so that a stray bit in serviceDataMatch cannot switch on routing or closing,
        // which have the low bits.
        std::uint8_t flags = config->serviceDataMatch & 0x30;
        if (config->routing) flags |= 0x01;
        if (config->closeChannel) flags |= 0x02;
        out.push_back(flags);
        out.push_back(config->serviceId);
        out.push_back(config->serviceMode);
        for (std::uint16_t t : tags) append_u16_be(out, t);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes sampleChunkHeader(std::uint8_t flags, std::uint32_t durationUs) {
    Bytes out{flags};
    append_u24_be(out, durationUs);
    return out;
}

Bytes waveChunk(std::uint8_t channel, std::uint32_t timestamp, std::uint32_t durationUs, const Bytes& samples,
                const ChannelConfig* config, std::uint8_t chunkFlags) {
    Bytes payload = sampleChunkHeader(chunkFlags, durationUs);
    payload.insert(payload.end(), samples.begin(), samples.end());
    return channelMessage(channel, kChunkWave, timestamp, config, payload);
}

Bytes frameChunk(std::uint8_t channel, std::uint32_t timestamp, std::uint32_t durationUs, const Bytes& samples,
                 const ChannelConfig* config, bool once, std::uint8_t chunkFlags) {
    // Bit 0 marks a frame to be shown once; it is added to whatever flags the caller gave.
    Bytes payload = sampleChunkHeader(static_cast<std::uint8_t>(chunkFlags | (once ? 1 : 0)), durationUs);
    payload.insert(payload.end(), samples.begin(), samples.end());
    return channelMessage(channel, kChunkFrame, timestamp, config, payload);
}

Bytes frameSequel(std::uint8_t channel, std::uint32_t sequence, const Bytes& bytes, bool last) {
    // A sequel has no configuration and no sample chunk header. Its sequence number takes the
    // timestamp's place, and the end of the frame is marked through the cclf argument.
    return channelMessage(channel, kChunkFrameSequel, sequence, nullptr, bytes, last);
}

std::vector<Bytes> fragmentedFrame(std::uint8_t channel, std::uint32_t timestamp, std::uint32_t durationUs,
                                   const Bytes& samples, std::size_t maxSampleBytesPerMessage,
                                   const ChannelConfig* config, bool once) {
    std::vector<Bytes> out;
    // At least one byte per message, or a limit of 0 would keep the loop below from ever
    // advancing.
    const std::size_t step = std::max<std::size_t>(1, maxSampleBytesPerMessage);
    const std::size_t firstLen = std::min(step, samples.size());
    Bytes first = sampleChunkHeader(once ? 1 : 0, durationUs);
    first.insert(first.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(firstLen));
    out.push_back(channelMessage(channel, kChunkFrameFirstFragment, timestamp, config, first));
    std::size_t at = firstLen;
    std::uint32_t sequence = timestamp + 1;
    // The body runs at least once, so a frame that fits the first fragment is still followed by an
    // empty sequel that marks its end. With 25 bytes and a step of 10, the first fragment takes 10
    // and the sequels 10 and 5, numbered timestamp + 1 and + 2. Cuts fall on bytes, not on sample
    // borders.
    do {
        const std::size_t len = std::min(step, samples.size() - at);
        Bytes part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
        out.push_back(frameSequel(channel, sequence++, part, at >= samples.size()));
    } while (at < samples.size());
    return out;
}

Bytes voidChunk(std::uint8_t channel, std::uint32_t timestamp, const ChannelConfig* config) {
    return channelMessage(channel, kChunkVoid, timestamp, config, {});
}

// ---------------------------------------------------------------- IDN-Hello

Bytes helloHeader(std::uint8_t command, std::uint8_t flags, std::uint16_t sequence) {
    Bytes out{command, flags};
    append_u16_be(out, sequence);
    return out;
}

Bytes pingRequest(std::uint16_t sequence, const Bytes& payload, std::uint8_t flags) {
    Bytes out = helloHeader(kCmdPingRequest, flags, sequence);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes groupRequest(std::uint16_t sequence, std::uint8_t structSize, std::uint8_t operation, std::uint8_t flags) {
    Bytes out = helloHeader(kCmdGroupRequest, flags, sequence);
    if (structSize == 0) return out;
    Bytes body(structSize, 0);
    body[0] = structSize;
    // A structure of one byte has room for its size only.
    if (structSize > 1) body[1] = operation;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes scanRequest(std::uint16_t sequence, std::uint8_t flags) { return helloHeader(kCmdScanRequest, flags, sequence); }

Bytes serviceMapRequest(std::uint16_t sequence, std::uint8_t flags) {
    return helloHeader(kCmdServiceMapRequest, flags, sequence);
}

Bytes rtPacket(std::uint8_t command, std::uint8_t clientGroup, std::uint16_t sequence, const Bytes& message) {
    // The client group travels in the low four bits of the flags byte.
    Bytes out = helloHeader(command, clientGroup & 0x0F, sequence);
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes abortRequest(std::uint8_t clientGroup, std::uint16_t sequence) {
    return helloHeader(kCmdRtAbort, clientGroup & 0x0F, sequence);
}

// ---------------------------------------------------------------- replies

std::optional<ScanReply> parseScanReply(const Bytes& p) {
    // The 4-byte header plus a 40-byte structure whose first byte states its size. The exact
    // length check makes the fixed offsets below valid.
    if (p.size() != 44 || p[0] != kCmdScanResponse || p[4] != 40) return std::nullopt;
    ScanReply r;
    r.protocolVersion = p[5];
    r.status = p[6];
    std::copy(p.begin() + 8, p.begin() + 24, r.unitId);
    // The name fills up to 20 bytes and ends at the first zero; a full field needs no terminator.
    for (std::size_t i = 24; i < 44 && p[i] != 0; ++i) r.hostName.push_back(static_cast<char>(p[i]));
    return r;
}

std::optional<std::vector<ServiceEntry>> parseServiceMapReply(const Bytes& p) {
    if (p.size() < 8 || p[0] != kCmdServiceMapResponse || p[4] != 4 || p[5] != 24) return std::nullopt;
    const std::size_t relays = p[6];
    const std::size_t services = p[7];
    // The length must match the two counts exactly, so no entry is read past the end: one relay
    // and two services need 8 + 24 * 3 = 80 bytes.
    if (p.size() != 8 + 24 * (relays + services)) return std::nullopt;
    std::vector<ServiceEntry> out;
    for (std::size_t k = 0; k < services; ++k) {
        // Relay entries come first and are skipped; with one relay the first service starts at
        // byte 32.
        const std::size_t at = 8 + 24 * (relays + k);
        ServiceEntry e;
        e.serviceId = p[at];
        e.serviceType = p[at + 1];
        e.flags = p[at + 2];
        e.relay = p[at + 3];
        for (std::size_t i = at + 4; i < at + 24 && p[i] != 0; ++i) e.name.push_back(static_cast<char>(p[i]));
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<RtAck> parseAck(const Bytes& p) {
    // Size is tested first, so the later reads of p[0] and p[4] stay in range for an empty packet.
    if (p.size() != 16 || p[0] != kCmdRtAcknowledge || p[4] != 12) return std::nullopt;
    RtAck a;
    a.sequence = read_u16_be(p.data() + 2);
    a.result = p[5];
    a.inputEvents = read_u16_be(p.data() + 6);
    a.pipelineEvents = read_u16_be(p.data() + 8);
    a.status = p[10];
    a.latencyUs = read_u32_be(p.data() + 12);
    return a;
}

// ---------------------------------------------------------------- StreamWriter

StreamWriter::StreamWriter(std::uint8_t channel, SampleLayout layout, std::uint8_t serviceId, std::uint8_t clientGroup)
    : channel_(channel), layout_(std::move(layout)), serviceId_(serviceId), clientGroup_(clientGroup) {}

ChannelConfig StreamWriter::configFor(std::uint8_t mode) {
    ChannelConfig c;
    c.serviceId = serviceId_;
    c.serviceMode = mode;
    c.tags = layout_.tags;
    return c;
}

Bytes StreamWriter::packet(const Bytes& message, bool ack) {
    // The sequence number advances with each packet, acknowledged or not, and wraps from 65535 to
    // 0.
    return rtPacket(ack ? kCmdRtMessageAck : kCmdRtMessage, clientGroup_, sequence_++, message);
}

Bytes StreamWriter::wave(const std::vector<TestSample>& samples, std::uint32_t durationUs, bool ack) {
    // The configuration goes along on the first message, after resendConfig() or close(), and when
    // the last message used the other mode.
    const bool withConfig = !configSent_ || configuredMode_ != kModeContinuous;
    ChannelConfig config = configFor(kModeContinuous);
    Bytes msg = waveChunk(channel_, timestamp_, durationUs, packSamples(layout_, samples),
                          withConfig ? &config : nullptr);
    configSent_ = true;
    configuredMode_ = kModeContinuous;
    // Advanced only after the message is built, so it carries its start time: from 1000, a wave of
    // 20000 us is stamped 1000 and the next one 21000.
    timestamp_ += durationUs;
    return packet(msg, ack);
}

Bytes StreamWriter::frame(const std::vector<TestSample>& samples, std::uint32_t durationUs, bool ack, bool once) {
    const bool withConfig = !configSent_ || configuredMode_ != kModeDiscrete;
    ChannelConfig config = configFor(kModeDiscrete);
    Bytes msg = frameChunk(channel_, timestamp_, durationUs, packSamples(layout_, samples),
                           withConfig ? &config : nullptr, once);
    configSent_ = true;
    configuredMode_ = kModeDiscrete;
    timestamp_ += durationUs;
    return packet(msg, ack);
}

std::vector<Bytes> StreamWriter::fragmentedFrame(const std::vector<TestSample>& samples, std::uint32_t durationUs,
                                                 std::size_t maxSampleBytesPerMessage) {
    const bool withConfig = !configSent_ || configuredMode_ != kModeDiscrete;
    ChannelConfig config = configFor(kModeDiscrete);
    // Qualified because this member hides the free function of the same name.
    auto messages = idn::fragmentedFrame(channel_, timestamp_, durationUs, packSamples(layout_, samples),
                                         maxSampleBytesPerMessage, withConfig ? &config : nullptr);
    configSent_ = true;
    configuredMode_ = kModeDiscrete;
    // The whole frame moves the timestamp once, however many fragments it has; the sequels' own
    // numbers do not affect it.
    timestamp_ += durationUs;
    std::vector<Bytes> packets;
    // Each fragment becomes its own packet with its own packet sequence number, and none asks for
    // an acknowledgement.
    for (const auto& m : messages) packets.push_back(packet(m));
    return packets;
}

Bytes StreamWriter::close(bool ack) {
    ChannelConfig config;
    // With routing off and closing on, the flags byte is 0x02; without tags the configuration is
    // just its four fixed bytes.
    config.routing = false;
    config.closeChannel = true;
    config.serviceMode = kModeVoid;
    config.tags = {};
    Bytes msg = voidChunk(channel_, timestamp_, &config);
    // Forgotten so that a wave or frame sent after the close configures the channel anew. The
    // sequence and timestamp carry on.
    configSent_ = false;
    // Wrapped directly, since packet() would choose a message command instead of a close command.
    return rtPacket(ack ? kCmdRtCloseAck : kCmdRtClose, clientGroup_, sequence_++, msg);
}

}  // namespace orvane::test::idn

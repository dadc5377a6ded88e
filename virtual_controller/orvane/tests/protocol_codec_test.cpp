/*
 * Pins the wire format of the protocol codec byte by byte. The encoder tests fill a struct, encode
 * it and compare the result with bytes written out by hand. The decoder tests go the other way,
 * and then feed in damaged input to fix which error text wins when several rules are broken at
 * once. Records made through a CodecState take their sequence number from it and advance it, so
 * the order of calls on one state matters. The two point decoders are run on the same payloads,
 * because their results and errors have to agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "virtual_controller/orvane/protocol_codec.hpp"

using namespace orvane_link::virtual_controller::orvane_protocol;
using orvane::core::LaserPoint;

namespace {

// Takes int values so that literals such as 0xFF need no cast. Each value is reduced to its low
// eight bits, so a mistyped 0x1FF would silently become 0xFF.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The first argument is a copy that is extended and handed back, so the caller's own buffer stays
// as it was.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies just the characters, with no terminator and no length. A test that uses it has to write
// the matching length field itself.
Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---- encoders: golden bytes -------------------------------------------------

TEST(OrvaneCodec, WelcomeIsFortyFourBytesOnTheWire) {
    // The 44 bytes are a 12-byte header and a 32-byte payload, and the header's length field
    // (0x20) counts the payload alone. The last payload word is expected although the test sets no
    // field for it.
    Welcome w;
    w.streamMode = 3;
    w.userChannels = 2;
    w.pointRate = 30000;
    w.maxPointRate = 100000;
    w.maxFramePoints = 300000;
    w.maxRecordPayloadBytes = 4194304;
    w.clockBaseNs = 0x0102030405060708ULL;
    CodecState state;
    const Bytes record = makeWelcome(state, w);
    const Bytes expected = bytesOf({
        0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01,  // header, sequence 1
        0x00, 0x03, 0x02, 0x00,                                                  // mode, channels, 0
        0x00, 0x00, 0x75, 0x30,                                                  // rate 30000
        0x00, 0x01, 0x86, 0xA0,                                                  // max rate 100000
        0x00, 0x04, 0x93, 0xE0,                                                  // max frame points 300000
        0x00, 0x40, 0x00, 0x00,                                                  // max payload 4 MiB
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,                          // clock base
        0x00, 0x00, 0x00, 0x05,
    });
    EXPECT_EQ(record, expected);
    EXPECT_EQ(record.size(), 44u);
    // A fresh state hands out 1, which is the sequence in the header above, and then moves on to
    // 2.
    EXPECT_EQ(state.nextSequence, 2u);
}

TEST(OrvaneCodec, RejectClockEchoAndSequenceNumbering) {
    // The length 0x1A is 26: two bytes of code, two bytes of text length and the 22 characters of
    // the text (0x16). The text is sent without a terminator.
    CodecState fresh;
    const Bytes reject = makeReject(fresh, Reject{3, "invalid protocol magic"});
    EXPECT_EQ(reject, concat(bytesOf({0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x01, 0x00,
                                      0x03, 0x00, 0x16}),
                             textBytes("invalid protocol magic")));

    // One state numbers its records 1, 2, 3...; flags are always 0.
    CodecState session;
    // An empty payload still gives a complete 12-byte header, with length 0. The echo that follows
    // uses the same state and therefore carries sequence 2.
    const Bytes first = makeRecord(session, record_type::Welcome, {});
    const Bytes echo = makeClockEcho(session, 0x0102030405060708ULL);
    EXPECT_EQ(first, bytesOf({0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(echo, bytesOf({0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02,  //
                             0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));

    // The counter wraps modulo 2^32.
    CodecState wrapping{0xFFFFFFFFu};
    // Byte 11 is the low byte of the sequence field. The record still goes out with the old value
    // 0xFFFFFFFF, and the counter becomes 0 afterwards.
    EXPECT_EQ(makeRecord(wrapping, 9, {})[11], 0xFF);
    EXPECT_EQ(wrapping.nextSequence, 0u);

    // This form takes the sequence as an argument and touches no state. The bytes within each
    // field differ, so a swapped byte order would show up, as would two fields in the wrong
    // places.
    EXPECT_EQ(encodeRecord(0x0101, 0x1234, 0xA1B2C3D4, bytesOf({0xEE})),
              bytesOf({0x01, 0x01, 0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0xA1, 0xB2, 0xC3, 0xD4, 0xEE}));
}

TEST(OrvaneCodec, RejectTextIsCutTo65535Bytes) {
    // The text length travels in 16 bits. Writing 70000 there unchanged would wrap to 4464 and no
    // longer match the bytes that follow, so the text itself has to be shortened to 65535.
    const std::string text(70000, 'x');
    const Bytes payload = encodeReject(Reject{2, text});
    ASSERT_EQ(payload.size(), 4u + 65535u);
    // Bytes 2 and 3 hold the text length, here 0xFFFF, which agrees with the number of characters
    // kept.
    EXPECT_EQ(payload[2], 0xFF);
    EXPECT_EQ(payload[3], 0xFF);
    EXPECT_EQ(payload.back(), 'x');
}

TEST(OrvaneCodec, AnnounceExampleIsFiftyBytes) {
    // The fixed part is 36 bytes and the texts add 1 + 6 + 7, which makes 50. No advertised
    // address is set, so the fourth length is 0 and nothing follows the kind.
    Announce a;
    a.targetId = "a";
    a.displayName = "OL - x";
    a.kind = "virtual";
    a.tcpPort = 45426;
    a.busy = 1;
    a.userChannels = 2;
    a.minPointRate = 1000;
    a.maxPointRate = 100000;
    a.maxFramePoints = 300000;
    const Bytes expected = concat(bytesOf({
                                      0x4F, 0x52, 0x56, 0x50,                          // "ORVP"
                                      0x00, 0x01,                                      // version 0.1
                                      0xB1, 0x72,                                      // port 45426
                                      0x00, 0x09,                                      //
                                      0x02, 0x01,                                      // channels, busy
                                      0x00, 0x00, 0x03, 0xE8,                          // min rate
                                      0x00, 0x01, 0x86, 0xA0,                          // max rate
                                      0x00, 0x04, 0x93, 0xE0,                          // max frame points
                                      0x00, 0x00, 0x00, 0x05,                          //
                                      0x00, 0x01, 0x00, 0x06, 0x00, 0x07, 0x00, 0x00,  // lengths
                                  }),
                                  textBytes("aOL - xvirtual"));
    const Bytes datagram = encodeAnnounce(a);
    EXPECT_EQ(datagram, expected);
    EXPECT_EQ(datagram.size(), 50u);

    // Each text has its own length field and is cut on its own. The oversized id shrinks to 65535
    // bytes, while the name, kind and address behind it stay whole and in order, so the address is
    // still found at the very end.
    a.advertisedAddress = "10.0.0.2";
    a.targetId = std::string(70000, 'i');
    const Bytes cut = encodeAnnounce(a);
    EXPECT_EQ(cut.size(), 36u + 65535u + 6u + 7u + 8u);
    EXPECT_EQ(cut[28], 0xFF);
    EXPECT_EQ(cut[29], 0xFF);
    EXPECT_EQ(std::string(cut.end() - 8, cut.end()), "10.0.0.2");
}

// ---- decoders: golden bytes -------------------------------------------------

TEST(OrvaneCodec, DecodesRecordHeaderAndHello) {
    // The buffer is one byte longer than a header, and the extra 0x99 is ignored. The length
    // 0x00400001 is one more than 4 MiB, yet it is decoded as it stands: judging the size is left
    // to the caller.
    const Bytes header = bytesOf({0x01, 0x02, 0xAB, 0xCD, 0x00, 0x40, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF, 0x99});
    RecordHeader h;
    std::string error;
    ASSERT_TRUE(decodeRecordHeader(header.data(), header.size(), h, error));
    EXPECT_EQ(h.type, 0x0102);
    EXPECT_EQ(h.flags, 0xABCD);
    EXPECT_EQ(h.length, 0x00400001u);
    EXPECT_EQ(h.sequence, 0xDEADBEEFu);

    // Minor version 9 and reserved byte 0xFF are not checked.
    const Bytes hello = concat(
        bytesOf({0x4F, 0x52, 0x56, 0x50, 0x00, 0x09, 0x00, 0x02, 0x05, 0xFF, 0x00, 0x01, 0x86, 0xA0, 0x00, 0x04}),
        textBytes("lsx1"));
    // The five user channels come through unchanged, since the decoder reports what was asked for
    // and applies no limit of its own.
    Hello out;
    ASSERT_TRUE(decodeHello(hello.data(), hello.size(), out, error)) << error;
    EXPECT_EQ(out.name, "lsx1");
    EXPECT_EQ(out.streamMode, 2);
    EXPECT_EQ(out.userChannels, 5);
    EXPECT_EQ(out.pointRate, 100000u);

    // Sixteen bytes are the shortest valid hello. The output struct still holds "lsx1" from the
    // call before, so the empty name also shows that old contents are replaced.
    const Bytes bare = bytesOf({0x4F, 0x52, 0x56, 0x50, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x00});
    ASSERT_TRUE(decodeHello(bare.data(), bare.size(), out, error));
    EXPECT_EQ(out.name, "");
}

TEST(OrvaneCodec, DecodesFrameMarkerStreamConfigAndScannerSync) {
    std::string error;
    // The marker is 28 bytes long. The reserved bytes are all 0xFF here, to show that non-zero
    // values there do not make decoding fail.
    const Bytes marker = bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // reserved
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x4C, 0x4B, 0x40,  // offset 5,000,000
                                  0x00, 0x00, 0xC3, 0x50,                          // rate 50000
                                  0x00, 0x00, 0x03, 0xE8,                          // count 1000
                                  0x12, 0x34, 0x56, 0x78});
    FrameMarker m;
    ASSERT_TRUE(decodeFrameMarker(marker.data(), marker.size(), m, error));
    EXPECT_EQ(m.targetTimeOffsetNs, 5'000'000u);
    EXPECT_EQ(m.pointRate, 50000u);
    EXPECT_EQ(m.pointCount, 1000u);

    // Ten bytes: four of rate, two of mode, one of channels, one that no expectation looks at
    // (0xEE), and two that end up in the last field.
    const Bytes config = bytesOf({0x00, 0x00, 0x75, 0x30, 0x00, 0x03, 0x02, 0xEE, 0xBE, 0xEF});
    StreamConfig c;
    ASSERT_TRUE(decodeStreamConfig(config.data(), config.size(), c, error));
    EXPECT_EQ(c.pointRate, 30000u);
    EXPECT_EQ(c.streamMode, 3);
    EXPECT_EQ(c.userChannels, 2);
    EXPECT_EQ(c.unused, 0xBEEF);

    // Eight 0xFF bytes are -1; any non-zero enabled byte means enabled.
    const Bytes sync = bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01, 0x02, 0x03});
    ScannerSync s;
    ASSERT_TRUE(decodeScannerSync(sync.data(), sync.size(), s, error));
    EXPECT_EQ(s.colourDelayNs, -1);
    EXPECT_TRUE(s.enabled);
    // The same struct is decoded into again, so the flag has to be cleared from true to false.
    // Byte 8 alone decides it: the 0xFF bytes after it do not switch it on.
    const Bytes syncOff = bytesOf({0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xE2, 0x40, 0x00, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(decodeScannerSync(syncOff.data(), syncOff.size(), s, error));
    EXPECT_EQ(s.colourDelayNs, 123456);
    EXPECT_FALSE(s.enabled);
}

TEST(OrvaneCodec, DecodesPointsWithTheirUserChannels) {
    // Two points with c = 2: 16 bytes each.
    const Bytes payload = bytesOf({
        0x80, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00,  //
        0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00,
    });
    // A sample is 12 bytes plus two for each user channel, in the order x, y, r, g, b, i and then
    // the channels. With two channels that makes 16 bytes, so the 32 bytes give two points.
    std::vector<ProtocolPoint> points;
    std::string error;
    ASSERT_TRUE(decodePointData(payload.data(), payload.size(), 2, points, error)) << error;
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].x, -32768);
    EXPECT_EQ(points[0].y, 32767);
    EXPECT_EQ(points[0].r, 65535);
    EXPECT_EQ(points[0].b, 0x8000);
    EXPECT_EQ(points[0].i, 1);
    EXPECT_EQ(points[0].userChannels, (std::vector<std::uint16_t>{0xFFFF, 0}));
    EXPECT_EQ(points[1].userChannels, (std::vector<std::uint16_t>{0, 0x8000}));

    // Coordinates are scaled by 32767 and colours by 65535, so 0x8000 in blue becomes 32768/65535,
    // slightly above one half. The first two user channels become u1 and u2.
    const auto lp = protocolPointsToLaserPoints(points);
    ASSERT_EQ(lp.size(), 2u);
    EXPECT_EQ(lp[0].x, -1.0f);
    EXPECT_EQ(lp[0].y, 1.0f);
    EXPECT_EQ(lp[0].r, 1.0f);
    EXPECT_EQ(lp[0].g, 0.0f);
    EXPECT_FLOAT_EQ(lp[0].b, 32768.0f / 65535.0f);
    EXPECT_FLOAT_EQ(lp[0].i, 1.0f / 65535.0f);
    EXPECT_EQ(lp[0].u1, 1.0f);
    EXPECT_EQ(lp[0].u2, 0.0f);
    EXPECT_EQ(lp[1].u1, 0.0f);
    EXPECT_FLOAT_EQ(lp[1].u2, 32768.0f / 65535.0f);

    // The fused decoder used by sessions gives exactly the same points.
    std::vector<LaserPoint> fused;
    ASSERT_TRUE(decodePointDataToLaserPoints(payload.data(), payload.size(), 2, fused, error));
    // The comparison is exact, without a tolerance. Whoever changes the scaling in one of the two
    // decoding paths has to change the other in the same way.
    EXPECT_EQ(fused, lp);

    // c = 1: u2 stays 0; c = 3: the third channel is read and dropped.
    std::vector<LaserPoint> one;
    // With one channel a sample is 14 bytes, so the first 14 bytes of the payload form one
    // complete point whose single channel is 0xFFFF.
    ASSERT_TRUE(decodePointDataToLaserPoints(payload.data(), 14, 1, one, error));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].u1, 1.0f);
    EXPECT_EQ(one[0].u2, 0.0f);
    // Sixteen bytes of the first point plus two more make 18, the sample size for three channels
    // (12 + 3 * 2).
    const Bytes three = concat(Bytes(payload.begin(), payload.begin() + 16), bytesOf({0x12, 0x34}));
    ASSERT_TRUE(decodePointData(three.data(), three.size(), 3, points, error));
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].userChannels.back(), 0x1234);
    EXPECT_EQ(protocolPointsToLaserPoints(points)[0].u1, 1.0f);
}

TEST(OrvaneCodec, CoordinateConversion) {
    struct Case {
        std::int16_t raw;
        float expected;
    };
    // Dividing by 32767 makes the positive end exactly 1. The negative end has one step more, and
    // -32768 would come out just below -1, so it is clamped and shares its result with -32767.
    const Case cases[] = {{-32768, -1.0f}, {-32767, -1.0f}, {0, 0.0f}, {16384, 16384.0f / 32767.0f}, {32767, 1.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(protocolCoordinateToUnit(c.raw), c.expected) << c.raw;
    }
    // Tells the divisor 32767 from 32768: the latter would give exactly 0.5, which is about
    // 0.000015 away and outside the tolerance.
    EXPECT_NEAR(protocolCoordinateToUnit(16384), 0.500015f, 1e-6f);
}

// ---- decoders: every error text in its check order ----------------------------

struct DecodeCase {
    const char* name;
    Bytes bytes;
    // Stated explicitly because data() of an empty vector may or may not be null.
    bool nullPointer;
    std::size_t sizeOverride;  // used with a null pointer
    const char* error;
};

// Writes the 16 fixed bytes and then pads with 'n' up to the total size. The name length and the
// real size are separate arguments, so a test can make them disagree. A total below 16 would cut
// into the fixed part.
Bytes helloWith(std::uint32_t magic, std::uint8_t major, std::uint16_t nameLength, std::size_t totalSize) {
    Bytes b;
    writeU32BE(b, magic);
    writeU8(b, major);
    writeU8(b, 1);
    writeU16BE(b, 0);
    writeU8(b, 0);
    writeU8(b, 0);
    writeU32BE(b, 0);
    writeU16BE(b, nameLength);
    b.resize(totalSize, 'n');
    return b;
}

TEST(OrvaneCodec, HeaderAndHelloErrorsInCheckOrder) {
    std::string error;
    RecordHeader h;
    // The size is sufficient here, so the refusal comes from the null pointer alone.
    EXPECT_FALSE(decodeRecordHeader(nullptr, 12, h, error));
    EXPECT_EQ(error, "null record buffer");
    const Bytes eleven(11, 0);
    EXPECT_FALSE(decodeRecordHeader(eleven.data(), eleven.size(), h, error));
    EXPECT_EQ(error, "incomplete record header");

    // The rows show the precedence: size, then magic, then major version, then name length.
    // Fifteen zero bytes also have a wrong magic, but the size is reported. A name of 5 needs
    // exactly 21 bytes, so 20 and 22 both fail.
    const DecodeCase cases[] = {
        {"null", {}, true, 20, "invalid hello payload size"},
        {"15 bytes, wrong magic", Bytes(15, 0), false, 0, "invalid hello payload size"},
        {"wrong magic, major 1", helloWith(0x4F525651, 1, 0, 16), false, 0, "invalid protocol magic"},
        {"major 1", helloWith(kMagic, 1, 0, 16), false, 0, "unsupported protocol major version"},
        {"name 5 in 20 bytes", helloWith(kMagic, 0, 5, 20), false, 0, "hello name length does not match payload size"},
        {"name 5 in 22 bytes", helloWith(kMagic, 0, 5, 22), false, 0, "hello name length does not match payload size"},
    };
    for (const auto& c : cases) {
        Hello out;
        // Cleared for each row, so that a text left by the row before cannot satisfy the check.
        error.clear();
        const std::uint8_t* data = c.nullPointer ? nullptr : c.bytes.data();
        const std::size_t size = c.nullPointer ? c.sizeOverride : c.bytes.size();
        EXPECT_FALSE(decodeHello(data, size, out, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(OrvaneCodec, PayloadSizeErrors) {
    struct SizeCase {
        const char* name;
        std::size_t size;
        bool nullPointer;
        // The lambdas below capture nothing and so convert to this plain function pointer. Each
        // one hides its own output struct, which lets three different decoders share one table.
        bool (*decode)(const std::uint8_t*, std::size_t, std::string&);
        const char* error;
    };
    auto marker = [](const std::uint8_t* d, std::size_t n, std::string& e) {
        FrameMarker m;
        return decodeFrameMarker(d, n, m, e);
    };
    auto config = [](const std::uint8_t* d, std::size_t n, std::string& e) {
        StreamConfig c;
        return decodeStreamConfig(d, n, c, e);
    };
    auto sync = [](const std::uint8_t* d, std::size_t n, std::string& e) {
        ScannerSync s;
        return decodeScannerSync(d, n, s, e);
    };
    // The sizes are exact: a marker of 27 or 29 bytes is refused. A null pointer with the right
    // size gets the same size error, not a text of its own.
    const SizeCase cases[] = {
        {"marker 27", 27, false, marker, "invalid frame marker payload size"},
        {"marker 29", 29, false, marker, "invalid frame marker payload size"},
        {"marker null", 28, true, marker, "invalid frame marker payload size"},
        {"config 12", 12, false, config, "invalid stream config payload size"},
        {"config null", 10, true, config, "invalid stream config payload size"},
        {"sync 8", 8, false, sync, "invalid scanner sync payload size"},
        {"sync null", 12, true, sync, "invalid scanner sync payload size"},
    };
    // Longer than the largest size in the table, so a decoder that wrongly accepted a row would
    // still read inside the buffer.
    const Bytes buffer(64, 0);
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(c.decode(c.nullPointer ? nullptr : buffer.data(), c.size, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(OrvaneCodec, PointDataErrorsAndEmptyPayloads) {
    struct PointCase {
        const char* name;
        bool nullPointer;
        std::size_t size;
        std::uint8_t channels;
        const char* error;  // null: succeeds
        std::size_t points;
    };
    // A null pointer is fine when there is nothing to read, and otherwise it is reported before
    // the alignment, as the 13-byte row shows. With two channels a point takes 16 bytes, so 24
    // fails and 32 gives two points. With 255 channels one point takes 12 + 510 = 522 bytes.
    const PointCase cases[] = {
        {"null, count 0", true, 0, 0, nullptr, 0},
        {"null, count 12", true, 12, 0, "null point payload", 0},
        {"null, misaligned", true, 13, 0, "null point payload", 0},
        {"c=0, 13 bytes", false, 13, 0, "point payload is not aligned to negotiated sample size", 0},
        {"c=2, 24 bytes", false, 24, 2, "point payload is not aligned to negotiated sample size", 0},
        {"c=2, 32 bytes", false, 32, 2, nullptr, 2},
        {"c=255, 522 bytes", false, 522, 255, nullptr, 1},
        {"empty", false, 0, 1, nullptr, 0},
    };
    // Has to cover the largest row that is really read, 522 bytes.
    const Bytes buffer(600, 0x11);
    for (const auto& c : cases) {
        std::vector<ProtocolPoint> out(3);  // emptied first, whatever the outcome
        std::vector<LaserPoint> fused(3);
        std::string error;
        std::string fusedError;
        const std::uint8_t* data = c.nullPointer ? nullptr : buffer.data();
        const bool ok = decodePointData(data, c.size, c.channels, out, error);
        const bool fusedOk = decodePointDataToLaserPoints(data, c.size, c.channels, fused, fusedError);
        // The expected error doubles as the expected outcome: a null entry stands for success.
        EXPECT_EQ(ok, c.error == nullptr) << c.name;
        EXPECT_EQ(fusedOk, ok) << c.name;
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.name;
            EXPECT_EQ(fusedError, c.error) << c.name;
            EXPECT_TRUE(out.empty()) << c.name;
        } else {
            EXPECT_EQ(out.size(), c.points) << c.name;
            EXPECT_EQ(fused.size(), c.points) << c.name;
        }
    }
}

}  // namespace

// Wire formats of the IDN family, checked byte by byte against the IDN-Hello
// and IDN-Stream layouts (header, message header, channel configuration,
// descriptor tags, sample chunk header, signed positions).

#include "drivers/idn/idn_wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::idn {
namespace {

using helios::HeliosFramePoint;

Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(IdnWire, HelloRequestsAreCommandGroupAndSequence) {
    const auto scan = encodeHelloRequest(kCmdScanRequest, 0, 0x1234);
    EXPECT_EQ(Bytes(scan.begin(), scan.end()), bytesOf({0x10, 0x00, 0x12, 0x34}));
    const auto map = encodeHelloRequest(kCmdServiceMapRequest, 0x13, 0x0001);
    EXPECT_EQ(Bytes(map.begin(), map.end()), bytesOf({0x12, 0x03, 0x00, 0x01}));  // group keeps four bits
    const auto ping = encodeHelloRequest(kCmdPingRequest, 0, 0xBEEF);
    EXPECT_EQ(Bytes(ping.begin(), ping.end()), bytesOf({0x08, 0x00, 0xBE, 0xEF}));
}

TEST(IdnWire, FirstChannelMessageMatchesTheStreamLayout) {
    WaveStreamEncoder encoder({.clientGroup = 0, .channel = 0, .serviceId = 1, .maxDatagramBytes = 1454});
    encoder.setPacketSequence(7);
    encoder.setTimestamp(0x01020304);
    const HeliosFramePoint points[2] = {
        {.x = 0x0000, .y = 0xFFFF, .r = 0xFFFF, .g = 0x8000, .b = 0x0000, .i = 0x1234},
        {.x = 0x8000, .y = 0x7FFF, .r = 0x0000, .g = 0x0001, .b = 0x0002, .i = 0x0003},
    };
    std::vector<Bytes> out;
    ASSERT_EQ(encoder.encodeWave(points, 1000, true, out), 1u);

    const Bytes expected = bytesOf({
        0x40, 0x00, 0x00, 0x07,  // real-time message, client group 0, packet sequence 7
        0x00, 0x40,              // message size 64
        0xC0, 0x01,              // channel message | configuration follows | channel 0 | wave chunk
        0x01, 0x02, 0x03, 0x04,  // timestamp
        0x06, 0x01, 0x01, 0x01,  // 6 descriptor words, routing, service 1, continuous mode
        0x42, 0x00, 0x40, 0x10,  // X, 16 bit
        0x42, 0x10, 0x40, 0x10,  // Y, 16 bit
        0x52, 0x7E, 0x40, 0x10,  // 638 nm, 16 bit
        0x52, 0x14, 0x40, 0x10,  // 532 nm, 16 bit
        0x51, 0xCC, 0x40, 0x10,  // 460 nm, 16 bit
        0x5C, 0x10, 0x40, 0x10,  // intensity, 16 bit
        0x00, 0x00, 0x07, 0xD0,  // chunk flags, duration 2000 us (2 points at 1000 pps)
        0x80, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x12, 0x34,  // left, top
        0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03,  // centre, just below
    });
    EXPECT_EQ(out[0], expected);
    EXPECT_EQ(encoder.nextSequence(), 8);
    EXPECT_EQ(encoder.nextTimestampUs(), 0x01020304u + 2000u);

    // The next frame continues the stream and repeats the configuration.
    out.clear();
    encoder.encodeWave(std::span(points, 1), 1000, true, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][3], 0x08);
    EXPECT_EQ(out[0][6], 0xC0);
    EXPECT_EQ(Bytes(out[0].begin() + 8, out[0].begin() + 12), bytesOf({0x01, 0x02, 0x0A, 0xD4}));
}

TEST(IdnWire, KeepaliveAndCloseMessages) {
    WaveStreamEncoder encoder({.clientGroup = 0, .channel = 0, .serviceId = 3});
    encoder.setPacketSequence(0x0100);
    const Bytes keepalive = encoder.encodeKeepalive(0x0A0B0C0D);
    ASSERT_EQ(keepalive.size(), 4u + 36u);
    EXPECT_EQ(
        Bytes(keepalive.begin(), keepalive.begin() + 16),
        bytesOf({0x40, 0x00, 0x01, 0x00, 0x00, 0x24, 0xC0, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x06, 0x01, 0x03, 0x01}));

    const Bytes close = encoder.encodeClose(0x00000010);
    EXPECT_EQ(close, bytesOf({0x44, 0x00, 0x01, 0x01, 0x00, 0x0C, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x03,
                              0x01}));
}

TEST(IdnWire, FramesSplitEvenlyIntoDatagramsWithExactDurations) {
    WaveStreamEncoder encoder({.serviceId = 1, .maxDatagramBytes = 400});
    encoder.setTimestamp(1000);
    std::vector<HeliosFramePoint> points(300);
    for (std::size_t k = 0; k < points.size(); ++k) points[k].x = static_cast<std::uint16_t>(k);
    std::vector<Bytes> out;
    const std::size_t messages = encoder.encodeWave(points, 30000, true, out);
    // (400 - 4 - 8 - 28 - 4) / 12 = 29 samples per message: 11 messages.
    EXPECT_EQ(encoder.samplesPerMessage(), 29u);
    ASSERT_EQ(messages, 11u);

    std::uint32_t timestamp = 1000;
    std::size_t samples = 0;
    std::uint32_t duration = 0;
    for (std::size_t m = 0; m < out.size(); ++m) {
        const Bytes& d = out[m];
        ASSERT_LE(d.size(), 400u);
        const bool config = (d[6] & 0x40) != 0;
        EXPECT_EQ(config, m == 0);
        const std::size_t header = 4 + 8 + (config ? 28 : 0);
        EXPECT_EQ((d[4] << 8 | d[5]), static_cast<int>(d.size() - 4));
        const std::uint32_t ts = (std::uint32_t{d[8]} << 24) | (d[9] << 16) | (d[10] << 8) | d[11];
        EXPECT_EQ(ts, timestamp);
        const std::uint32_t dur = (std::uint32_t{d[header + 1]} << 16) | (d[header + 2] << 8) | d[header + 3];
        const std::size_t count = (d.size() - header - 4) / kWaveSampleBytes;
        EXPECT_TRUE(count == 27 || count == 28) << count;  // 300 over 11 messages
        // First sample of this message is the next point of the frame (x in signed form).
        const std::uint16_t x = static_cast<std::uint16_t>((d[header + 4] << 8 | d[header + 5]) ^ 0x8000);
        EXPECT_EQ(x, samples);
        samples += count;
        timestamp += dur;
        duration += dur;
    }
    EXPECT_EQ(samples, 300u);
    EXPECT_EQ(duration, 10000u);  // exactly 10 ms at 30000 pps
    EXPECT_EQ(encoder.nextTimestampUs(), 11000u);
}

TEST(IdnWire, DurationRemaindersCarryOverSoTheStreamDoesNotDrift) {
    WaveStreamEncoder encoder({.serviceId = 1});
    const std::vector<HeliosFramePoint> points(7);
    std::vector<Bytes> out;
    for (int k = 0; k < 3000; ++k) encoder.encodeWave(points, 30000, false, out);
    // 21000 points at 30000 pps are 700 ms, even though 7 points are 233.33 us.
    EXPECT_EQ(encoder.nextTimestampUs(), 700000u);
}

TEST(IdnWire, ScanReplyParsing) {
    Bytes reply(44, 0);
    reply[0] = 0x11;
    reply[2] = 0x00;
    reply[3] = 0x05;
    reply[4] = 40;
    reply[5] = 1;
    reply[6] = 1;
    const std::uint8_t unit[16] = {7, 1, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
    std::copy(std::begin(unit), std::end(unit), reply.begin() + 8);
    const char host[] = "lab";
    std::copy(host, host + 3, reply.begin() + 24);
    const auto parsed = parseScanReply(reply);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sequence, 5);
    EXPECT_EQ(parsed->hostName, "lab");
    EXPECT_EQ(unitIdHex(parsed->unitId), "0701abcdef0123450000000000000000");

    // A host name that fills all 20 bytes has no terminator.
    std::fill(reply.begin() + 24, reply.end(), 'h');
    EXPECT_EQ(parseScanReply(reply)->hostName, std::string(20, 'h'));
    // Too short for the unit id, or another command: refused.
    EXPECT_FALSE(parseScanReply(std::span(reply.data(), 23)));
    reply[0] = 0x13;
    EXPECT_FALSE(parseScanReply(reply));
}

TEST(IdnWire, ServiceMapParsingHonoursTheHeaderSizes) {
    // Two services, entry size 24, no relays.
    Bytes reply = bytesOf({0x13, 0x00, 0x00, 0x09, 4, 24, 0, 2});
    auto entry = [&](int id, int type, const char* name) {
        Bytes e(24, 0);
        e[0] = static_cast<std::uint8_t>(id);
        e[1] = static_cast<std::uint8_t>(type);
        for (std::size_t k = 0; name[k] && k < 20; ++k) e[4 + k] = static_cast<std::uint8_t>(name[k]);
        reply.insert(reply.end(), e.begin(), e.end());
    };
    entry(1, 0x80, "OL Beam");
    entry(2, 0x80, "OL Cube");
    auto parsed = parseServiceMapReply(reply);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->services.size(), 2u);
    EXPECT_EQ(parsed->services[1].serviceId, 2);
    EXPECT_EQ(parsed->services[1].name, "OL Cube");

    // A count larger than the packet holds lists what is there.
    reply[7] = 5;
    EXPECT_EQ(parseServiceMapReply(reply)->services.size(), 2u);
    // Relay entries come first and are skipped.
    Bytes relayed = bytesOf({0x13, 0x00, 0x00, 0x09, 4, 24, 1, 1});
    relayed.resize(8 + 24, 0xEE);
    relayed.insert(relayed.end(), reply.begin() + 8, reply.begin() + 32);
    parsed = parseServiceMapReply(relayed);
    ASSERT_EQ(parsed->services.size(), 1u);
    EXPECT_EQ(parsed->services[0].name, "OL Beam");
    // An entry size below 24 or a header too short: refused.
    reply[5] = 20;
    EXPECT_FALSE(parseServiceMapReply(reply));
    EXPECT_FALSE(parseServiceMapReply(bytesOf({0x13, 0, 0, 1, 4, 24, 0})));
}

TEST(IdnWire, PingReplyMatching) {
    EXPECT_TRUE(isPingReply(bytesOf({0x09, 0x00, 0x12, 0x34}), 0x1234));
    EXPECT_TRUE(isPingReply(bytesOf({0x09, 0x05, 0x12, 0x34, 0xAA}), 0x1234));
    EXPECT_FALSE(isPingReply(bytesOf({0x09, 0x00, 0x12, 0x35}), 0x1234));
    EXPECT_FALSE(isPingReply(bytesOf({0x08, 0x00, 0x12, 0x34}), 0x1234));
    EXPECT_FALSE(isPingReply(bytesOf({0x09, 0x00, 0x12}), 0x1234));
}

struct FirmwareCase {
    std::string text;  // after E6 02
    int expected;
};

TEST(IdnWire, FirmwareReplyParsing) {
    const auto query = encodeFirmwareQuery();
    EXPECT_EQ(Bytes(query.begin(), query.end()), bytesOf({0xE5, 0x02}));

    using namespace std::string_literals;
    const FirmwareCase cases[] = {
        {"1.2.3", 10203},
        {"0.0.1", 1},
        {"2.10.7", 21007},
        {"12.34.56", 123456},
        {"3.1.4\0\0\0"s, 30104},  // zero-padded text
        {"99999.99999.9", 99999 * 10000 + 99999 * 100 + 9},
        {"1.2", kFirmwareReplyInvalid},
        {"1.2.3.4", kFirmwareReplyInvalid},
        {"1..3", kFirmwareReplyInvalid},
        {"a.b.c", kFirmwareReplyInvalid},
        {"-1.2.3", kFirmwareReplyInvalid},
        {"1.2.", kFirmwareReplyInvalid},
        {"1.2.3x", kFirmwareReplyInvalid},
        {"9999999999.1.1", kFirmwareReplyInvalid},     // too many digits
        {"999999999.1.1", kFirmwareReplyInvalid},      // beyond an int
        {"1", kFirmwareReplyInvalid},                  // 3 bytes in all
        {"1.2.3456789012345", kFirmwareReplyInvalid},  // 21 bytes in all
    };
    for (const auto& c : cases) {
        Bytes reply = bytesOf({0xE6, 0x02});
        reply.insert(reply.end(), c.text.begin(), c.text.end());
        EXPECT_EQ(parseFirmwareReply(reply), c.expected) << c.text;
    }
    EXPECT_EQ(parseFirmwareReply(bytesOf({0xE6, 0x03, '1', '.', '2', '.', '3'})), kFirmwareReplyInvalid);
    EXPECT_EQ(parseFirmwareReply(bytesOf({0xE5, 0x02, '1', '.', '2', '.', '3'})), kFirmwareReplyInvalid);
}

}  // namespace
}  // namespace orvane::idn

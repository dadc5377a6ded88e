// Wire format of the Ether Dream: golden bytes for every record both ways,
// the point conversions and the texts that log lines embed.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "drivers/etherdream/etherdream_protocol.hpp"

namespace orvane::etherdream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A ready, playing unit: 1200 buffered at 30000 pps, 5000 played, flags 1.
const Bytes kPlayingStatus = {
    0x00,                    // protocol
    0x00,                    // light engine: ready
    0x02,                    // playback: playing
    0x00,                    // source
    0x00, 0x00,              // light engine flags
    0x01, 0x00,              // playback flags
    0x00, 0x00,              // source flags
    0xB0, 0x04,              // fullness 1200
    0x30, 0x75, 0x00, 0x00,  // rate 30000
    0x88, 0x13, 0x00, 0x00,  // count 5000
};

// Reading and writing are checked against the same bytes, so a field that is misplaced in one
// direction only cannot go unnoticed.
TEST(EtherDreamStatus, ParsesTheTwentyByteStatusAndWritesItBack) {
    const auto s = parseEtherDreamStatus(kPlayingStatus.data(), kPlayingStatus.size());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->lightEngineState, 0);
    EXPECT_EQ(s->playbackState, 2);
    EXPECT_EQ(s->playbackFlags, 1);
    EXPECT_EQ(s->bufferFullness, 1200);
    EXPECT_EQ(s->pointRate, 30000u);
    EXPECT_EQ(s->pointCount, 5000u);
    // The text leaves out the protocol and source bytes, although both are kept in the record and
    // written back.
    EXPECT_EQ(etherDreamStatusText(*s),
              "lt=ready pb=playing buffer=1200 rate=30000 count=5000 flags{le=0x0 pb=0x1 src=0x0}");

    Bytes out(kStatusSize);
    // Writes into memory owned by the caller, which must provide room for kStatusSize bytes.
    writeEtherDreamStatus(*s, out.data());
    EXPECT_EQ(out, kPlayingStatus);
    // One byte too few is refused, and so is a null pointer with a sufficient length; both give an
    // empty result instead of a partly filled status.
    EXPECT_FALSE(parseEtherDreamStatus(kPlayingStatus.data(), 19));
    EXPECT_FALSE(parseEtherDreamStatus(nullptr, 20));
}

TEST(EtherDreamStatus, TextNamesUnknownStatesAndShowsFlagsInUpperHex) {
    EtherDreamStatus zero;
    EXPECT_EQ(etherDreamStatusText(zero), "lt=ready pb=idle buffer=0 rate=0 count=0 flags{le=0x0 pb=0x0 src=0x0}");

    EtherDreamStatus odd;
    // 7 and 9 lie beyond the named states. The text must then say "unknown" for them, not read
    // past the known names.
    odd.lightEngineState = 7;
    odd.playbackState = 9;
    odd.playbackFlags = 0x2A;
    // Flags are printed in upper-case hex without leading zeros: 0xBEEF, 0x2A and 0x10.
    odd.lightEngineFlags = 0xBEEF;
    odd.sourceFlags = 0x10;
    odd.protocol = 0x55;  // carried, never shown
    odd.source = 0x66;
    EXPECT_EQ(etherDreamStatusText(odd),
              "lt=unknown pb=unknown buffer=0 rate=0 count=0 flags{le=0xBEEF pb=0x2A src=0x10}");

    const char* names[] = {"ready", "warmup", "cooldown", "estop"};
    for (std::uint8_t k = 0; k < 4; ++k) {
        EtherDreamStatus s;
        s.lightEngineState = k;
        s.playbackState = k;
        const std::string text = etherDreamStatusText(s);
        // rfind with start position 0 can match only at the very beginning, so this tests that the
        // text starts with the expected light engine name.
        EXPECT_EQ(text.rfind(std::string("lt=") + names[k], 0), 0u) << text;
    }
    // Playback has names of its own for the same numbers: 3 is "estop" for the light engine but
    // "paused" here, and 1 is "warmup" there but "prepared" here.
    EtherDreamStatus paused;
    paused.playbackState = 3;
    EXPECT_NE(etherDreamStatusText(paused).find("pb=paused"), std::string::npos);
    EtherDreamStatus prepared;
    prepared.playbackState = 1;
    EXPECT_NE(etherDreamStatusText(prepared).find("pb=prepared"), std::string::npos);
}

TEST(EtherDreamResponse, TwentyTwoBytesAlwaysParseWhateverTheResponseByte) {
    // A reply is the response letter, the letter of the command it answers and the 20-byte status,
    // 22 bytes together.
    Bytes reply = {'a', 'd'};
    reply.insert(reply.end(), kPlayingStatus.begin(), kPlayingStatus.end());
    ASSERT_EQ(reply.size(), 22u);

    const auto r = parseEtherDreamResponse(reply.data(), reply.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->response, 'a');
    EXPECT_EQ(r->command, 'd');
    EXPECT_EQ(r->status.bufferFullness, 1200);
    const auto encoded = encodeEtherDreamResponse(*r);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), reply);

    EXPECT_FALSE(parseEtherDreamResponse(reply.data(), 21));
    EXPECT_FALSE(parseEtherDreamResponse(nullptr, 22));
    // The parser checks the length and passes the response letter on unjudged. An unknown letter
    // thus reaches the code that runs the session, which can name it when it reports the failure.
    reply[0] = 'Z';
    const auto odd = parseEtherDreamResponse(reply.data(), reply.size());
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->response, 'Z');
}

TEST(EtherDreamBroadcast, ThirtySixBytesGoldenBothWays) {
    const Bytes broadcast = {
        0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC,                          // MAC
        0x1E, 0x00,                                                  // hardware revision 30
        0x03, 0x00,                                                  // software revision 3
        0x08, 0x07,                                                  // capacity 1800
        0xA0, 0x86, 0x01, 0x00,                                      // max rate 100000
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // status: prepared
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    // 6 bytes of MAC, three 16-bit fields, a 32-bit rate and the 20-byte status: 6 + 6 + 4 + 20 =
    // 36.
    ASSERT_EQ(broadcast.size(), kBroadcastSize);

    const auto b = parseEtherDreamBroadcast(broadcast.data(), broadcast.size());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->mac, (std::array<std::uint8_t, 6>{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(b->hardwareRevision, 30);
    EXPECT_EQ(b->softwareRevision, 3);
    EXPECT_EQ(b->bufferCapacity, 1800);
    EXPECT_EQ(b->maxPointRate, 100000u);
    // The status starts at byte 16 and the playback state is its third byte.
    EXPECT_EQ(b->status.playbackState, 1);  // absolute offset 18
    const auto encoded = encodeEtherDreamBroadcast(*b);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), broadcast);

    EXPECT_FALSE(parseEtherDreamBroadcast(broadcast.data(), 35));
    Bytes longer = broadcast;
    longer.resize(128, 0xEE);  // bytes beyond 36 are ignored
    // Compares the whole record with the one parsed from exactly 36 bytes, so no field may pick up
    // any of the filler.
    EXPECT_EQ(parseEtherDreamBroadcast(longer.data(), longer.size()), b);
}

TEST(EtherDreamPointConversion, CoordinatesFollowTheRoundingRule) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // The input is clamped to -1..1, multiplied by 32767 and rounded, with halves going away from
    // zero. NaN and infinity give 0, the centre, while a finite value out of range such as -7 goes
    // to the edge. The lower end is -32767 and not -32768, which keeps the range symmetric.
    const Case cases[] = {
        {-1.0f, -32767},
        {1.0f, 32767},
        {1.5f, 32767},
        {-7.0f, -32767},
        {0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
        {0.49f / 32767.0f, 0},   // product 0.49
        {-0.6f / 32767.0f, -1},  // product -0.6
        {0.5f, 16384},           // 16383.5 rounds away from zero
        {-0.5f, -16384},
    };
    for (const auto& c : cases) EXPECT_EQ(coordinateToI16(c.in), c.out) << c.in;
    // As unsigned bits -32767 is 65536 - 32767 = 32769, or 0x8001, which goes out as 01 80.
    EXPECT_EQ(static_cast<std::uint16_t>(coordinateToI16(-1.0f)), 0x8001);
}

TEST(EtherDreamPointConversion, ChannelsFollowTheRoundingRule) {
    struct Case {
        float in;
        std::uint16_t out;
    };
    // Clamped to 0..1 and scaled by 65535, so 0.5 becomes 32767.5 and rounds up to 32768. Infinity
    // gives 0, a dark channel, although the finite 2.0 gives full intensity.
    const Case cases[] = {
        {1.0f, 0xFFFF},
        {-0.2f, 0},
        {std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {0.5f, 32768},
        {2.0f, 0xFFFF},
        {0.0f, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(colorToU16(c.in), c.out) << c.in;
}

TEST(EtherDreamPointConversion, EighteenBytePointCarriesEveryChannelInOrder) {
    // Neighbouring fields have different encodings, so two adjacent channels written in the wrong
    // order would change the bytes.
    core::LaserPoint p{-1.0f, 1.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 1.0f};
    const EtherDreamPoint ed = toEtherDreamPoint(p);
    // The laser point has no field for the control word; the conversion has to supply the zero
    // that opens the golden bytes.
    std::array<std::uint8_t, kPointSize> out{};
    writeEtherDreamPoint(ed, out.data());
    const std::array<std::uint8_t, kPointSize> golden = {
        0x00, 0x00,  // control
        0x01, 0x80,  // x -32767
        0xFF, 0x7F,  // y 32767
        0xFF, 0xFF,  // r
        0x00, 0x80,  // g 32768
        0x00, 0x00,  // b
        0xFF, 0xFF,  // i
        0x00, 0x80,  // u1
        0xFF, 0xFF,  // u2
    };
    EXPECT_EQ(out, golden);
    EXPECT_EQ(readEtherDreamPoint(out.data()), ed);
}

TEST(EtherDreamText, HexBytesAndVersionCleaning) {
    const std::uint8_t two[] = {0x61, 0x3F};
    EXPECT_EQ(hexBytes(two, 2), "61 3f");
    // A null pointer gives an empty text even with a length of 4, so the length is not enough to
    // make the function read.
    EXPECT_EQ(hexBytes(nullptr, 4), "");
    EXPECT_EQ(hexBytes(two, 0), "");
    const std::uint8_t one[] = {0x0A};
    EXPECT_EQ(hexBytes(one, 1), "0a");

    std::array<std::uint8_t, 32> reply{};
    const char text[] = "  v1.2";
    // Copies the six characters without their terminator; the rest of the 32 bytes stays zero, as
    // in a padded reply. The leading spaces and the trailing zeros must both be trimmed.
    std::copy(text, text + 6, reply.begin());
    EXPECT_EQ(cleanVersionReply(reply.data(), reply.size()), "v1.2");

    reply.fill(0);
    EXPECT_EQ(cleanVersionReply(reply.data(), reply.size()), "");

    const char tabbed[] = "fw\t2.0";
    reply.fill(0);
    std::copy(tabbed, tabbed + 6, reply.begin());
    // A zero byte does not end the text. The tab, the zeros at 6 to 9 and the control character at
    // 10 each turn into one space, and inner runs are not shortened, so five spaces stand before
    // the x at 11.
    reply[10] = 0x07;  // control character
    reply[11] = 'x';
    EXPECT_EQ(cleanVersionReply(reply.data(), reply.size()), "fw 2.0     x");
}

TEST(EtherDreamDiscovery, PortRuleIdNameAndAvailability) {
    // With hardware revision 0 the software revision is added to the base port: 7765 + 100 = 7865.
    // 60000 would lead to 67765, which is no valid port, so the base is used unchanged, while
    // 57770 lands exactly on 65535 and still counts. Other hardware revisions ignore the software
    // revision, and a third argument replaces the base.
    EXPECT_EQ(devicePortFor(0, 100), 7865);
    EXPECT_EQ(devicePortFor(0, 60000), 7765);
    EXPECT_EQ(devicePortFor(0, 57770), 65535);
    EXPECT_EQ(devicePortFor(2, 100), 7765);
    EXPECT_EQ(devicePortFor(2, 3, 5000), 5000);

    const std::array<std::uint8_t, 6> mac{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(controllerIdFor(mac, "10.0.0.1"), "001122AABBCC");
    EXPECT_EQ(displayNameFor(mac, "10.0.0.1"), "Ether Dream aabbcc");
    const std::array<std::uint8_t, 6> zero{};
    EXPECT_EQ(controllerIdFor(zero, "192.168.1.50"), "etherdream-192.168.1.50");
    EXPECT_EQ(displayNameFor(zero, "192.168.1.50"), "Ether Dream 192.168.1.50");
    // A single byte other than zero is enough for the MAC to be used; the address takes over only
    // when all six are zero.
    const std::array<std::uint8_t, 6> lastOnly{0, 0, 0, 0, 0, 1};
    EXPECT_EQ(controllerIdFor(lastOnly, "x"), "000000000001");

    EXPECT_EQ(versionTextFor(2, 3), "hw2-sw3");
    EXPECT_EQ(availabilityFor(0), core::ControllerAvailability::Idle);
    EXPECT_EQ(availabilityFor(1), core::ControllerAvailability::Active);
    EXPECT_EQ(availabilityFor(2), core::ControllerAvailability::Active);
    EXPECT_EQ(availabilityFor(3), core::ControllerAvailability::Active);
    // The three known states other than idle count as active, and a state beyond them is reported
    // as unknown.
    EXPECT_EQ(availabilityFor(9), core::ControllerAvailability::Unknown);
}

}  // namespace
}  // namespace orvane::etherdream

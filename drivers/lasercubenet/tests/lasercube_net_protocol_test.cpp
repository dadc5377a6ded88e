// Wire formats of the LaserCube network protocol, checked against hand-written bytes.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "drivers/lasercubenet/lasercube_net_info.hpp"
#include "drivers/lasercubenet/lasercube_net_protocol.hpp"
#include "platform/clock.hpp"

namespace lc = orvane::lasercubenet;
using orvane::core::LaserPoint;

namespace {

// A complete reply: firmware 1.5, flags 0x0F, 30000 pps of 40000, buffer
// 258 of 1799, serial 001A2B3C4D5E, 192.168.1.77, model 2 "LaserCube 2.0W".
std::vector<std::uint8_t> goldenReply() {
    // The AA, BB and CC filler bytes belong to no field the tests check, so a parser reading one
    // byte too early or late picks up a visible wrong value. The text after the zero at byte 52
    // must not show up in the model name, which ends at that zero.
    return {
        0x77, 0x00, 0x00, 0x01, 0x05, 0x0F, 0xAA, 0xAA, 0xAA, 0xAA,  // 0..9
        0x30, 0x75, 0x00, 0x00,                                      // 10: pps now 30000
        0x40, 0x9C, 0x00, 0x00,                                      // 14: max 40000
        0xBB,                                                        // 18
        0x02, 0x01,                                                  // 19: level 258
        0x07, 0x07,                                                  // 21: capacity 1799
        0x07, 0x08, 0x09,                                            // 23..25
        0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E,                          // 26: serial
        192,  168,  1,    77,                                        // 32: address
        0xCC, 0x02,                                                  // 36, 37: model number
        'L',  'a',  's',  'e',  'r',  'C',  'u',  'b',  'e',  ' ',  '2', '.', '0',
        'W',  0x00, 'j',  'u',  'n',  'k',  0,    0,    0,    0,    0,   0,   0,  // 53..63
    };
}

// One row of the parser table: edit changes a fresh golden reply, then check receives what the
// parser made of it. A row therefore spells out just its difference from a valid reply.
struct InfoCase {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    // Gets the optional itself, so a row can expect a refusal as well as decoded fields.
    std::function<void(const std::optional<lc::LaserCubeNetDeviceInfo>&)> check;
};

void expectRejected(const std::optional<lc::LaserCubeNetDeviceInfo>& info) { EXPECT_FALSE(info.has_value()); }

}  // namespace

TEST(LaserCubeInfoParser, GoldenReplyFields) {
    // The parser stamps the record from the platform clock, so a fixed start of 5 s makes the
    // timestamp exact. The clock is declared before the override and so outlives it.
    orvane::platform::ManualClock clock(5'000'000'000LL);
    orvane::platform::ScopedClockOverride use(clock);
    const auto bytes = goldenReply();
    ASSERT_EQ(bytes.size(), 64u);
    const auto info = lc::parseLaserCubeInfo(bytes.data(), bytes.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 0);
    EXPECT_EQ(info->firmwareMajor, 1);
    EXPECT_EQ(info->firmwareMinor, 5);
    EXPECT_EQ(info->firmwareVersion, "1.5");
    EXPECT_TRUE(info->flag0);
    EXPECT_TRUE(info->flag1);
    EXPECT_TRUE(info->flag2);
    EXPECT_TRUE(info->flag3);
    EXPECT_EQ(info->flagsHigh, 0);
    EXPECT_EQ(info->pointRateNow, 30000u);
    EXPECT_EQ(info->maxPointRate, 40000u);
    EXPECT_EQ(info->bufferLevel, 258);
    EXPECT_EQ(info->bufferCapacity, 1799);
    // Bytes 23 to 25 are exposed raw under their offsets, with no meaning attached.
    EXPECT_EQ(info->byte23, 7);
    EXPECT_EQ(info->byte24, 8);
    EXPECT_EQ(info->byte25, 9);
    EXPECT_EQ(info->serial, "001A2B3C4D5E");
    EXPECT_EQ(info->ipAddress, "192.168.1.77");
    EXPECT_EQ(info->modelNumber, 2);
    EXPECT_EQ(info->modelName, "LaserCube 2.0W");
    EXPECT_EQ(info->timestamp, 5'000'000'000LL);
}

// The flag byte is laid out differently by firmware version: up to 0.12 in these rows flag1 to
// flag3 sit in bits 3 to 5, while from 0.13 they sit in bits 1 to 3 and the high nibble is
// reported separately. The rows on both sides of that step pin the boundary.
TEST(LaserCubeInfoParser, RefusesBadStatusAndShortRepliesAndDecodesFlagsSerialAndNumbers) {
    const InfoCase cases[] = {
        {"status byte 1 is refused", [](auto& b) { b[2] = 1; }, expectRejected},
        {"status byte 0xFF is refused", [](auto& b) { b[2] = 0xFF; }, expectRejected},
        {"63 bytes are too short", [](auto& b) { b.resize(63); }, expectRejected},
        {"empty datagram", [](auto& b) { b.clear(); }, expectRejected},
        {"oversized reply: bytes past 64 are not read", [](auto& b) { b.resize(200, 0x41); },
         [](const auto& info) {
             // A fatal assertion in a lambda leaves just that lambda, so an empty optional is not
             // dereferenced and the loop still goes on to the next row.
             ASSERT_TRUE(info);
             EXPECT_EQ(info->modelName, "LaserCube 2.0W");
             EXPECT_EQ(info->serial, "001A2B3C4D5E");
         }},
        {"firmware 0.12, flags 0x38: bits 3..5, no high nibble",
         [](auto& b) {
             b[3] = 0;
             b[4] = 12;
             // 0x38 is 0011 1000. Bits 4 and 5 are set, yet flagsHigh must stay 0 because this
             // layout has already used them for flags.
             b[5] = 0x38;
         },
         [](const auto& info) {
             ASSERT_TRUE(info);
             EXPECT_FALSE(info->flag0);
             EXPECT_TRUE(info->flag1);
             EXPECT_TRUE(info->flag2);
             EXPECT_TRUE(info->flag3);
             EXPECT_EQ(info->flagsHigh, 0);
             EXPECT_EQ(info->firmwareVersion, "0.12");
         }},
        {"firmware 0.13, flags 0xF8: bits 1..3 and the high nibble",
         [](auto& b) {
             b[3] = 0;
             b[4] = 13;
             // 0xF8 is 1111 1000: of bits 0 to 3 just bit 3 is set, giving flag3 alone, and the
             // upper four bits give 15. Under the 0.12 layout the same byte would set flag1 and
             // flag2 too.
             b[5] = 0xF8;
         },
         [](const auto& info) {
             ASSERT_TRUE(info);
             EXPECT_FALSE(info->flag0);
             EXPECT_FALSE(info->flag1);
             EXPECT_FALSE(info->flag2);
             EXPECT_TRUE(info->flag3);
             EXPECT_EQ(info->flagsHigh, 15);
         }},
        {"firmware 2.0, flags 0x35",
         [](auto& b) {
             b[3] = 2;
             b[4] = 0;
             // 0x35 is 0011 0101: bits 0 and 2 give flag0 and flag2, and the high nibble is 3. A
             // minor number of 0 below 12 must not select the old layout when the major number is
             // 2.
             b[5] = 0x35;
         },
         [](const auto& info) {
             ASSERT_TRUE(info);
             EXPECT_TRUE(info->flag0);
             EXPECT_FALSE(info->flag1);
             EXPECT_TRUE(info->flag2);
             EXPECT_FALSE(info->flag3);
             EXPECT_EQ(info->flagsHigh, 3);
             EXPECT_EQ(info->firmwareVersion, "2.0");
         }},
        {"firmware 0.12, flags 0x07: only flag0 is read from the low bits",
         [](auto& b) {
             b[3] = 0;
             b[4] = 12;
             // Bits 1 and 2 are set here but belong to no flag in the old layout, so flag1 and
             // flag2 stay false.
             b[5] = 0x07;
         },
         [](const auto& info) {
             ASSERT_TRUE(info);
             EXPECT_TRUE(info->flag0);
             EXPECT_FALSE(info->flag1);
             EXPECT_FALSE(info->flag2);
             EXPECT_FALSE(info->flag3);
         }},
        {"serial with high bytes is zero-padded upper-case hex",
         [](auto& b) {
             // 0x0A and 0x01 need their leading zero: without padding the text would be shorter
             // than 12 characters and two serials could collide as controller ids.
             const std::uint8_t s[] = {0x0A, 0xFF, 0x00, 0x10, 0xBE, 0x01};
             std::copy(s, s + 6, b.begin() + 26);
         },
         [](const auto& info) {
             ASSERT_TRUE(info);
             EXPECT_EQ(info->serial, "0AFF0010BE01");
         }},
        {"model name filling bytes 38..63 without a zero is 26 characters",
         [](auto& b) {
             std::fill(b.begin() + 38, b.begin() + 64, 'M');
             // The extra X bytes sit right behind the unterminated name, so a read past byte 63
             // would lengthen it beyond 64 - 38 = 26 characters.
             b.resize(70, 'X');
         },
         [](const auto& info) {
             ASSERT_TRUE(info);
             EXPECT_EQ(info->modelName, std::string(26, 'M'));
         }},
        {"empty model name", [](auto& b) { b[38] = 0; },
         [](const auto& info) {
             ASSERT_TRUE(info);
             // Just the first letter was zeroed; the rest of the old name is still in the bytes
             // and must be ignored.
             EXPECT_EQ(info->modelName, "");
         }},
        {"little-endian numbers with every byte set",
         [](auto& b) {
             // Distinct bytes expose a swapped order, which the golden capacity 0x0707 cannot. The
             // values with the top bit set also fail if a field is read as signed.
             const std::uint8_t v[] = {0x01, 0x02, 0x03, 0x04, 0xF0, 0xE0, 0xD0, 0xC0};
             std::copy(v, v + 8, b.begin() + 10);
             b[19] = 0xFF;
             b[20] = 0xEE;
             b[21] = 0x34;
             b[22] = 0x12;
         },
         [](const auto& info) {
             ASSERT_TRUE(info);
             EXPECT_EQ(info->pointRateNow, 0x04030201u);
             EXPECT_EQ(info->maxPointRate, 0xC0D0E0F0u);
             EXPECT_EQ(info->bufferLevel, 0xEEFF);
             EXPECT_EQ(info->bufferCapacity, 0x1234);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = goldenReply();
        c.edit(bytes);
        c.check(lc::parseLaserCubeInfo(bytes.data(), bytes.size()));
    }
    // A plausible length must not lead to a read through a null pointer.
    EXPECT_FALSE(lc::parseLaserCubeInfo(nullptr, 64));
}

TEST(LaserCubeControllerInfo, BuiltFromRecord) {
    auto bytes = goldenReply();
    auto record = *lc::parseLaserCubeInfo(bytes.data(), bytes.size());
    // Differs from the address inside the reply, which shows that the endpoint follows the record.
    // The manager relies on this to list a unit under its sender's address.
    record.ipAddress = "10.0.0.9";

    const lc::LaserCubeNetControllerInfo info(record);
    EXPECT_EQ(info.controllerType, "LaserCubeNet");
    EXPECT_EQ(info.id, "001A2B3C4D5E");
    EXPECT_EQ(info.displayName, "LaserCube 2.0W");
    EXPECT_EQ(info.maxPointRate, 40000);
    ASSERT_TRUE(info.endpoint);
    EXPECT_EQ(info.endpoint->host, "10.0.0.9");
    EXPECT_EQ(info.endpoint->port, 45458);
    EXPECT_EQ(info.availability, static_cast<int>(orvane::core::ControllerAvailability::Unknown));
    EXPECT_TRUE(info.typeId.empty());
    EXPECT_EQ(info.ipAddress, "10.0.0.9");
    EXPECT_EQ(info.serial, "001A2B3C4D5E");
    EXPECT_EQ(info.deviceInfo.bufferCapacity, 1799);

    record.modelName.clear();
    // With no model name the serial serves as the display name, so the entry is never blank.
    EXPECT_EQ(lc::LaserCubeNetControllerInfo(record).displayName, "001A2B3C4D5E");
}

TEST(LaserCubeCommands, SetPointRateBytes) {
    EXPECT_EQ(lc::encodeSetPointRate(30000), (std::array<std::uint8_t, 5>{0x82, 0x30, 0x75, 0x00, 0x00}));
    // Four different bytes prove the low byte goes first; the zeros in the 30000 case leave the
    // upper two unproven.
    EXPECT_EQ(lc::encodeSetPointRate(0x01020304), (std::array<std::uint8_t, 5>{0x82, 0x04, 0x03, 0x02, 0x01}));
}

TEST(LaserCubeCommands, PointPacketBytes) {
    const std::vector<LaserPoint> points{
        {1.0f, -1.0f, 1.0f, 0.5f, 0.0f, 0.3f, 0.7f, 0.9f},  // intensity and user channels are not sent
        {-1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f},
        {0.0f, 0.0f, 0.25f, 2.0f, -1.0f, 0.0f, 0.0f, 0.0f},
    };
    // The stale byte must vanish: the encoder replaces the buffer's content, so callers can reuse
    // one buffer.
    std::vector<std::uint8_t> out{0xEE};
    ASSERT_EQ(lc::encodePointPacket(out, 255, 7, points), 3u);
    // Four header bytes carry 255 and 7 in the third and fourth place, then each point takes ten:
    // x, y, r, g, b as 12-bit values, low byte first. Just x is mirrored; y=-1 stays 0. Truncating
    // 0.5 x 4095 would give 2047 instead of 2048.
    const std::vector<std::uint8_t> expected{
        0xA9, 0x00, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x0F,
        0x00, 0x08, 0x00, 0x00,                                      // x=+1 negated -> 0; g 0.5 -> 2048
        0xFF, 0x0F, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x0F,  // x=-1 negated -> 4095
        0x00, 0x08, 0x00, 0x08, 0x00, 0x04, 0xFF, 0x0F, 0x00, 0x00,  // centre 2048; r 0.25 -> 1024; clamped colours
    };
    EXPECT_EQ(out, expected);
}

TEST(LaserCubeCommands, PointPacketHoldsAtMost140Points) {
    std::vector<LaserPoint> points(200);
    std::vector<std::uint8_t> out;
    // The return value tells the caller how many points were taken, here leaving 60 for later
    // packets. The size is 4 + 140 x 10 = 1404.
    EXPECT_EQ(lc::encodePointPacket(out, 0, 0, points), 140u);
    EXPECT_EQ(out.size(), 1404u);

    // The buffer still holds the previous packet, so an empty span must clear it and not leave a
    // bare header or old points to be sent.
    EXPECT_EQ(lc::encodePointPacket(out, 0, 0, std::span<const LaserPoint>()), 0u);
    EXPECT_TRUE(out.empty());
}

TEST(LaserCubeAckParser, ReadsMessageAndFreeSpaceAndRefusesWrongSizeOrCode) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Kept apart from the vector because the long row claims 5 bytes while holding 4: the
        // parser must refuse on length before reading any further.
        std::size_t length;  // the datagram's length as received
        lc::AckParse result;
        std::uint8_t message;
        std::uint16_t free;
    };
    const Case cases[] = {
        {"acknowledgement", {0x8A, 0x05, 0x10, 0x00}, 4, lc::AckParse::Ok, 5, 16},
        {"free space little-endian", {0x8A, 0xFF, 0x34, 0x12}, 4, lc::AckParse::Ok, 255, 0x1234},
        {"no free space", {0x8A, 0x00, 0x00, 0x00}, 4, lc::AckParse::Ok, 0, 0},
        {"empty", {}, 0, lc::AckParse::Empty, 0, 0},
        {"short", {0x8A, 0x05, 0x10}, 3, lc::AckParse::WrongSize, 0, 0},
        {"long, first four bytes look right", {0x8A, 0x05, 0x10, 0x00}, 5, lc::AckParse::WrongSize, 0, 0},
        {"other first byte", {0x8B, 0x05, 0x10, 0x00}, 4, lc::AckParse::WrongCode, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ack = lc::parseAck(c.bytes.data(), c.length);
        EXPECT_EQ(ack.result, c.result);
        // Message number and free space are compared for a valid acknowledgement alone; the zeros
        // in the other rows are placeholders.
        if (c.result == lc::AckParse::Ok) {
            EXPECT_EQ(ack.messageNumber, c.message);
            EXPECT_EQ(ack.freeSpace, c.free);
        }
        if (c.result == lc::AckParse::WrongCode) {
            // The offending byte is kept in the result, so a caller can report what arrived.
            EXPECT_EQ(ack.firstByte, 0x8B);
        }
    }
}

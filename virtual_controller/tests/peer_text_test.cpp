/*
 * Checks the escaping of peer text against exact expected bytes, then the length limit on both
 * sides of its boundary.
 */
#include <gtest/gtest.h>

#include "virtual_controller/peer_text.hpp"

namespace {

using orvane_link::virtual_controller::escapePeerText;

TEST(PeerText, EscapesWhatCouldForgeALineOrDriveATerminal) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Some literals are split because a hex escape swallows every hex digit after it: "\x9B31"
    // would be read as one number. The case with a zero byte passes its length, since construction
    // from a plain literal would stop at that byte.
    const Case cases[] = {
        {"Stage left", "Stage left"},
        {"x\r\n[OrvaneProtocolHost] session ended", "x\\x0D\\x0A[OrvaneProtocolHost] session ended"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"back\\slash", "back\\\\slash"},
        {"Caf\xC3\xA9 \xE2\x9C\x93", "Caf\xC3\xA9 \xE2\x9C\x93"},  // UTF-8 stays readable
        {"\xC2\x9B"
         "31m",
         "\\xC2\\x9B31m"},  // C1 control (CSI) as UTF-8
        {"\x9B"
         "31m",
         "\\x9B31m"},                // lone 8-bit CSI
        {"\xC0\xAF", "\\xC0\\xAF"},  // overlong
        {"\xE2\x9C", "\\xE2\\x9C"},  // truncated sequence
        {"\x7F", "\\x7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapePeerText(c.in), c.out) << c.in;
}

TEST(PeerText, LongTextIsCut) {
    EXPECT_EQ(escapePeerText(std::string(65536, 'n')), std::string(64, 'n') + "...");
    // Exactly 64 bytes still fit, so no dots are added.
    EXPECT_EQ(escapePeerText(std::string(64, 'n')), std::string(64, 'n'));
    EXPECT_EQ(escapePeerText("abcdef", 3), "abc...");
    EXPECT_EQ(escapePeerText(""), "");
}

}  // namespace

/*
 * Walks the text once, copying each well-formed printable character and escaping one byte wherever
 * decoding fails, then trying again at the very next byte. The limit counts input bytes and is
 * applied before the walk, so escapes can make the result up to four times longer, plus the dots.
 */
#include "virtual_controller/peer_text.hpp"

#include <cstdint>

namespace orvane_link::virtual_controller {

namespace {

// Length of the well-formed UTF-8 sequence at `at` that is not a control
// character, or 0.
std::size_t printableSequence(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
    const std::uint8_t lead = byte(0);
    if (lead >= 0x20 && lead < 0x7F) return lead == '\\' ? 0 : 1;
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, so leaving them out here spares the two-byte case
    // a check below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of the view.
    if (at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(k) & 0x3Fu);
    }
    // E0 80 AF, for example, decodes to 0x2F, which is below 0x800 and so is refused.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
    const bool c1Control = cp >= 0x80 && cp <= 0x9F;
    return overlong || invalid || c1Control ? 0 : length;
}

}  // namespace

std::string escapePeerText(std::string_view text, std::size_t maxBytes) {
    const bool cut = text.size() > maxBytes;
    // The cut may split a character; its remaining bytes then fail to decode and appear as \xHH
    // before the dots.
    if (cut) text = text.substr(0, maxBytes);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = printableSequence(text, at);
        if (n > 0) {
            out.append(text.substr(at, n));
            at += n;
            continue;
        }
        const auto c = static_cast<std::uint8_t>(text[at++]);
        if (c == '\\') {
            out += "\\\\";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    if (cut) out += "...";
    return out;
}

}  // namespace orvane_link::virtual_controller

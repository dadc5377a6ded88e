/*
 * Converts between the settings text and the lists of device selections and half-xy banks. For
 * reading, each whole line goes through a cursor that takes a key, a value and, for a device, a
 * rate, and an item is stored only after its entire line has passed, so a refused line leaves
 * nothing behind. Damage is collected while reading goes on, and the first bad line number decides
 * whether the result is ok. Writing uses the same escapes that the cursor undoes, so items that
 * were read come back the same.
 */
#include "drivers/avb/avb_settings_format.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace orvane::avb {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A cursor over one line.
struct LineReader {
    std::string_view line;
    std::size_t at = 0;

    bool atEnd() const { return at >= line.size(); }
    // Skips white space; true when there was some.
    bool skipSpace() {
        const std::size_t from = at;
        while (!atEnd() && isSpace(line[at])) ++at;
        return at > from;
    }
    std::string_view token() {
        const std::size_t from = at;
        while (!atEnd() && !isSpace(line[at])) ++at;
        return line.substr(from, at - from);
    }
    // A quoted or bare value; nothing when the quote is not closed.
    std::optional<std::string> value() {
        // Without an opening quote the value is the plain token: backslashes and later quotes in
        // it are ordinary characters.
        if (atEnd() || line[at] != '"') return std::string(token());
        std::string out;
        for (++at; !atEnd(); ++at) {
            char c = line[at];
            if (c == '"') {
                ++at;
                return out;
            }
            // A backslash makes the next character literal, whatever it is, so \" gives a quote
            // and \n gives the letter n. With nothing after it the quote cannot be closed.
            if (c == '\\') {
                if (++at >= line.size()) return std::nullopt;
                c = line[at];
            }
            out.push_back(c);
        }
        return std::nullopt;
    }
};

// A signed 64-bit decimal (optional sign, digits) within 1..4294967295.
std::optional<std::uint32_t> parseRate(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::int64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Text left over, as in 48000x, is refused here, and so is a number too large for 64 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // 4294967296 fits in 64 bits but is refused here, so the cast below cannot lose digits.
    if (negative || magnitude < 1 || magnitude > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(magnitude);
}

enum class LineKind { Skipped, Item, Refused };

LineKind parseLine(std::string_view line, AvbSettings& into) {
    LineReader r{line};
    r.skipSpace();
    if (r.atEnd() || line[r.at] == '#') return LineKind::Skipped;
    const std::string_view key = r.token();
    if (key != "device" && key != "half-xy") return LineKind::Refused;
    if (!r.skipSpace() || r.atEnd()) return LineKind::Refused;
    auto value = r.value();
    if (!value || value->empty()) return LineKind::Refused;
    std::optional<std::uint32_t> rate;
    if (key == "device") {
        if (!r.skipSpace() || r.atEnd()) return LineKind::Refused;
        rate = parseRate(r.token());
        if (!rate) return LineKind::Refused;
    }
    r.skipSpace();
    // Even a # after the last value is refused, since comments are recognised only at the start of
    // a line.
    if (!r.atEnd()) return LineKind::Refused;
    if (rate) {
        into.selections.push_back(AvbInterfaceSelection{std::move(*value), *rate});
    } else {
        into.halfXyBanks.push_back(std::move(*value));
    }
    return LineKind::Item;
}

// Lines are split before quotes are looked at, so a line feed inside quotes would still break the
// item in two.
bool writableId(std::string_view id) { return !id.empty() && id.find('\n') == std::string_view::npos; }

}  // namespace

AvbSettingsParse parseAvbSettings(std::string_view text) {
    AvbSettingsParse result;
    const auto lines = orvane::data_file::splitLines(text);
    for (const auto& [number, line] : lines.whole) {
        if (parseLine(line, result.settings) != LineKind::Refused) continue;
        if (result.badLine == 0) result.badLine = number;
        result.damage.add(number, "is not a \"device\" or \"half-xy\" setting");
    }
    // A cut line is damaged even when it looks valid: 480 may be the start of 48000.
    if (lines.cut != 0) {
        if (result.badLine == 0) result.badLine = lines.cut;
        result.damage.add(lines.cut, "has no line end: it was cut short");
    }
    result.ok = result.badLine == 0;
    return result;
}

std::string quoteAvbValue(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (const char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string formatAvbSettings(const AvbSettings& settings) {
    std::string text(kAvbSettingsHeading);
    text.push_back('\n');
    for (const auto& s : settings.selections) {
        if (s.pointRate == 0 || !writableId(s.deviceId)) continue;
        text += "device " + quoteAvbValue(s.deviceId) + " " + std::to_string(s.pointRate) + "\n";
    }
    for (const auto& bank : settings.halfXyBanks) {
        if (!writableId(bank)) continue;
        text += "half-xy " + quoteAvbValue(bank) + "\n";
    }
    return text;
}

}  // namespace orvane::avb

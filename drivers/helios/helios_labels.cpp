/*
 * Turns product names, serials and USB paths into display labels and into ids that are unique
 * within a set. buildLabel makes the first label, chooseRenameLabel and numberedLabel find a free
 * variant within kMaxLabel, and makeUniqueId derives the id from a label's slug. The functions
 * keep no state; the caller owns the sets of used names.
 */
#include "drivers/helios/helios_labels.hpp"

#include <cctype>

namespace orvane::helios {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges, so the result does not depend on the locale and bytes outside ASCII are
// simply rejected.
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string cut(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(0, n) : text; }
std::string lastChars(const std::string& text, std::size_t n) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

std::string digitsOnly(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (isDigit(c)) out += c;
    }
    return out;
}

std::string alnumOnly(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (isAlnum(c)) out += c;
    }
    return out;
}

std::string toLowerCopy(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = lower(c);
    return out;
}

bool containsIgnoreCase(const std::string& text, const std::string& needle) {
    return toLowerCopy(text).find(toLowerCopy(needle)) != std::string::npos;
}

// Separators become dashes, other symbols vanish, then runs of dashes shrink to one and the ends
// are trimmed: " A--b_ " becomes "-a--b--" and then "a-b". Text without letters or digits gives an
// empty slug.
std::string slugify(const std::string& text) {
    std::string raw;
    for (char c : text) {
        if (isAlnum(c)) {
            raw += lower(c);
        } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
            raw += '-';
        }
    }
    std::string out;
    for (char c : raw) {
        if (c == '-' && (out.empty() || out.back() == '-')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// Falls back from digits to letters and then to "0", so a label always has something to show.
// "1-2.3" with width 4 gives "123".
std::string pathDigits(const std::string& path, std::size_t width) {
    std::string d = digitsOnly(path);
    if (d.empty()) d = alnumOnly(path);
    if (d.empty()) d = "0";
    return lastChars(d, width);
}

std::string buildLabel(const std::string& product, const std::string& serial, const std::string& usbPath) {
    std::string d = digitsOnly(serial);
    if (d.empty()) d = alnumOnly(serial);
    std::string label;
    // A short serial alone is enough for the first form: "SN-0042" leaves "0042" and gives
    // "HeliosPro 0042". The USB path is used only when the serial has no letters or digits.
    if (containsIgnoreCase(product, "heliospro") || containsIgnoreCase(product, "idn") ||
        (d.size() >= 1 && d.size() <= 4)) {
        if (d.empty()) d = pathDigits(usbPath, 4);
        label = "HeliosPro " + lastChars(d, 4);
    } else {
        if (d.empty()) d = pathDigits(usbPath, 9);
        label = "helios " + d;
    }
    return cut(label, kMaxLabel);
}

std::string makeDefaultLabel(std::size_t index) { return cut("helios " + std::to_string(index), kMaxLabel); }

std::string numberedLabel(std::size_t index, const std::string& builtLabel, std::size_t k) {
    std::string base = cut(builtLabel, kMaxLabel);
    if (base.empty()) base = makeDefaultLabel(index);
    const std::string suffix = " (" + std::to_string(k) + ")";
    // Shortens the base, never the suffix, since the number is what tells two labels apart.
    // Trailing spaces left by the cut are dropped.
    if (base.size() + suffix.size() > kMaxLabel) {
        const std::size_t room = kMaxLabel > suffix.size() ? kMaxLabel - suffix.size() : 0;
        base = cut(base, room);
        while (!base.empty() && base.back() == ' ') base.pop_back();
        if (base.empty()) base = cut(makeDefaultLabel(index), room);
    }
    return base + suffix;
}

std::string chooseRenameLabel(std::size_t index, const std::string& builtLabel, const std::string& requestedLabel,
                              const std::set<std::string>& usedLabels) {
    std::string t = cut(builtLabel, kMaxLabel);
    if (t.empty()) t = makeDefaultLabel(index);
    const std::string r = cut(requestedLabel, kMaxLabel);
    // The requested label is ruled out even when it is not in the used set, so the result always
    // differs from it.
    if (t != r && usedLabels.count(t) == 0) return t;
    for (std::size_t k = 2;; ++k) {
        t = numberedLabel(index, builtLabel, k);
        if (t == r) continue;
        if (usedLabels.count(t) == 0) return t;
    }
}

// Tries the slug, then the slug with the index, then numbers from 2. With "helios-5" taken, label
// "helios 5" and index 3 give "helios-5-3"; if that is taken too, "helios-5-2" is next. The chosen
// id is added to the caller's set.
std::string makeUniqueId(const std::string& label, std::size_t index, std::set<std::string>& usedIds) {
    std::string slug = slugify(label);
    if (slug.empty()) slug = "helios";
    std::string id = slug;
    if (usedIds.count(id) != 0) id = slug + "-" + std::to_string(index);
    for (std::size_t k = 2; usedIds.count(id) != 0; ++k) id = slug + "-" + std::to_string(k);
    usedIds.insert(id);
    return id;
}

}  // namespace orvane::helios

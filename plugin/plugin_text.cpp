#include "plugin/plugin_text.hpp"

#include <algorithm>
#include <cstring>

#include "platform/clock.hpp"

namespace orvane::plugin {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

void appendCodePointEscape(std::string& out, std::uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Characters that move the cursor, clear the screen, reorder or break lines
// in a terminal, a log viewer or the GUI.
bool isControl(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF) and its code point;
// 0 when there is none. `more` is set when the sequence was well-formed up
// to the end of `text` but needs bytes beyond it.
std::size_t decode(std::string_view text, std::size_t at, std::uint32_t& cp, bool& more) {
    more = false;
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) {
            more = true;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(text[at + k]);
        if (k == 1 ? (byte < low || byte > high) : !isContinuation(byte)) return 0;
        cp = (cp << 6) | (byte & 0x3F);
    }
    return length;
}

}  // namespace

std::string safePluginText(std::string_view raw, std::size_t maxBytes) {
    const bool cut = raw.size() > maxBytes;
    const std::string_view text = raw.substr(0, maxBytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t cp = 0;
        bool more = false;
        const std::size_t length = decode(text, at, cp, more);
        // A character that the cut splits is left out, not shown as broken.
        if (more && cut) break;
        if (length == 0) {
            appendByteEscape(out, static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (!isControl(cp)) {
            out.append(text.substr(at, length));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x80) {
            appendByteEscape(out, static_cast<unsigned char>(cp));
        } else {
            appendCodePointEscape(out, cp);
        }
        at += length;
    }
    if (cut) out += kPluginTextCutMark;
    return out;
}

std::string safePluginText(const char* raw, std::size_t maxBytes) {
    if (raw == nullptr) return {};
    // One byte more than is kept tells a cut text from one that just fits.
    const std::size_t length = strnlen(raw, maxBytes + 1);
    return safePluginText(std::string_view(raw, length), maxBytes);
}

LogLimiter::LogLimiter(std::int64_t intervalMs, std::uint32_t linesPerInterval, std::size_t maxKinds)
    : intervalNs_(intervalMs * 1'000'000), linesPerInterval_(linesPerInterval), maxKinds_(maxKinds) {}

LogLimiter::Pass LogLimiter::admit(std::string_view kind) {
    const std::int64_t now = platform::steadyClock().nowNs();
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == kind; });
    Entry* entry = &overflow_;
    bool fresh = false;
    if (it != entries_.end()) {
        entry = &it->second;
    } else if (entries_.size() < maxKinds_) {
        entry = &entries_.emplace_back(std::string(kind), Entry{}).second;
        fresh = true;
    }
    // A clock that went back (a test's clock) starts a new window too.
    if (fresh || now - entry->windowStartNs >= intervalNs_ || now < entry->windowStartNs) {
        entry->windowStartNs = now;
        entry->used = 0;
    }
    if (entry->used >= linesPerInterval_) {
        ++entry->leftOut;
        return {};
    }
    ++entry->used;
    return {true, std::exchange(entry->leftOut, 0)};
}

PluginLogBudget::PluginLogBudget(std::int64_t windowNs, std::uint32_t infoPerWindow, std::uint32_t errorPerWindow,
                                 std::size_t maxPlugins)
    : windowNs_(windowNs), infoPerWindow_(infoPerWindow), errorPerWindow_(errorPerWindow), maxPlugins_(maxPlugins) {
    plugins_.push_back(Plugin{});
}

// A clock that went back ends a window too.
bool PluginLogBudget::ended(const Window& window, std::int64_t nowNs) const {
    return nowNs - window.startNs >= windowNs_ || nowNs < window.startNs;
}

PluginLogBudget::Plugin& PluginLogBudget::pluginFor(std::string_view id) {
    for (auto& p : plugins_) {
        if (p.id == id) return p;
    }
    // The shared entry is not counted among the plugins with their own.
    if (plugins_.size() > maxPlugins_) return plugins_.front();
    plugins_.push_back(Plugin{std::string(id), {}, {}});
    return plugins_.back();
}

bool PluginLogBudget::admit(std::string_view pluginId, bool error, std::int64_t nowNs, std::vector<Count>& due) {
    takeDue(nowNs, due);
    Plugin& plugin = pluginFor(pluginId);
    Window& window = error ? plugin.error : plugin.info;
    if (!window.open || ended(window, nowNs)) window = Window{true, nowNs, 0, 0};
    if (window.used >= (error ? errorPerWindow_ : infoPerWindow_)) {
        ++window.leftOut;
        return false;
    }
    ++window.used;
    return true;
}

void PluginLogBudget::takeDue(std::int64_t nowNs, std::vector<Count>& due) {
    for (auto& p : plugins_) {
        for (const bool error : {false, true}) {
            Window& window = error ? p.error : p.info;
            if (window.leftOut == 0 || !ended(window, nowNs)) continue;
            due.push_back(Count{p.id, error, std::exchange(window.leftOut, 0)});
        }
    }
}

std::optional<std::int64_t> PluginLogBudget::nextDueNs() const {
    std::optional<std::int64_t> first;
    for (const auto& p : plugins_) {
        for (const Window* window : {&p.info, &p.error}) {
            if (window->leftOut == 0) continue;
            const std::int64_t end = window->startNs + windowNs_;
            if (!first || end < *first) first = end;
        }
    }
    return first;
}

}  // namespace orvane::plugin

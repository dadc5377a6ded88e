// Build-time tool: reads a TTF file and writes a C++ source that embeds it in
// the compressed form ImGui's AddFontFromMemoryCompressedTTF reads (the stb
// compressed stream: a 16-byte header, literal and match tokens, an end marker
// and the Adler-32 of the original bytes), so the program reads no font file
// at run time.
//
// Usage: font_embed <input.ttf> <symbol> <output.cpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

std::uint32_t adler32(const Bytes& data) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521u;
        b = (b + a) % 65521u;
    }
    return (b << 16) | a;
}

void emitLiterals(Bytes& out, const Bytes& in, std::size_t from, std::size_t to) {
    while (from < to) {
        const std::size_t n = std::min<std::size_t>(to - from, 65536);
        if (n <= 32) {
            out.push_back(static_cast<unsigned char>(0x20 + n - 1));
        } else {
            out.push_back(0x07);
            out.push_back(static_cast<unsigned char>((n - 1) >> 8));
            out.push_back(static_cast<unsigned char>((n - 1) & 0xFF));
        }
        out.insert(out.end(), in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(from + n));
        from += n;
    }
}

// One match token; dist >= 1, 1 <= len <= 65536.
void emitMatch(Bytes& out, std::size_t dist, std::size_t len) {
    if (dist <= 256 && len <= 128) {
        out.push_back(static_cast<unsigned char>(0x80 + len - 1));
        out.push_back(static_cast<unsigned char>(dist - 1));
    } else if (dist <= 16384 && len <= 256) {
        const std::size_t v = dist - 1 + 0x4000;
        out.push_back(static_cast<unsigned char>(v >> 8));
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>(len - 1));
    } else if (dist <= 0x80000 && len <= 256) {
        const std::size_t v = dist - 1 + 0x180000;
        out.push_back(static_cast<unsigned char>(v >> 16));
        out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>(len - 1));
    } else {
        // dist <= 0x80000 by construction, long match.
        const std::size_t v = dist - 1 + 0x100000;
        out.push_back(static_cast<unsigned char>(v >> 16));
        out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>((len - 1) >> 8));
        out.push_back(static_cast<unsigned char>((len - 1) & 0xFF));
    }
}

Bytes compress(const Bytes& in) {
    Bytes out;
    put32(out, 0x57bC0000u);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(in.size()));
    put32(out, 0x80000);  // window; the reader ignores it

    constexpr std::size_t kWindow = 0x80000;
    constexpr std::size_t kMaxLen = 65536;
    constexpr int kHashBits = 16;
    std::vector<long> head(1u << kHashBits, -1);
    std::vector<long> prev(in.size(), -1);
    auto hashAt = [&](std::size_t p) {
        const std::uint32_t v = static_cast<std::uint32_t>(in[p]) | (static_cast<std::uint32_t>(in[p + 1]) << 8) |
                                (static_cast<std::uint32_t>(in[p + 2]) << 16) |
                                (static_cast<std::uint32_t>(in[p + 3]) << 24);
        return (v * 2654435761u) >> (32 - kHashBits);
    };
    auto insert = [&](std::size_t p) {
        if (p + 4 > in.size()) return;
        const auto h = hashAt(p);
        prev[p] = head[h];
        head[h] = static_cast<long>(p);
    };

    std::size_t pos = 0, literalStart = 0;
    while (pos < in.size()) {
        std::size_t bestLen = 0, bestDist = 0;
        if (pos + 4 <= in.size()) {
            long cand = head[hashAt(pos)];
            for (int chain = 0; cand >= 0 && chain < 64; ++chain, cand = prev[static_cast<std::size_t>(cand)]) {
                const std::size_t c = static_cast<std::size_t>(cand);
                if (pos - c > kWindow) break;
                std::size_t len = 0;
                const std::size_t limit = std::min(kMaxLen, in.size() - pos);
                while (len < limit && in[c + len] == in[pos + len]) ++len;
                if (len > bestLen) {
                    bestLen = len;
                    bestDist = pos - c;
                }
            }
        }
        // A match pays off only when longer than its token.
        const std::size_t worth = bestDist <= 256 ? 3 : (bestDist <= 16384 ? 4 : 6);
        if (bestLen >= worth) {
            emitLiterals(out, in, literalStart, pos);
            emitMatch(out, bestDist, bestLen);
            for (std::size_t k = 0; k < bestLen; ++k) insert(pos + k);
            pos += bestLen;
            literalStart = pos;
        } else {
            insert(pos);
            ++pos;
        }
    }
    emitLiterals(out, in, literalStart, in.size());
    out.push_back(0x05);
    out.push_back(0xfa);
    put32(out, adler32(in));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: font_embed <input.ttf> <symbol> <output.cpp>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "font_embed: cannot read %s\n", argv[1]);
        return 1;
    }
    const Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Bytes packed = compress(raw);
    const std::string symbol = argv[2];
    std::string text = "// Generated at build time from " + std::string(argv[1]) + "; do not edit.\n";
    text += "#include <cstddef>\nnamespace orvane::gui::fonts {\n";
    text += "extern const unsigned char " + symbol + "[];\nextern const std::size_t " + symbol + "Size;\n";
    text += "alignas(4) const unsigned char " + symbol + "[] = {";
    for (std::size_t k = 0; k < packed.size(); ++k) {
        if (k % 24 == 0) text += "\n";
        text += std::to_string(packed[k]) + ",";
    }
    text += "\n};\nconst std::size_t " + symbol + "Size = sizeof(" + symbol + ");\n}\n";
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        std::fprintf(stderr, "font_embed: cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("font_embed: %s %zu -> %zu bytes\n", symbol.c_str(), raw.size(), packed.size());
    return 0;
}

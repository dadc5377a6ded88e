/*
 * Lays an archive out in one pass: the entry's own header and data go to the output while its
 * central record collects in a second string, which is appended when the last entry is placed,
 * followed by the end record. Values an entry declares replace the computed ones just before
 * writing, so the archive can contradict its own data. The zip* helpers fill in specs for
 * buildZip, and writeZip passes its result to writeBytes. A zlib or write failure throws
 * std::runtime_error.
 */
#include "test_support/plugin_zip/zip_writer.hpp"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace orvane::test {

namespace {

// Low byte first, as ZIP wants it: 0x0314 becomes 14 03. Bits above the 16th are dropped, so 65537
// is written as 1.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::string rawDeflate(const std::string& data) {
    // Fixtures repeat one large entry many times; deflate it once.
    thread_local std::string lastIn, lastOut;
    // The empty check matters on a thread's first call: empty data would equal the unset lastIn
    // and get back zero bytes, which is not a deflate stream.
    if (!lastIn.empty() && data == lastIn) return lastOut;
    z_stream s{};
    // Negative window bits give raw deflate without the zlib header and trailer, the form ZIP
    // stores.
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    // The buffer holds the worst case, so a single deflate call with Z_FINISH must reach
    // Z_STREAM_END; any other result is an error.
    std::string out(deflateBound(&s, data.size()) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&s, Z_FINISH);
    // Ended before the check so that the throw does not leak zlib's state; total_out stays
    // readable in the struct.
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(s.total_out);
    lastIn = data;
    lastOut = out;
    return out;
}

}  // namespace

ZipEntrySpec zipFile(std::string name, std::string data) {
    ZipEntrySpec e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}

ZipEntrySpec zipDirectory(std::string name) {
    ZipEntrySpec e;
    e.name = std::move(name);
    e.method = 0;
    // The Unix mode sits in the upper 16 bits and the DOS directory bit in the lower ones:
    // 0x41ED0010.
    e.externalAttributes = (040755u << 16) | 0x10u;
    return e;
}

ZipEntrySpec zipSymlink(std::string name, std::string target) {
    ZipEntrySpec e;
    e.name = std::move(name);
    // A symlink entry's content is its target path; the link type in the mode below is what sets
    // it apart from a regular file.
    e.data = std::move(target);
    e.method = 0;
    e.externalAttributes = 0120777u << 16;
    return e;
}

std::string buildZip(const ZipLayout& layout) {
    std::string out;
    std::string central;
    struct Written {
        std::uint32_t crc, csize, usize;
    };
    std::map<std::uint32_t, Written> written;  // local header offset -> what its central record says
    for (const auto& e : layout.entries) {
        const auto offset = e.localOffset.value_or(static_cast<std::uint32_t>(out.size()));
        Written real{};
        std::string stored;
        // Finds only entries that come earlier in the layout. An offset that matches none of their
        // headers, such as one inside another entry's data, takes the CRC-32 and sizes from this
        // entry's own data instead.
        if (const auto shared = written.find(offset); e.localOffset && shared != written.end()) {
            real = shared->second;  // a record of an entry written earlier: its data needs no copy
        } else {
            real.crc = static_cast<std::uint32_t>(
                crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
            stored = e.method == 8 ? rawDeflate(e.data) : e.data;
            real.csize = static_cast<std::uint32_t>(stored.size());
            real.usize = static_cast<std::uint32_t>(e.data.size());
        }
        // Changes the middle byte and keeps the length, so the offsets of later entries do not
        // move. For 5 stored bytes it is the byte at index 2.
        if (e.damageData && !stored.empty()) stored[stored.size() / 2] ^= 0x01;
        const std::uint32_t crc = e.crc.value_or(real.crc);
        const std::uint32_t csize = e.compressedSize.value_or(real.csize);
        const std::uint32_t usize = e.uncompressedSize.value_or(real.usize);
        // Keeps the values as declared, overrides included, so a later record that shares this
        // entry repeats them.
        if (!e.localOffset) written[offset] = Written{crc, csize, usize};

        if (!e.localOffset) {
            const std::string& localName = e.localName.value_or(e.name);
            put32(out, 0x04034b50);
            put16(out, 20);
            // The local overrides for name and flags stop at this header; the central record below
            // takes e.name and e.flags.
            put16(out, e.localFlags.value_or(e.flags));
            put16(out, e.method);
            put16(out, 0);     // time
            put16(out, 0x21);  // date 1980-01-01
            put32(out, crc);
            put32(out, csize);
            put32(out, usize);
            put16(out, static_cast<std::uint32_t>(localName.size()));
            // No extra field, so the data begins 30 bytes plus the name's length after the
            // header's start. With the name "a.txt" at offset 0 and 3 stored bytes, data starts at
            // 35 and the next header at 38, which helps when choosing a localOffset.
            put16(out, 0);
            out += localName;
            out += stored;
        }

        put32(central, 0x02014b50);
        put16(central, e.versionMadeBy);
        put16(central, 20);
        put16(central, e.flags);
        put16(central, e.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, csize);
        put32(central, usize);
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, e.externalAttributes);
        put32(central, offset);
        central += e.name;
    }
    // Must be taken before the central directory is appended, as the end record needs the place
    // where it begins.
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    // A declared count changes only the end record; every entry still gets its central record.
    const std::uint16_t count = layout.declaredEntryCount.value_or(static_cast<std::uint16_t>(layout.entries.size()));
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also catches a file that could not be opened, since writing to a failed stream leaves it
    // failed.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string readBytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writeZip(const std::filesystem::path& path, const ZipLayout& layout) { writeBytes(path, buildZip(layout)); }

}  // namespace orvane::test

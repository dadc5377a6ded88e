/*
 * Judges a plugin package's ZIP and streams its entries through minizip, which reads the file via
 * the callbacks below. validateZipArchive drives the work: it opens the ZipReader, applies the
 * metadata rules entry by entry, then compares local headers and finally decompresses everything.
 * Each stage relies on what the earlier ones established, so their order matters. The ZipReader
 * has one current entry, and seek must select it before the current... and readCurrent calls. Rule
 * failures become a sentence through setMessage, while ZipReader keeps its own cause in
 * lastError_.
 */
#include "plugin/package_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

namespace orvane::plugin {

namespace {

// The file the reader opened itself, read through a window: minizip seeks
// before nearly every header field it reads, and on a FILE* each seek drops
// the buffer and costs a system call and a fresh read. A seek here only moves
// the position; reads are served from the window when they fall inside it.
struct HeldStream {
    static constexpr std::size_t kWindowBytes = 64 * 1024;
    // Owns the descriptor: fd is only borrowed from it for pread, and ZipReader::close releases
    // both through fclose.
    FILE* file = nullptr;
    int fd = -1;
    // The logical offset minizip sees. It is kept here because pread neither uses nor moves the
    // descriptor's own offset.
    std::uint64_t position = 0;
    std::uint64_t size = 0;  // at open, for seeks from the end
    std::vector<char> window = std::vector<char>(kWindowBytes);
    // The window holds the file bytes from windowStart up to, not including, windowStart +
    // windowLength.
    std::uint64_t windowStart = 0;
    std::size_t windowLength = 0;
    bool windowFilled = false;
    // Sticky: once a read fails it stays set for the life of the stream, and errorHeld reports it
    // to minizip.
    bool failed = false;
};

// pread until `size` bytes, the end of the file or an error (then `failed`).
std::size_t readAt(HeldStream& s, std::uint64_t offset, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // off_t is signed, so an offset above INT64_MAX would turn negative in the cast; such a
        // read ends early, as at the end of the file.
        if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) break;
        const ssize_t n = ::pread(s.fd, out + done, size - done, static_cast<off_t>(offset + done));
        // A signal interrupted the call before any byte arrived, so it is repeated and not counted
        // as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) s.failed = true;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The opaque pointer is the HeldStream itself, so minizip gets it back as its stream and the path
// it passes is ignored.
voidpf ZCALLBACK openHeld(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK readHeld(voidpf, voidpf stream, void* buf, uLong size) {
    auto& s = *static_cast<HeldStream*>(stream);
    auto* out = static_cast<char*>(buf);
    const std::size_t wanted = static_cast<std::size_t>(size);
    std::size_t got = 0;
    // Requests at least as large as the window go straight to the caller's buffer; the window and
    // its contents stay as they were.
    if (wanted >= HeldStream::kWindowBytes) {
        got = readAt(s, s.position, out, wanted);
    } else {
        // A window shorter than its capacity ends at the end of the file, so
        // a read past its end finds nothing more in the file either.
        const bool reachesEnd = s.windowFilled && s.windowLength < s.window.size() && !s.failed;
        // With a full window at 1000 (65536 bytes), 100 bytes at 66000 end at relative 65100 and
        // are served from it. The same request at 66500 would end at 65600, so the window is
        // refilled from 66500.
        const bool inside = s.position >= s.windowStart &&
                            (s.position - s.windowStart + wanted <= s.windowLength || reachesEnd);
        if (!inside) {
            s.windowStart = s.position;
            s.windowLength = readAt(s, s.position, s.window.data(), s.window.size());
            s.windowFilled = true;
        }
        const std::uint64_t skip = s.position - s.windowStart;
        // A position at or past the end of the window's data leaves got at 0, which minizip sees
        // as the end of the file.
        if (skip < s.windowLength) {
            got = std::min<std::size_t>(wanted, s.windowLength - static_cast<std::size_t>(skip));
            std::memcpy(out, s.window.data() + skip, got);
        }
    }
    s.position += got;
    return static_cast<uLong>(got);
}
// The archive is only read, so any write reports zero bytes written.
uLong ZCALLBACK writeHeld(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK tellHeld(voidpf, voidpf stream) {
    // ZPOS64_T has no error value of its own; all bits set stands for a position that cannot be
    // expressed.
    const auto position = static_cast<HeldStream*>(stream)->position;
    return position > static_cast<std::uint64_t>(INT64_MAX) ? static_cast<ZPOS64_T>(-1) : position;
}
long ZCALLBACK seekHeld(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto& s = *static_cast<HeldStream*>(stream);
    // Both this offset and the base are at most INT64_MAX, so their sum below cannot wrap in 64
    // unsigned bits.
    if (offset > static_cast<ZPOS64_T>(INT64_MAX)) return -1;
    std::uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = s.position;
    if (origin == ZLIB_FILEFUNC_SEEK_END) base = s.size;
    if (base + offset > static_cast<std::uint64_t>(INT64_MAX)) return -1;
    // Seeking past the end is accepted and costs no system call; the next read there simply yields
    // nothing.
    s.position = base + offset;
    return 0;
}
// Closes nothing on purpose: the file belongs to ZipReader, which still reads from it and releases
// it in close().
int ZCALLBACK closeHeld(voidpf, voidpf) { return 0; }
int ZCALLBACK errorHeld(voidpf, voidpf stream) { return static_cast<HeldStream*>(stream)->failed ? 1 : 0; }

// minizip reports numbers only; these are its failures in words.
std::string zipErrorText(int code) {
    switch (code) {
        case UNZ_ERRNO: return "file read error";
        case UNZ_PARAMERROR: return "invalid parameter";
        case UNZ_BADZIPFILE: return "damaged ZIP structure";
        case UNZ_INTERNALERROR: return "internal ZIP library error";
        case UNZ_CRCERROR: return "CRC-32 mismatch";
        case UNZ_END_OF_LIST_OF_FILE: return "entry not found";
        case Z_DATA_ERROR: return "compressed data is damaged";
        case Z_MEM_ERROR: return "out of memory";
        case Z_STREAM_ERROR: return "decompression stream error";
        case Z_BUF_ERROR: return "compressed data ends early";
        default: return "ZIP library error " + std::to_string(code);
    }
}

// Always returns false, so a failing rule can store its sentence and return in one statement. A
// null message drops the text.
bool setMessage(std::string* message, std::string text) {
    if (message != nullptr) *message = std::move(text);
    return false;
}

bool isDirectoryEntry(const std::string& name, std::uint32_t externalAttributes) {
    // Either sign is enough: a trailing slash, or the MS-DOS directory attribute. A directory may
    // therefore have a name without a slash.
    return (!name.empty() && name.back() == '/') || (externalAttributes & 0x10u) != 0;
}

// A regular file whose recorded Unix mode lets anyone run it.
bool isProgramEntry(std::uint32_t externalAttributes) {
    // The upper 16 bits hold the Unix mode. For example 0x81ED is a regular file with 0755 and
    // counts as a program, while 0x81A4 (0644) does not.
    const std::uint32_t unixMode = externalAttributes >> 16;
    return (unixMode & 0xF000u) == 0x8000u && (unixMode & 0111u) != 0;
}

// Folds A to Z only, independent of the locale. That is complete for entry names, since
// checkPackagePath has already limited them to printable ASCII.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isUnsafeComponent(std::string_view c) {
    // An empty component comes from a doubled or trailing slash, as in "a//b".
    if (c.empty() || c == "." || c == "..") return true;
    // Windows drops trailing spaces and dots, so "a." and "a" would name the same file there.
    if (c.back() == ' ' || c.back() == '.') return true;
    return isReservedDeviceName(std::string(c));
}

bool isPortableComponent(std::string_view c) {
    // Read as unsigned char so that bytes from 0x80 up compare as large values and are refused.
    // The range test also keeps a NUL from reaching strchr, which would match it against the
    // terminator.
    for (unsigned char b : c) {
        if (b < 0x20 || b > 0x7E) return false;
        if (std::strchr("\"*:<>?|", static_cast<int>(b)) != nullptr) return false;
    }
    return true;
}

// Per-entry rules that need the entries seen so far.
struct WalkState {
    // Keys are lower-case paths without a trailing slash. Every accepted entry is in seenKeys, and
    // only non-directories are in fileKeys.
    std::set<std::string> seenKeys;
    std::set<std::string> fileKeys;
    // Sum of the accepted files' declared sizes; it never exceeds kMaxPackageExpandedBytes, which
    // checkSizes relies on for its subtraction.
    std::uint64_t expandedTotal = 0;
};

bool checkKindsAndCollisions(WalkState& walk, const PackageEntry& entry, std::uint32_t externalAttributes,
                             std::string* message) {
    // Type 0 means no Unix type was recorded and is accepted; otherwise only a directory (0x4000)
    // or a regular file (0x8000) passes.
    const std::uint32_t unixType = (externalAttributes >> 16) & 0xF000u;
    if (unixType != 0 && unixType != 0x4000u && unixType != 0x8000u)
        return setMessage(message, "Package contains a link or special file: " + entry.name);

    std::string_view keyView = entry.name;
    if (entry.isDirectory && !keyView.empty() && keyView.back() == '/') keyView.remove_suffix(1);
    const std::string key = lowerAscii(keyView);
    // "Lib/" and "lib" both give the key "lib", so they count as duplicates, as they would on a
    // file system that ignores case.
    if (!walk.seenKeys.insert(key).second)
        return setMessage(message, "Package contains duplicate paths: " + entry.name);

    // Looks at each parent of the path: for "a/b/c" these are "a" and "a/b". None may already be a
    // file.
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
        if (walk.fileKeys.count(key.substr(0, slash)) != 0)
            return setMessage(message, "Package file collides with a directory: " + entry.name);
    }
    if (!entry.isDirectory) {
        // The opposite order: the file "a" arrives after "a/b". The set is sorted, so the first
        // key not below "a/" shows whether anything lies under it; the slash keeps "ab" from
        // matching.
        const std::string below = key + "/";
        auto it = walk.seenKeys.lower_bound(below);
        if (it != walk.seenKeys.end() && it->compare(0, below.size(), below) == 0)
            return setMessage(message, "Package file collides with a directory: " + entry.name);
        walk.fileKeys.insert(key);
    }
    return true;
}

bool checkSizes(WalkState& walk, const PackageEntry& entry, std::string* message) {
    const std::uint64_t u = entry.uncompressedSize;
    const std::uint64_t c = entry.compressedSize;
    // Compared by subtraction because adding a huge declared size to the total could wrap around
    // and pass.
    if (u > kMaxPackageExpandedBytes - walk.expandedTotal)
        return setMessage(message, "Package exceeds the allowed expanded size");
    // The division truncates: 2000000 bytes from 1999 give 1000 and pass, from 1998 give 1001 and
    // are refused. The test for c == 0 comes first to avoid dividing by zero.
    if (u > kRatioCheckedAboveBytes && (c == 0 || u / c > kMaxCompressionRatio))
        return setMessage(message, "Package contains a suspicious compression ratio");
    walk.expandedTotal += u;
    return true;
}

// Every entry must stand on its own bytes: no two entries may share any byte
// of the file, and each local header must say what the central directory
// says. Many directory records pointing at one local entry would otherwise
// unpack that entry's data again and again past every declared bound.
bool checkLocalLayout(ZipReader& reader, const std::vector<PackageEntry>& entries, std::string* message) {
    struct Span {
        ZipReader::LocalSpan span;
        std::uint32_t index;
    };
    std::vector<Span> spans;
    spans.reserve(entries.size());
    for (const auto& entry : entries) {
        ZipReader::EntryInfo info;
        Span span{{}, entry.index};
        // Entries are visited in directory order, so each seek moves at most one step forward.
        if (!reader.seek(entry.index) || !reader.currentInfo(info) ||
            !reader.currentLocalSpan(info, entry.name, span.span))
            return setMessage(message, "Package entry disagrees with its local header: " + entry.name);
        spans.push_back(span);
    }
    std::vector<Span> byOffset = spans;
    // Once sorted by start, comparing neighbours is enough: if a span reaches into any later one,
    // it also reaches into the one right after it.
    std::sort(byOffset.begin(), byOffset.end(), [](const Span& a, const Span& b) {
        return a.span.begin != b.span.begin ? a.span.begin < b.span.begin : a.index < b.index;
    });
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        // The end is exclusive, so touching spans are fine: 0 to 100 followed by 100 to 200
        // passes, while a start at 80 overlaps.
        if (byOffset[i].span.begin < byOffset[i - 1].span.end) {
            const std::uint32_t later = std::max(byOffset[i].index, byOffset[i - 1].index);
            // An entry's index is also its place in entries, which holds because
            // validateZipArchive appends them in directory order.
            return setMessage(message, "Package contains overlapping entries: " + entries[later].name);
        }
    }
    for (const auto& s : spans)
        if (!s.span.headerMatches)
            return setMessage(message, "Package entry disagrees with its local header: " + entries[s.index].name);
    return true;
}

// Decompresses and CRC-checks every listed entry. A directory must carry no
// data: its size is not bounded by the size rules, so data there would be
// decompression work without a limit.
bool verifyEntryData(ZipReader& reader, const std::vector<PackageEntry>& entries) {
    for (const auto& entry : entries) {
        if (entry.isDirectory && entry.uncompressedSize != 0) return false;
        if (!reader.seek(entry.index)) return false;
        // The sink accepts and discards every chunk; the pass exists for readCurrent's length and
        // CRC checks.
        if (!reader.readCurrent(entry.uncompressedSize,
                                [](std::uint64_t, const char*, std::size_t count) { return count; }))
            return false;
    }
    return true;
}

}  // namespace

bool ZipReader::open(const std::string& utf8Path, std::string* message) {
    // Lets one reader be opened again without leaking the previous file.
    close();
    FILE* f = std::fopen(utf8Path.c_str(), "rbe");  // "e": close-on-exec
    if (f == nullptr) {
        lastError_ = std::string("cannot open the file: ") + std::strerror(errno);
        return setMessage(message, "Invalid ZIP archive: " + lastError_);
    }
    auto* held = new HeldStream;
    held->file = f;
    held->fd = ::fileno(f);
    struct stat st {};
    if (::fstat(held->fd, &st) == 0 && st.st_size > 0) held->size = static_cast<std::uint64_t>(st.st_size);
    // Stored before minizip is involved, so that close() frees the file on each failure below.
    file_ = held;
    zlib_filefunc64_def funcs{};
    funcs.zopen64_file = openHeld;
    funcs.zread_file = readHeld;
    funcs.zwrite_file = writeHeld;
    funcs.ztell64_file = tellHeld;
    funcs.zseek64_file = seekHeld;
    funcs.zclose_file = closeHeld;
    funcs.zerror_file = errorHeld;
    funcs.opaque = held;
    reader_ = unzOpen2_64(utf8Path.c_str(), &funcs);
    if (reader_ == nullptr) {
        lastError_ = "not a ZIP archive, or its end record or central directory is damaged";
        return setMessage(message, "Invalid ZIP archive: " + lastError_);
    }
    // Set before the end record is queried, so that close() also calls unzClose if that query
    // fails.
    initialised_ = true;
    unz_global_info64 info{};
    if (unzGetGlobalInfo64(reader_, &info) != UNZ_OK) {
        lastError_ = "cannot read the end record";
        return setMessage(message, "Invalid ZIP archive: " + lastError_);
    }
    entryCount_ = info.number_entry;
    position_ = 0;
    return true;
}

void ZipReader::close() {
    // minizip must go first, because it still holds a pointer to the HeldStream that is deleted
    // below. The resets make a second close() harmless.
    if (initialised_) unzClose(reader_);
    initialised_ = false;
    reader_ = nullptr;
    if (file_ != nullptr) {
        auto* held = static_cast<HeldStream*>(file_);
        std::fclose(held->file);
        delete held;
    }
    file_ = nullptr;
    entryCount_ = 0;
    position_ = 0;
}

bool ZipReader::fail(int code) {
    lastError_ = zipErrorText(code);
    return false;
}

bool ZipReader::seek(std::uint32_t index) {
    // From position 5, seek(7) takes two steps forward, while seek(3) returns to the first entry
    // and takes three.
    if (!initialised_ || index >= entryCount_) return fail(UNZ_PARAMERROR);
    // The central directory is walked forward only; go back to the start when needed.
    if (index < position_ || position_ == 0) {
        const int rc = unzGoToFirstFile(reader_);
        if (rc != UNZ_OK) return fail(rc);
        position_ = 0;
    }
    while (position_ < index) {
        const int rc = unzGoToNextFile(reader_);
        if (rc != UNZ_OK) {
            // After a failed step the library's place is unknown; 0 makes the next seek start
            // again from the first entry.
            position_ = 0;
            return fail(rc);
        }
        ++position_;
    }
    return true;
}

bool ZipReader::currentInfo(EntryInfo& info) {
    unz_file_info64 raw{};
    // Null buffers ask for the numeric fields only; the name is fetched separately once its length
    // is known.
    const int rc = unzGetCurrentFileInfo64(reader_, &raw, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) return fail(rc);
    info.flags = static_cast<std::uint16_t>(raw.flag);
    info.method = static_cast<std::uint16_t>(raw.compression_method);
    info.externalAttributes = static_cast<std::uint32_t>(raw.external_fa);
    info.compressedSize = raw.compressed_size;
    info.uncompressedSize = raw.uncompressed_size;
    info.rawNameLength = raw.size_filename;
    return true;
}

bool ZipReader::currentName(char* buffer, std::size_t size) {
    unz_file_info64 raw{};
    // minizip adds a terminating NUL only if the buffer is larger than the name, so callers that
    // need one must pass the raw length plus one.
    const int rc = unzGetCurrentFileInfo64(reader_, &raw, buffer, static_cast<uLong>(size), nullptr, 0, nullptr, 0);
    return rc == UNZ_OK || fail(rc);
}

bool ZipReader::readCurrentImpl(std::uint64_t declaredSize, void* sink, ChunkFn fn) {
    // From here on every way out must close the entry again.
    int rc = unzOpenCurrentFile(reader_);
    if (rc != UNZ_OK) return fail(rc);
    // One buffer per reader: archives of many small entries stay cheap.
    buffer_.resize(65536);
    std::vector<char>& buffer = buffer_;
    std::uint64_t offset = 0;
    for (;;) {
        const int n = unzReadCurrentFile(reader_, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n == 0) break;
        if (n < 0) {
            unzCloseCurrentFile(reader_);
            return fail(n);
        }
        const auto count = static_cast<std::size_t>(n);
        // The library stops at the declared size; this keeps that promise
        // even if it did not.
        if (count > declaredSize - offset) {
            unzCloseCurrentFile(reader_);
            lastError_ = "entry data is longer than declared";
            return false;
        }
        if (fn(sink, offset, buffer.data(), count) != count) {
            unzCloseCurrentFile(reader_);
            lastError_ = "write callback failed";
            return false;
        }
        offset += count;
    }
    // The library tests the CRC only once the declared size was delivered.
    rc = unzCloseCurrentFile(reader_);
    // With 100 bytes declared and 90 delivered, the close can still return UNZ_OK, so the length
    // has to be compared here.
    if (offset != declaredSize) {
        lastError_ = "entry data is shorter than declared";
        return false;
    }
    return rc == UNZ_OK || fail(rc);
}

bool ZipReader::currentLocalSpan(const EntryInfo& central, const std::string& name, LocalSpan& span) {
    // Opening the entry makes the library read its local header and compare
    // method, CRC-32, sizes and name length with the central directory.
    const int rc = unzOpenCurrentFile(reader_);
    if (rc != UNZ_OK) return fail(rc);
    // This is the file offset of the first compressed byte; the header's start is worked out
    // backwards from it.
    const std::uint64_t dataStart = unzGetCurrentFileZStreamPos64(reader_);
    const int extraLength = unzGetLocalExtrafield(reader_, nullptr, 0);
    unzCloseCurrentFile(reader_);
    constexpr std::size_t kFixedHeaderBytes = 30;
    // For an 8-byte name, 28 extra bytes and data at 166, the header takes 66 bytes and begins at
    // 100; 500 compressed bytes end the span at 666. A negative extraLength is rejected before
    // this sum is used.
    const std::uint64_t headerBytes = kFixedHeaderBytes + name.size() + static_cast<std::uint64_t>(extraLength);
    if (extraLength < 0 || dataStart < headerBytes ||
        central.compressedSize > std::numeric_limits<std::uint64_t>::max() - dataStart)
        return fail(UNZ_BADZIPFILE);
    span.begin = dataStart - headerBytes;
    span.end = dataStart + central.compressedSize;
    // The library leaves the name's bytes and the flags unchecked.
    std::string header(kFixedHeaderBytes + name.size(), '\0');
    // Reads with pread at an explicit offset, so the position and window minizip works with are
    // not disturbed.
    if (readAt(*static_cast<HeldStream*>(file_), span.begin, header.data(), header.size()) != header.size())
        return fail(UNZ_ERRNO);
    const auto byte = [&](std::size_t at) {
        // Going through unsigned char stops bytes from 0x80 up being sign-extended and spoiling
        // the combined values.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(header[at]));
    };
    const std::uint32_t signature = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    const std::uint32_t flags = byte(6) | byte(7) << 8;
    // Encryption, data descriptor, patched data and strong encryption.
    constexpr std::uint32_t kFlagsThatMatter = 0x0001 | 0x0008 | 0x0020 | 0x0040;
    // A mismatch is reported in the span and is not a failure of the call, so the caller must test
    // headerMatches too. Flag bits outside the mask may differ.
    span.headerMatches = signature == 0x04034b50u && (flags & kFlagsThatMatter) == (central.flags & kFlagsThatMatter) &&
                         header.compare(kFixedHeaderBytes, name.size(), name) == 0;
    return true;
}

bool isReservedDeviceName(const std::string& component) {
    // Built on the first call and only read afterwards; C++ makes that initialisation thread-safe.
    static const std::set<std::string> reserved = [] {
        std::set<std::string> names{"con", "prn", "aux", "nul"};
        for (char d = '1'; d <= '9'; ++d) {
            names.insert(std::string("com") + d);
            names.insert(std::string("lpt") + d);
        }
        return names;
    }();
    std::string stem = lowerAscii(component);
    // Only the part before the first dot counts: "NUL.tar.gz" becomes "nul" and is reserved, while
    // "com10" and "console" are not.
    stem = stem.substr(0, stem.find('.'));
    return reserved.count(stem) != 0;
}

bool checkPackagePath(const std::string& path, bool isDirectory, std::string* message) {
    const auto unsafe = [&] { return setMessage(message, "Package contains an unsafe path: " + path); };
    if (path.empty() || path.size() > kMaxPackagePathBytes || path.front() == '/' || path.front() == '\\' ||
        path.find('\\') != std::string::npos)
        return unsafe();
    std::string_view rest = path;
    // Removes one slash only: "lib/" becomes "lib", but "lib//" leaves an empty last component,
    // which is refused.
    if (isDirectory && rest.back() == '/') rest.remove_suffix(1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (isUnsafeComponent(component)) return unsafe();
        if (!isPortableComponent(component)) return setMessage(message, "Package path is not portable: " + path);
        // The last component has been checked by now; without a slash, substr took the whole rest.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

std::string readZipEntryName(ZipReader& reader, std::uint32_t index) {
    ZipReader::EntryInfo info;
    if (!reader.seek(index) || !reader.currentInfo(info)) return {};
    const std::uint64_t needed = info.rawNameLength + 1;
    // A length of all ones would wrap needed to 0, which the first test catches; the second bounds
    // the allocation at 4096 bytes.
    if (needed < 1 || needed > kMaxStoredNameBytes + 1) return {};
    std::vector<char> buffer(static_cast<std::size_t>(needed), '\0');
    if (!reader.currentName(buffer.data(), buffer.size())) return {};
    const std::size_t length = std::strlen(buffer.data());
    // strlen stops at the first NUL, so a shorter result means the stored name contains one.
    if (length != info.rawNameLength) return {};
    return std::string(buffer.data(), length);
}

// entries and fileNames are appended to and never cleared, so both must start empty; otherwise the
// index lookups in checkLocalLayout point at the wrong entries. After a failure they may be partly
// filled.
bool validateZipArchive(const std::string& packagePath, ZipReader& reader, std::vector<PackageEntry>& entries,
                        PackageFileNames& fileNames, std::string* message) {
    if (!reader.open(packagePath, message)) return false;
    const std::uint64_t count = reader.entryCount();
    if (count < 1 || count > kMaxPackageEntries) return setMessage(message, "Package has an invalid number of entries");

    WalkState walk;
    for (std::uint32_t index = 0; index < count; ++index) {
        ZipReader::EntryInfo info;
        if (!reader.seek(index) || !reader.currentInfo(info))
            return setMessage(message, "Failed to read ZIP entry metadata");
        const bool encrypted = (info.flags & 0x0001u) != 0 || (info.flags & 0x0040u) != 0;
        const bool patched = (info.flags & 0x0020u) != 0;
        // Only stored (0) and deflated (8) data is accepted.
        if (encrypted || patched || (info.method != 0 && info.method != 8))
            return setMessage(message, "Package contains an encrypted or unsupported entry");

        PackageEntry entry;
        entry.index = index;
        // An unreadable name comes back empty, and checkPackagePath then refuses it.
        entry.name = readZipEntryName(reader, index);
        entry.compressedSize = info.compressedSize;
        entry.uncompressedSize = info.uncompressedSize;
        entry.isDirectory = isDirectoryEntry(entry.name, info.externalAttributes);
        entry.isProgram = !entry.isDirectory && isProgramEntry(info.externalAttributes);

        // Must come before the collision check, whose keys assume ASCII names with no empty
        // components.
        if (!checkPackagePath(entry.name, entry.isDirectory, message)) return false;
        if (!checkKindsAndCollisions(walk, entry, info.externalAttributes, message)) return false;
        // Directories skip the size rules here; verifyEntryData later refuses any that declare
        // data.
        if (!entry.isDirectory) {
            if (!checkSizes(walk, entry, message)) return false;
            fileNames[entry.name] = index;
        }
        entries.push_back(std::move(entry));
    }
    if (!checkLocalLayout(reader, entries, message)) return false;
    // Decompression is the costly step, so it runs last, when the declared sizes are already
    // bounded.
    if (!verifyEntryData(reader, entries)) return setMessage(message, "ZIP data or CRC validation failed");
    return true;
}

}  // namespace orvane::plugin

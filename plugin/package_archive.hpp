#pragma once
// The archive rules of a plugin package: what a ".orvaneplugin" ZIP may hold
// before anything in it is read or written. `validateZipArchive` walks the
// central directory once, judges every entry by its declared metadata (count,
// kind, path, duplicates, sizes, ratio), then checks every local header
// against it and that no two entries share bytes of the file, and only then
// lets the ZIP library decompress and CRC-check every entry. The path rule is shared with the
// manifest's paths. Failures are one sentence; nothing throws, nothing logs.
//
// Threads: no shared mutable state; each call owns its reader. Locks: none.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace orvane::plugin {

// Limits of the archive format.
inline constexpr std::uint32_t kMaxPackageEntries = 512;
inline constexpr std::size_t kMaxStoredNameBytes = 4095;
inline constexpr std::size_t kMaxPackagePathBytes = 1024;
// A package never unpacks to more than this in all: the declared sizes are
// held to it before any data is read, and extraction counts the bytes it
// writes against it as well.
inline constexpr std::uint64_t kMaxPackageExpandedBytes = 268435456;  // 256 MiB
inline constexpr std::uint64_t kRatioCheckedAboveBytes = 1048576;
inline constexpr std::uint64_t kMaxCompressionRatio = 1000;

// One package file opened for the ZIP library: the file handle, the library's
// reader on it and whether that reader was initialised. Closed on every path by
// its owner (and by the destructor).
class ZipReader {
public:
    ZipReader() = default;
    ~ZipReader() { close(); }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Opens the file (UTF-8 path) and the library's reader on it.
    bool open(const std::string& utf8Path, std::string* message);
    void close();
    bool isOpen() const { return initialised_; }

    // Central-directory metadata of one entry, as the rules need it.
    struct EntryInfo {
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint32_t externalAttributes = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
        std::uint64_t rawNameLength = 0;
    };

    std::uint64_t entryCount() const { return entryCount_; }
    // Positions the reader on entry `index` of the central directory.
    bool seek(std::uint32_t index);
    // Metadata of the entry the reader is positioned on.
    bool currentInfo(EntryInfo& info);
    // Copies at most `size` bytes of the current entry's raw name into `buffer`.
    bool currentName(char* buffer, std::size_t size);

    // Streams the current entry's decompressed data to `sink` in chunks
    // (offset, bytes, count) -> accepted count. Never delivers more than
    // `declaredSize` bytes; fails when the data is shorter or longer than
    // declared, when a chunk is refused, or on a CRC-32 or decompression fault.
    template <typename Sink>
    bool readCurrent(std::uint64_t declaredSize, Sink&& sink) {
        return readCurrentImpl(declaredSize, &sink,
                               [](void* s, std::uint64_t offset, const char* bytes, std::size_t count) {
                                   return (*static_cast<Sink*>(s))(offset, bytes, count);
                               });
    }

    // Where the current entry lies in the file, from its local header to the
    // end of its compressed data, and whether that header carries the
    // central directory's name and flags. False when the library cannot open
    // the entry: its local header is missing, damaged or disagrees on method,
    // CRC-32, sizes or name length.
    struct LocalSpan {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        bool headerMatches = false;
    };
    bool currentLocalSpan(const EntryInfo& central, const std::string& name, LocalSpan& span);

    // The library's text for its last failure.
    const std::string& lastError() const { return lastError_; }

private:
    using ChunkFn = std::size_t (*)(void*, std::uint64_t, const char*, std::size_t);
    bool readCurrentImpl(std::uint64_t declaredSize, void* sink, ChunkFn fn);
    bool fail(int code);

    void* file_ = nullptr;    // the held file and its read window
    void* reader_ = nullptr;  // unzFile
    bool initialised_ = false;
    std::uint64_t entryCount_ = 0;
    std::uint32_t position_ = 0;
    std::string lastError_;
    std::vector<char> buffer_;
};

struct PackageEntry {
    std::uint32_t index = 0;
    std::string name;  // as stored; a directory keeps its trailing "/"
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    bool isDirectory = false;
    bool isProgram = false;  // a regular file whose Unix mode has an execute bit: unpacked runnable
};

using PackageFileNames = std::map<std::string, std::uint32_t>;

// Applies every archive rule to the package at `packagePath`; fills `entries`
// (central-directory order) and `fileNames` (stored name of each file entry to
// its index). On false `message` holds the first failure. The caller closes
// `reader` either way.
bool validateZipArchive(const std::string& packagePath, ZipReader& reader, std::vector<PackageEntry>& entries,
                        PackageFileNames& fileNames, std::string* message);

// The path rule for entry names (isDirectory only for directory entries) and
// for manifest paths.
bool checkPackagePath(const std::string& path, bool isDirectory, std::string* message);

// The stored name of entry `index`, or empty text when it holds a NUL, is
// longer than 4095 bytes or cannot be read.
std::string readZipEntryName(ZipReader& reader, std::uint32_t index);

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case, with or without extensions.
bool isReservedDeviceName(const std::string& component);

}  // namespace orvane::plugin

/*
 * Unpacks a plugin package into a folder and checks an unpacked folder against its package.
 * Extraction runs writeEntry for each file entry, which streams decompressed chunks through
 * writeExtractedChunk while one WriteBudget counts the bytes of the whole package. A chunk is
 * refused by returning 0 to the reader, so the cause travels beside it in the budget or the error
 * number. Extracting, comparing and sizing all start with validateZipArchive, which must come
 * first because it readies the reader and fills the entry list.
 */
#include "plugin/package_extraction.hpp"

#include "platform/file_modes.hpp"
#include "plugin/package_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <vector>

#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#endif

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

// Going through u8string makes the bytes count as UTF-8; a path built from a plain std::string
// would take them in the native narrow encoding, which on Windows need not be UTF-8.
fs::path fromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

bool fail(std::string* message, std::string text) {
    if (message != nullptr) *message = std::move(text);
    return false;
}

// A filesystem error during removal is dropped, so the caller still reports the failure that led
// here.
void removeTree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// What the whole package may still write.
struct WriteBudget {
    std::uint64_t limit = 0;
    // Stays at or below `limit`, because a chunk is checked before it is written; `limit -
    // written` therefore cannot wrap.
    std::uint64_t written = 0;
    // Lets writeEntry tell a spent budget from a read failure, since the reader returns false for
    // both.
    bool exceeded = false;
};

// Whole mebibytes are shortened and other counts stay exact: 2097152 gives "2 MiB", 2097153 gives
// "2097153 bytes".
std::string sizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1048576;
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

// Writes one file entry; on failure `reason` says why, and `systemError`
// holds the error number of a write the system refused.
bool writeEntry(ZipReader& reader, const PackageEntry& entry, const fs::path& target, WriteBudget& budget,
                std::string& reason, int& systemError) {
    std::error_code ec;
    if (!platform::createOwnFolders(target.parent_path(), ec)) {
        systemError = ec.value();
        reason = ec.message();
        return false;
    }
#if defined(__GLIBCXX__) && !defined(_WIN32)
    // Close-on-exec, which an ofstream cannot ask for: a child process a
    // plugin starts meanwhile does not keep the file.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 || !platform::setOwnMode(fd, entry.isProgram ? platform::kOwnProgramMode : platform::kOwnFileMode)) {
        // Saved before close, which may change errno.
        systemError = errno;
        if (fd >= 0) ::close(fd);
        reason = "cannot open the output file: " + std::string(std::strerror(systemError));
        return false;
    }
    __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::out | std::ios::binary);  // closes `fd`
    std::ostream out(&file);
#else
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        reason = "cannot open the output file";
        return false;
    }
#endif
    const bool read = reader.seek(entry.index) && reader.readCurrent(entry.uncompressedSize, [&](std::uint64_t offset,
                                                                                                 const char* bytes,
                                                                                                 std::size_t count) {
        // Compared with what is left instead of adding to `written`, so no sum can overflow. With
        // a limit of 100 and 90 written, a chunk of 20 exceeds the remaining 10 and is refused
        // whole.
        if (count > budget.limit - budget.written) {
            budget.exceeded = true;
            return std::size_t{0};
        }
        // Cleared so that a number left by an earlier call is not taken for the cause of this
        // write's failure.
        errno = 0;
        const std::size_t accepted = writeExtractedChunk(out, offset, bytes, count, entry.uncompressedSize);
        // The stream keeps no error number; the one its failed write left is taken at once.
        if (accepted == 0 && !out.good() && errno != 0) systemError = errno;
        budget.written += accepted;
        return accepted;
    });
    if (!read) {
        // The reader's own text is used only when neither the budget nor a system error explains
        // the stop.
        reason = budget.exceeded    ? "the package unpacks to more than " + sizeText(budget.limit)
                 : systemError != 0 ? std::string(std::strerror(systemError))
                                    : reader.lastError();
        return false;
    }
    // The stream buffers, so the last bytes may reach the system only here: a full disk can show
    // up after every chunk was accepted.
    errno = 0;
    out.flush();
    if (!out) {
        systemError = errno;
        reason = systemError != 0 ? std::string(std::strerror(systemError)) : "cannot flush the output file";
        return false;
    }
    return true;
}

}  // namespace

std::size_t writeExtractedChunk(std::ostream& stream, std::uint64_t offset, const char* bytes, std::size_t count,
                                std::uint64_t declaredSize) {
    const auto position = stream.tellp();
    // tellp gives -1 on a failed stream; the sign test catches it before the cast would turn it
    // into a huge offset.
    if (position < 0 || static_cast<std::uint64_t>(position) != offset) return 0;
    // Testing the offset first keeps the subtraction from wrapping. With a declared size of 100
    // and an offset of 80, 30 bytes are refused because only 20 remain.
    if (offset > declaredSize || count > declaredSize - offset) return 0;
    stream.write(bytes, static_cast<std::streamsize>(count));
    return stream.good() ? count : 0;
}

bool extractPackage(const std::string& packagePath, const std::string& destination, PackageInspection* inspection,
                    std::string* message, std::uint64_t expandedLimit, int* systemError) {
    PackageInspection inspected = inspectPackage(packagePath);
    if (!inspected.valid) return fail(message, inspected.message);

    const fs::path dest = fromUtf8(destination);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the destination also counts as
    // existing.
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec)
        return fail(message, "Extraction destination already exists");
    if (!platform::createOwnFolders(dest, ec)) {
        if (systemError != nullptr) *systemError = ec.value();
        return fail(message, "Failed to create extraction directory: " + ec.message());
    }

    ZipReader reader;
    std::vector<PackageEntry> entries;
    PackageFileNames files;
    std::string validation;
    // inspectPackage keeps its reader and entry list to itself, so extraction validates again to
    // get its own.
    if (!validateZipArchive(packagePath, reader, entries, files, &validation)) {
        reader.close();
        removeTree(dest);
        return fail(message, validation);
    }
    WriteBudget budget;
    budget.limit = expandedLimit;
    for (const auto& entry : entries) {
        // Folders are created only as parents of files, so a directory entry with no file below it
        // leaves nothing on disk.
        if (entry.isDirectory) continue;
        std::string reason;
        int refused = 0;
        if (!writeEntry(reader, entry, dest / fromUtf8(entry.name), budget, reason, refused)) {
            reader.close();
            removeTree(dest);
            // This is 0 when the system was not the cause, as with a spent budget. An invalid
            // package or an existing destination returns earlier and leaves the caller's value
            // alone.
            if (systemError != nullptr) *systemError = refused;
            return fail(message, "Failed to extract " + entry.name + ": " + reason);
        }
    }
    reader.close();
    if (inspection != nullptr) *inspection = std::move(inspected);
    return true;
}

namespace {

// Whether the file holds exactly the entry's bytes; the reader is at any entry.
bool sameBytes(ZipReader& reader, const PackageEntry& entry, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::vector<char> disk;
    bool same = true;
    // The file is read in step with the archive's chunks, so their offsets are not needed, and
    // returning 0 at the first mismatch ends the reading. Bytes past the entry's end are not
    // noticed here, which is why the caller compares the sizes first.
    const bool read = reader.seek(entry.index) &&
                      reader.readCurrent(entry.uncompressedSize, [&](std::uint64_t, const char* bytes, std::size_t n) {
                          disk.resize(n);
                          in.read(disk.data(), static_cast<std::streamsize>(n));
                          if (in.gcount() != static_cast<std::streamsize>(n) ||
                              !std::equal(disk.begin(), disk.end(), bytes))
                              same = false;
                          return same ? n : std::size_t{0};
                      });
    return read && same;
}

}  // namespace

UnpackedDifferences compareUnpackedFiles(const std::string& packagePath, const std::string& directory) {
    UnpackedDifferences out;
    ZipReader reader;
    std::vector<PackageEntry> entries;
    PackageFileNames files;
    if (!validateZipArchive(packagePath, reader, entries, files, nullptr)) {
        reader.close();
        return out;
    }
    out.packageValid = true;
    const fs::path root = fromUtf8(directory);
    // Sizes first: a cut or emptied file is found without reading a byte.
    std::vector<const PackageEntry*> sized;
    for (const auto& entry : entries) {
        if (entry.isDirectory) continue;
        const fs::path file = root / fromUtf8(entry.name);
        std::error_code ec;
        // A symbolic link is reported as missing even when it leads to a matching file, because
        // the link itself is examined.
        if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) {
            out.missing.push_back(entry.name);
            continue;
        }
        const auto size = fs::file_size(file, ec);
        if (ec || size != entry.uncompressedSize)
            out.differing.push_back(entry.name);
        else
            sized.push_back(&entry);
    }
    // The pointers stay good because `entries` is not changed after validation. Byte mismatches
    // are added after the size mismatches, so `differing` need not follow package order.
    for (const PackageEntry* entry : sized)
        if (!sameBytes(reader, *entry, root / fromUtf8(entry->name))) out.differing.push_back(entry->name);
    reader.close();
    return out;
}

std::uint64_t unpackedBytes(const std::string& packagePath) {
    ZipReader reader;
    std::vector<PackageEntry> entries;
    PackageFileNames files;
    const bool valid = validateZipArchive(packagePath, reader, entries, files, nullptr);
    reader.close();
    // Stays 0 for an invalid package, but a valid one that holds only folders or empty files gives
    // 0 too.
    std::uint64_t total = 0;
    if (valid)
        for (const auto& entry : entries)
            if (!entry.isDirectory) total += entry.uncompressedSize;
    return total;
}

}  // namespace orvane::plugin

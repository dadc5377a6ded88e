#pragma once
// Extraction of a plugin package into a new folder: inspect, create the
// destination, validate again, then stream every file entry to disk. Any
// failure after the destination was created removes the whole destination.
//
// Threads: the installing thread, under the store's locks; takes no lock.

#include "plugin/package_archive.hpp"
#include "plugin/package_inspection.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orvane::plugin {

// Writes one decompressed chunk of an entry. Accepts it only at the stream's
// current position and only while the entry stays within `declaredSize`
// bytes, so a lying archive cannot fill the disk; returns `count`, or 0 to
// make the reader abandon the entry.
std::size_t writeExtractedChunk(std::ostream& stream, std::uint64_t offset, const char* bytes, std::size_t count,
                                std::uint64_t declaredSize);

// Extracts `packagePath` into `destination` (UTF-8; must not exist). On true
// `inspection` gets the package's inspection; on false `message` the reason.
// The bytes written are counted as they are written: a chunk that would take
// the package past `expandedLimit` in all is not written and fails it. When
// the system refused a write (a full disk, say), `systemError` gets its
// error number and `message` its text.
bool extractPackage(const std::string& packagePath, const std::string& destination, PackageInspection* inspection,
                    std::string* message, std::uint64_t expandedLimit = kMaxPackageExpandedBytes,
                    int* systemError = nullptr);

// The file entries of a package that a folder it was unpacked into does not
// hold as they are packed, by their names in the package.
struct UnpackedDifferences {
    bool packageValid = false;  // false: the package breaks the archive rules; nothing was compared
    std::vector<std::string> missing;
    std::vector<std::string> differing;
};

// Compares every file entry of the package at `packagePath` with the file of
// the same relative path under `directory`: the sizes of all of them first,
// then the bytes of those whose sizes agree. A file that is not a regular
// file is missing. Files the package does not hold are not looked at. Reads
// both in chunks; writes nothing; takes no lock.
UnpackedDifferences compareUnpackedFiles(const std::string& packagePath, const std::string& directory);

// What the file entries of a package add up to unpacked, as its archive
// declares them; 0 for a package that breaks the archive rules.
std::uint64_t unpackedBytes(const std::string& packagePath);

}  // namespace orvane::plugin

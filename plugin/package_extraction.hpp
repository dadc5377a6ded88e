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
// the package past `expandedLimit` in all is not written and fails it.
bool extractPackage(const std::string& packagePath, const std::string& destination, PackageInspection* inspection,
                    std::string* message, std::uint64_t expandedLimit = kMaxPackageExpandedBytes);

// Whether the file at `filePath` holds exactly the bytes of entry `entryName`
// of the package at `packagePath` (checked by the archive rules first). False
// for a missing or unreadable file, an absent entry or a package that breaks
// the rules. Reads both in chunks; writes nothing.
bool entryMatchesFile(const std::string& packagePath, const std::string& entryName, const std::string& filePath);

}  // namespace orvane::plugin

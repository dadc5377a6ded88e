#include "plugin/package_native_check.hpp"

#include "platform/elf_machine.hpp"
#include "plugin/package_archive.hpp"
#include "plugin/store_layout.hpp"

#include <algorithm>
#include <set>

namespace orvane::plugin {

namespace {

// Entries that belong to the package's builds for other platforms: their
// entry libraries and everything in a folder of their own, subfolders
// included, unless it lies in this build's folder below theirs. The root is
// every build's: of it only what lies beside their entry library is theirs.
struct OtherBuilds {
    std::string ownFolder;
    std::set<std::string> files;
    std::set<std::string> folders;
    bool holds(const std::string& name) const {
        if (files.count(name) != 0) return true;
        for (const auto& folder : folders) {
            if (folder.empty() ? folderOf(name).empty()
                               : isPathInside(name, folder) &&
                                     !(folder.size() < ownFolder.size() && isPathInside(name, ownFolder)))
                return true;
        }
        return false;
    }
};

OtherBuilds otherBuilds(const PackageInspection& inspection) {
    OtherBuilds other;
    other.ownFolder = folderOf(inspection.entrypoint);
    for (const auto& ep : inspection.manifest.entrypoints) {
        if (ep.path == inspection.entrypoint) continue;
        other.files.insert(ep.path);
        if (folderOf(ep.path) != other.ownFolder) other.folders.insert(folderOf(ep.path));
    }
    return other;
}

// The first bytes of the current entry, up to the ELF header's target.
bool readHead(ZipReader& reader, std::uint64_t declaredSize, unsigned char* head, std::size_t& have) {
    have = 0;
    const bool whole = reader.readCurrent(declaredSize, [&](std::uint64_t, const char* bytes, std::size_t count) {
        std::size_t take = std::min(count, platform::kElfTargetBytes - have);
        for (std::size_t k = 0; k < take; ++k) head[have + k] = static_cast<unsigned char>(bytes[k]);
        have += take;
        // Enough read: the rest of the entry is not needed.
        return have < platform::kElfTargetBytes ? count : 0;
    });
    return whole || have == platform::kElfTargetBytes;
}

// Whether entry `index` is an executable by its program headers and dynamic
// table. The entry is read from its start for each part; only a file already
// found foreign is read so.
bool isExecutable(ZipReader& reader, std::uint32_t index, std::uint64_t size) {
    const auto readAt = [&](std::uint64_t offset, std::size_t length, unsigned char* out) {
        if (!reader.seek(index)) return false;
        std::size_t got = 0;
        reader.readCurrent(size, [&](std::uint64_t at, const char* bytes, std::size_t count) -> std::size_t {
            // The chunk's part within [offset, offset + length).
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t to = std::min<std::uint64_t>(at + count, offset + length);
            if (from < to) {
                std::copy(bytes + (from - at), bytes + (to - at), out + (from - offset));
                got = static_cast<std::size_t>(to - offset);
            }
            // Enough read: the rest of the entry is not needed.
            return got < length ? count : 0;
        });
        return got == length;
    };
    return platform::elfLoadKind(size, readAt) == platform::ElfLoadKind::Executable;
}

}  // namespace

std::optional<std::string> foreignNativeLibrary(const std::string& packagePath, const PackageInspection& inspection) {
    ZipReader reader;
    std::string message;
    if (!reader.open(packagePath, &message)) return "Failed to read the package: " + message;
    const std::uint64_t count = reader.entryCount();
    if (count > kMaxPackageEntries) return "Package has an invalid number of entries";
    const OtherBuilds other = otherBuilds(inspection);
    const platform::ElfTarget here = platform::runningElfTarget();
    for (std::uint32_t index = 0; index < count; ++index) {
        ZipReader::EntryInfo info;
        const std::string name = readZipEntryName(reader, index);
        if (name.empty() || !reader.seek(index) || !reader.currentInfo(info))
            return "Failed to read ZIP entry metadata";
        if (name.back() == '/' || info.uncompressedSize < platform::kElfTargetBytes || other.holds(name)) continue;
        unsigned char head[platform::kElfTargetBytes] = {};
        std::size_t have = 0;
        if (!readHead(reader, info.uncompressedSize, head, have))
            return "Failed to read " + name + " from the package: " + reader.lastError();
        const auto elf = platform::readElfHeader(head, have);
        if (!elf || !elf->sharedObject || elf->target == here) continue;
        // An executable (a PIE is ET_DYN too) is never loaded as a library.
        if (isExecutable(reader, index, info.uncompressedSize)) continue;
        return "its library " + name + " is built for " + platform::elfTargetName(elf->target) +
               "; this machine runs " + platform::elfTargetName(here) + ". Nothing was installed.";
    }
    return std::nullopt;
}

}  // namespace orvane::plugin

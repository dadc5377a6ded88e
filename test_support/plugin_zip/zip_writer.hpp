#pragma once
// Builds ZIP archives byte by byte for package fixtures. Every field that the
// package rules look at can be set or made to lie: flags, method, external
// attributes, names with any bytes, declared sizes, CRC-32, the entry count of
// the end record, damaged entry data, local headers that disagree with the
// central directory and central records that share or overlap local entries. Keeps only its last deflated entry, per
// thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

struct ZipEntrySpec {
    std::string name;          // raw bytes as stored, NULs included
    std::string data;          // uncompressed content
    std::uint16_t method = 8;  // 8 deflate, 0 stored; any other value stores `data` as is
    std::uint16_t flags = 0;
    std::uint32_t externalAttributes = 0100644u << 16;  // a Unix regular file
    std::uint16_t versionMadeBy = 0x031E;               // Unix, 3.0
    std::optional<std::uint32_t> crc;                   // written instead of the real CRC-32
    std::optional<std::uint32_t> compressedSize;        // declared instead of the real size
    std::optional<std::uint32_t> uncompressedSize;      // declared instead of the real size
    bool damageData = false;                            // flip one bit of the stored data after the CRC was taken
    // The local header says otherwise than the central directory.
    std::optional<std::string> localName;
    std::optional<std::uint16_t> localFlags;
    // The central record points at this offset of the file, and nothing of
    // the entry's own is written there: several records can share one local
    // entry, or point into another entry's data. A record pointing at an
    // entry of the same layout declares that entry's CRC-32 and sizes (its
    // own `data` is then not used).
    std::optional<std::uint32_t> localOffset;
};

struct ZipLayout {
    std::vector<ZipEntrySpec> entries;
    std::optional<std::uint16_t> declaredEntryCount;  // end record's count instead of the real one
};

ZipEntrySpec zipFile(std::string name, std::string data);
ZipEntrySpec zipDirectory(std::string name);  // name should end in "/"
ZipEntrySpec zipSymlink(std::string name, std::string target);

std::string buildZip(const ZipLayout& layout);
void writeZip(const std::filesystem::path& path, const ZipLayout& layout);
void writeBytes(const std::filesystem::path& path, const std::string& bytes);
std::string readBytes(const std::filesystem::path& path);  // empty when unreadable

}  // namespace orvane::test

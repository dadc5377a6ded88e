/*
 * Decides whether a package file is acceptable and gathers what its caller needs to know about it.
 * inspectPackage runs the checks from cheap to costly: the file itself, then the archive and its
 * manifest, then a hash over all its bytes. The first failure ends the run and leaves its text in
 * the result's message. Because the result is filled along the way, a failed one may already hold
 * a manifest or entrypoint, so `valid` must be read first.
 */
#include "plugin/package_inspection.hpp"

#include "plugin/package_archive.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

fs::path fromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// The extension of a file name from its last dot, lower-cased; a name whose
// only dot is its first character has none.
std::string lowerExtension(const fs::path& path) {
    // "Demo.OrvanePlugin" gives ".orvaneplugin". Only A to Z are lowered, so the result does not
    // depend on the locale.
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Reads the manifest entry into a buffer of exactly its declared size.
bool readManifestEntry(ZipReader& reader, const PackageEntry& entry, std::string& text) {
    // The caller has already held the size to kMaxManifestBytes, which bounds this allocation.
    // Each chunk then replaces as many bytes as it brings, at its own offset, so the length stays
    // as set here.
    text.assign(static_cast<std::size_t>(entry.uncompressedSize), '\0');
    if (!reader.seek(entry.index)) return false;
    return reader.readCurrent(entry.uncompressedSize, [&](std::uint64_t offset, const char* bytes, std::size_t count) {
        text.replace(static_cast<std::size_t>(offset), count, bytes, count);
        return count;
    });
}

bool checkFile(const std::string& packagePath, std::string& message) {
    const fs::path path = fromUtf8(packagePath);
    std::error_code ec;
    // This form follows links, so a symbolic link to a regular file passes.
    if (!fs::is_regular_file(path, ec)) {
        message = "Plugin package is not a regular file";
        return false;
    }
    if (lowerExtension(path) != ".orvaneplugin") {
        message = "Plugin package must use the .orvaneplugin extension";
        return false;
    }
    const auto size = fs::file_size(path, ec);
    // Both ends are inclusive: 1 byte and 1073741824 bytes pass, 0 and 1073741825 do not.
    if (ec || size < 1 || size > kMaxPackageFileBytes) {
        message = "Plugin package has an invalid size";
        return false;
    }
    return true;
}

bool checkContents(const std::string& packagePath, PackageInspection& result) {
    std::string& message = result.message;
    ZipReader reader;
    std::vector<PackageEntry> entries;
    PackageFileNames files;
    if (!validateZipArchive(packagePath, reader, entries, files, &message)) return false;
    const auto manifestIt = files.find("manifest.json");
    if (manifestIt == files.end()) {
        message = "Package does not contain manifest.json at its root";
        return false;
    }
    if (files.count("archive.orvaneplugin") != 0) {
        message = "Package contains the reserved archive.orvaneplugin path";
        return false;
    }
    // `files` maps a name to its index in `entries`.
    const PackageEntry& manifestEntry = entries[manifestIt->second];
    if (manifestEntry.uncompressedSize > kMaxManifestBytes) {
        message = "Plugin manifest is too large";
        return false;
    }
    std::string text;
    if (!readManifestEntry(reader, manifestEntry, text)) {
        message = "Failed to read plugin manifest";
        return false;
    }
    reader.close();
    if (!parseManifest(text, result.manifest, &message)) return false;
    // Entrypoints for other platforms are checked too, so a package that lacks its macOS library
    // fails on Linux as well.
    for (const auto& ep : result.manifest.entrypoints) {
        if (files.count(ep.path) == 0) {
            message = "An entrypoint referenced by the manifest is missing";
            return false;
        }
    }
    const auto chosen = selectEntrypoint(result.manifest);
    if (!chosen) {
        message = "Package has no entrypoint for " + std::string(hostPluginOs()) + "-" + std::string(hostPluginArch());
        return false;
    }
    // Documents are optional: one the manifest leaves out passes, one it names must be in the
    // archive.
    for (const auto* doc : {&result.manifest.readme, &result.manifest.license}) {
        if (doc->has_value() && files.count(**doc) == 0) {
            message = "A document referenced by the manifest is missing: " + **doc;
            return false;
        }
    }
    result.entrypoint = *chosen;
    return true;
}

// The high four bits come first, so the byte 0x3F becomes "3f"; the 32 bytes of a SHA-256 become
// 64 digits.
std::string toHex(const unsigned char* bytes, unsigned length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

PackageInspection inspectPackage(const std::string& packagePath) {
    PackageInspection result;
    if (!checkFile(packagePath, result.message)) return result;
    if (!checkContents(packagePath, result)) return result;
    // On success this leaves the message alone; on failure the empty hash is the signal and
    // `valid` stays false.
    result.sha256 = hashPackageFile(packagePath, &result.message);
    if (result.sha256.empty()) return result;
    result.valid = true;
    result.message = "OK: " + result.manifest.name + " " + result.manifest.version;
    return result;
}

namespace {
#ifdef _WIN32
constexpr const char* kReadOnly = "rb";
#else
constexpr const char* kReadOnly = "rbe";  // "e": close-on-exec
#endif
}  // namespace

std::string hashPackageFile(const std::string& path, std::string* message) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), kReadOnly), &std::fclose);
    if (!file) {
        if (message != nullptr) *message = "Failed to open package for hashing";
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto failed = [&] {
        if (message != nullptr) *message = "Failed while hashing package";
        return std::string();
    };
    // The EVP calls report success as 1, so anything else counts as failure.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return failed();
    std::vector<unsigned char> block(65536);
    for (;;) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) return failed();
        // A short read means the end of the file or an error, and only ferror tells them apart;
        // without it a failed read would yield the hash of a partial file. A file of 70000 bytes
        // gives 65536, then 4464 and stops. One of exactly 65536 needs a second read that returns
        // 0.
        if (n < block.size()) {
            if (std::ferror(file.get()) != 0) return failed();
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return failed();
    return toHex(digest, length);
}

// Must agree with the ".orvaneplugin" that checkFile compares against.
std::string pluginPackageExtension() { return "orvaneplugin"; }

}  // namespace orvane::plugin

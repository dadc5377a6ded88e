// Reading a whole file, from arbitrary bytes: what lies at the path (a file
// of the input's bytes, a folder, nothing, links to either, a link loop, a
// sparse file past the limit) and the size limit come from the input. Only a
// path with nothing behind it reads as missing; everything else that cannot
// be read whole within the limit is unreadable with a reason, and a file that
// can is read byte for byte.
//
// Input: a kind byte, two bytes of size limit (little-endian), the contents.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_replace.hpp"
#include "test_support/fuzz/fuzz_scratch.hpp"

namespace fs = std::filesystem;
using orvane::platform::FileReadStatus;

namespace {

const fs::path& scratch() { return orvane::test::fuzzScratchFolder("read-file-fuzz"); }

bool writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

enum Kind { File, Folder, Missing, LinkToFile, LinkToFolder, DanglingLink, LinkLoop, SparsePastLimit, kKinds };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const auto kind = static_cast<Kind>(data[0] % kKinds);
    const std::size_t limit = static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
    const std::uint8_t* contents = data + 3;
    const std::size_t length = size - 3;

    std::error_code ec;
    fs::remove_all(scratch(), ec);
    fs::create_directories(scratch(), ec);
    if (ec) return 0;
    const fs::path target = scratch() / "state.txt";
    const fs::path real = scratch() / "real.txt";
    const fs::path folder = scratch() / "folder";
    bool made = true;
    switch (kind) {
        case File: made = writeFile(target, contents, length); break;
        case Folder: made = fs::create_directory(target, ec); break;
        case Missing: break;
        case LinkToFile: made = writeFile(real, contents, length) && symlink(real.c_str(), target.c_str()) == 0; break;
        case LinkToFolder:
            made = fs::create_directory(folder, ec) && symlink(folder.c_str(), target.c_str()) == 0;
            break;
        case DanglingLink: made = symlink(real.c_str(), target.c_str()) == 0; break;
        case LinkLoop: made = symlink(target.c_str(), target.c_str()) == 0; break;
        case SparsePastLimit:
            made = writeFile(target, contents, length) &&
                   truncate(target.c_str(), static_cast<off_t>(limit) + 1 + (length % 4096)) == 0;
            break;
        case kKinds: break;
    }
    if (!made) return 0;

    const auto read = orvane::platform::readWholeFile(target, limit);
    const bool readable = (kind == File || kind == LinkToFile) && length <= limit;
    const bool missing = kind == Missing || kind == DanglingLink;
    if (readable) {
        if (read.status != FileReadStatus::Ok || read.contents.size() != length) std::abort();
        if (length > 0 && std::memcmp(read.contents.data(), contents, length) != 0) std::abort();
        if (!read.error.empty()) std::abort();
    } else if (missing) {
        if (read.status != FileReadStatus::Missing || !read.contents.empty()) std::abort();
    } else {
        if (read.status != FileReadStatus::Unreadable || read.error.empty() || !read.contents.empty()) std::abort();
    }
    return 0;
}

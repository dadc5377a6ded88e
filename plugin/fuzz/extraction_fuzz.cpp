// Feeds arbitrary bytes as a package file through the install-time
// extraction: inspection, every archive rule again, then every file entry
// streamed to disk. Beyond not crashing: a failed extraction leaves no
// destination behind, and a successful one holds only regular files and
// folders, all inside the destination and none larger than the package
// allows.

#include "plugin/package_archive.hpp"
#include "plugin/package_extraction.hpp"
#include "test_support/fuzz/fuzz_scratch.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const std::string& scratchBase() {
    static const std::string base = orvane::test::fuzzScratchFolder("extraction-fuzz").string();
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool made = [] {
        std::error_code ec;
        fs::remove_all(scratchBase(), ec);
        fs::create_directories(scratchBase(), ec);
        return !ec;
    }();
    if (!made) return 0;
    const std::string package = scratchBase() + "/input.orvaneplugin";
    const std::string destination = scratchBase() + "/out";
    FILE* f = std::fopen(package.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    orvane::plugin::PackageInspection inspection;
    std::string message;
    const bool ok = orvane::plugin::extractPackage(package, destination, &inspection, &message);
    std::error_code ec;
    if (!ok) {
        if (message.empty()) std::abort();
        if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) std::abort();
        return 0;
    }
    if (!inspection.valid || inspection.sha256.size() != 64) std::abort();
    const fs::path root = fs::canonical(destination, ec);
    if (ec) std::abort();
    std::uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) std::abort();
        if (status.type() == fs::file_type::regular) {
            const auto bytes = it->file_size(ec);
            if (ec) std::abort();
            total += bytes;
        } else if (status.type() != fs::file_type::directory) {
            std::abort();  // no links, devices or pipes come out of a package
        }
        const std::string relative = it->path().lexically_relative(root).string();
        if (relative.empty() || relative.rfind("..", 0) == 0) std::abort();
    }
    if (ec || total > orvane::plugin::kMaxPackageExpandedBytes) std::abort();
    fs::remove_all(destination, ec);
    if (ec) std::abort();
    return 0;
}

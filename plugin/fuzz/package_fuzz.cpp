// Feeds arbitrary bytes as a package file through the whole inspection: the
// archive rules, the manifest read and parse, and the hash. The reader works
// on files, so each input is written to one scratch file of this process.

#include "plugin/package_archive.hpp"
#include "plugin/package_inspection.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Removes the scratch file at exit. Made right after the path it holds, so it
// is destroyed first.
struct RemoveAtExit {
    std::string path;
    ~RemoveAtExit() { std::remove(path.c_str()); }
};

const std::string& scratchPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string base = (access("/dev/shm", W_OK) == 0) ? "/dev/shm" : (dir != nullptr ? dir : "/tmp");
        return base + "/orvane-package-fuzz-" + std::to_string(getpid()) + ".orvaneplugin";
    }();
    static const RemoveAtExit removeAtExit{path};
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(scratchPath().c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    const auto inspection = orvane::plugin::inspectPackage(scratchPath());
    if (inspection.valid && (inspection.sha256.size() != 64 || inspection.entrypoint.empty())) std::abort();
    if (!inspection.valid && inspection.message.empty()) std::abort();

    // The path rule on the raw bytes too: it must never accept a path that
    // could leave the destination.
    const std::string text(reinterpret_cast<const char*>(data), size < 2048 ? size : 2048);
    if (orvane::plugin::checkPackagePath(text, false, nullptr)) {
        if (text.front() == '/' || text.find('\\') != std::string::npos) std::abort();
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = text.find('/', start);
            const std::string component = text.substr(start, slash - start);
            if (component.empty() || component == "." || component == "..") std::abort();
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    return 0;
}

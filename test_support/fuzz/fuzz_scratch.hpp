// A scratch folder for the files one fuzz process reads and writes: in
// /dev/shm where it can be written (a disk would slow every input), else
// TMPDIR or /tmp. Named by the caller's tag and the process id; removed at
// exit. Header-only: fuzz targets link nothing from the test-support library.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvane::test {

namespace detail {

// Made right after the path it holds, so it is destroyed first.
struct RemoveFolderAtExit {
    std::filesystem::path path;
    ~RemoveFolderAtExit() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace detail

// The tag of the first call names the folder for the whole process.
inline const std::filesystem::path& fuzzScratchFolder(const char* tag) {
    static const std::filesystem::path path = [tag] {
        const char* dir = std::getenv("TMPDIR");
        std::filesystem::path root = (access("/dev/shm", W_OK) == 0) ? "/dev/shm" : (dir != nullptr ? dir : "/tmp");
        return root / (std::string("orvane-") + tag + "-" + std::to_string(getpid()));
    }();
    static const detail::RemoveFolderAtExit removeAtExit{path};
    return path;
}

}  // namespace orvane::test

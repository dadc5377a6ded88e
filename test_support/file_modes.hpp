#pragma once
// What tests of the modes of created files share: the file-creation mask a
// plugin may set, for the scope, and every folder and file under a folder
// whose mode gives more than a limit allows.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::test {

// umask(mask) for the scope; the earlier mask after.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

// The permission bits (and setuid, setgid, sticky) of `path`, not following a link.
inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

// "<path> <octal mode>" of `root` and of every folder and regular file under
// it whose mode has a bit that `allowed` lacks.
inline std::vector<std::string> modesBeyond(const std::filesystem::path& root, mode_t allowed) {
    std::vector<std::string> found;
    const auto check = [&](const std::filesystem::path& p) {
        if (std::filesystem::is_symlink(p)) return;
        const mode_t mode = modeOf(p);
        if ((mode & ~allowed) != 0) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
            found.push_back(p.string() + " " + octal);
        }
    };
    check(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) check(entry.path());
    return found;
}

}  // namespace orvane::test

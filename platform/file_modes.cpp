#include "platform/file_modes.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

// Read before main, while no other thread (and no plugin) can change it.
mode_t readUmask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

const mode_t gStartUmask = readUmask();

}  // namespace

mode_t startUmask() { return gStartUmask; }

mode_t ownMode(mode_t mode) { return mode & 0755 & ~gStartUmask; }

bool setOwnMode(int fd, mode_t mode) { return ::fchmod(fd, ownMode(mode)) == 0; }

bool createOwnFolder(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    const mode_t mode = ownMode(kOwnFolderMode);
    // The mask in force may be narrower than the start's too: the mode is set again.
    if (::mkdir(folder.c_str(), mode) != 0 || ::chmod(folder.c_str(), mode) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

bool createOwnFolders(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    const fs::path path = folder.lexically_normal();
    if (path.empty()) return true;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        ec.assign(ENOTDIR, std::generic_category());
        return false;
    }
    fs::path parent = path.parent_path();
    if (!path.has_filename()) parent = parent.parent_path();  // "a/b/" names "a/b"
    if (!parent.empty() && parent != path && !createOwnFolders(parent, ec)) return false;
    if (createOwnFolder(path, ec)) return true;
    // Made meanwhile by another thread or process: as good as made here.
    if (ec.value() == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        ec.clear();
        return true;
    }
    return false;
}

}  // namespace orvane::platform

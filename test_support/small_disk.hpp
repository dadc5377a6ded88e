#pragma once
// A file system of a few kilobytes at one folder, so that writes there fail
// with ENOSPC as on a full disk (a file-size limit gives EFBIG instead).
// The calling thread moves into a mount namespace of its own first (which
// needs root or CAP_SYS_ADMIN): no other process but the children it starts
// afterwards sees the mount, and it goes with the namespace at the latest.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace orvane::test {

// Moves the calling thread into a mount namespace of its own whose mounts
// reach no other; empty when it did, else why not.
inline std::string enterOwnMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    return {};
}

class SmallDisk {
public:
    // Mounts an empty tmpfs of `bytes` at `folder` (created when missing).
    SmallDisk(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
        error_ = enterOwnMountNamespace();
        if (!error_.empty()) return;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    // Unmounted so that the folder it stood on can be removed.
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when mounted; else why not.
    const std::string& error() const { return error_; }

    // Writes `file` (on this disk) until the system refuses; the error number
    // of that refusal (ENOSPC when the disk is full), or 0 when it never came.
    static int fill(const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        char block[4096];
        std::memset(block, 'f', sizeof block);
        int refused = 0;
        // A tmpfs of a few megabytes fills long before this bound.
        for (int i = 0; i < (1 << 20) && refused == 0; ++i) {
            const ssize_t n = ::write(fd, block, sizeof block);
            if (n < 0 && errno != EINTR) refused = errno;
            // A short write means the next one is refused.
        }
        ::close(fd);
        return refused;
    }

private:
    std::filesystem::path folder_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace orvane::test

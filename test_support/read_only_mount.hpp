#pragma once
// A folder made read-only where it stands, so that writes there fail with
// EROFS as on a read-only mount. The calling thread moves into a mount
// namespace of its own first (which needs root or CAP_SYS_ADMIN): no other
// process but the children it starts afterwards sees the mount, and it goes
// with the namespace at the latest.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support/small_disk.hpp"

namespace orvane::test {

class ReadOnlyMount {
public:
    // Binds `folder` (created when missing) onto itself, read-only.
    explicit ReadOnlyMount(const std::filesystem::path& folder) : folder_(folder) {
        error_ = enterOwnMountNamespace();
        if (!error_.empty()) return;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::string("bind mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            error_ = std::string("remount read-only: ") + std::strerror(errno);
    }
    // Unmounted so that the folder it stood on can be removed.
    ~ReadOnlyMount() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

    // Empty when mounted read-only; else why not.
    const std::string& error() const { return error_; }

private:
    std::filesystem::path folder_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace orvane::test

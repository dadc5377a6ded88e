#pragma once
// An exclusive inter-process lock on a file (flock on Linux): held from a
// successful lock() to unlock() or destruction. flock, unlike POSIX record
// locks, also excludes a second descriptor of the same process, so two
// threads that each open the file exclude each other too.

#include <chrono>
#include <filesystem>
#include <string>

namespace orvane::platform {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

    // Creates the lock file when missing and waits for the lock, giving up
    // after `timeout` (negative: wait for ever). Returns false with error().
    bool lock(const std::filesystem::path& lockFile, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
    void unlock();
    bool held() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // After a failed lock(): the system's error number, and whether opening
    // the file (rather than locking it) failed.
    int errorNumber() const { return errorNumber_; }
    bool openFailed() const { return openFailed_; }

private:
    int fd_ = -1;
    std::string error_;
    int errorNumber_ = 0;
    bool openFailed_ = false;
};

}  // namespace orvane::platform

/*
 * Wraps an flock on an open descriptor in an object that owns it. fd_ stays -1 until lock()
 * succeeds, and a failed attempt closes the descriptor it opened. unlock() is where a held lock
 * ends; the destructor, move assignment and a new lock() all go through it. Where flock is not
 * built in, lock() just fails and fd_ never leaves -1.
 */
#include "platform/file_lock.hpp"

#include "platform/forked_child.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace orvane::platform {

FileLock::~FileLock() { unlock(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(other.fd_),
      error_(std::move(other.error_)),
      errorNumber_(other.errorNumber_),
      openFailed_(other.openFailed_) {
    // The source must give the descriptor up, or its destructor would release the lock this object
    // now holds.
    other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        unlock();
        fd_ = other.fd_;
        error_ = std::move(other.error_);
        errorNumber_ = other.errorNumber_;
        openFailed_ = other.openFailed_;
        other.fd_ = -1;
    }
    return *this;
}

#if !defined(_WIN32)

bool FileLock::lock(const std::filesystem::path& lockFile, std::chrono::milliseconds timeout) {
    // A lock held so far is dropped first: on the same path, the new descriptor would otherwise
    // wait for this object's own old one.
    unlock();
    error_.clear();
    errorNumber_ = 0;
    openFailed_ = false;
    // A child forked while the lock is held does not keep it.
    const int fd = openHeldFromForkedChildren(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        errorNumber_ = errno;
        openFailed_ = true;
        error_ = "cannot open " + lockFile.string() + ": " + std::strerror(errno);
        return false;
    }
    if (timeout.count() < 0) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            errorNumber_ = errno;
            error_ = "cannot lock " + lockFile.string() + ": " + std::strerror(errno);
            forgetHeldDescriptor(fd);
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }
    // flock has no timed form: try, then back off briefly until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            errorNumber_ = errno;
            error_ = "cannot lock " + lockFile.string() + ": " + std::strerror(errno);
            forgetHeldDescriptor(fd);
            ::close(fd);
            return false;
        }
        // Checked after an attempt, so a timeout of 0 still tries once. With 12 ms the tries fall
        // near 0, 5, 10 and 15 ms, and the last one gives up.
        if (std::chrono::steady_clock::now() >= deadline) {
            errorNumber_ = EWOULDBLOCK;
            error_ = "timed out waiting for the lock " + lockFile.string();
            forgetHeldDescriptor(fd);
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void FileLock::unlock() {
    // The test makes a second unlock() do nothing. An flock belongs to the open file that a fork
    // shares, so LOCK_UN in a child would end the parent's lock too.
    if (fd_ >= 0) {
        // In a forked child the lock is the program's: only the copy is closed.
        if (!inForkedChild()) ::flock(fd_, LOCK_UN);
        forgetHeldDescriptor(fd_);
        ::close(fd_);
        fd_ = -1;
    }
}

#else

bool FileLock::lock(const std::filesystem::path& lockFile, std::chrono::milliseconds) {
    error_ = "file locks are not built on this platform: " + lockFile.string();
    return false;
}

void FileLock::unlock() {}

#endif

}  // namespace orvane::platform

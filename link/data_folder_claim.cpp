#include "link/data_folder_claim.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#if defined(_WIN32)
#include "platform/file_lock.hpp"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "link/runtime_logger.hpp"
#include "platform/forked_child.hpp"

namespace orvane_link {

namespace {

#if defined(_WIN32)
// Windows keeps an open file from being deleted: a file in the folder serves.
class FolderLock {
public:
    DataFolderUse claim(const std::string& folder) {
        if (lock_.lock(std::filesystem::path(folder) / ".program.lock", std::chrono::milliseconds(0)))
            return DataFolderUse::Sole;
        return !lock_.openFailed() && lock_.errorNumber() == EWOULDBLOCK ? DataFolderUse::Shared
                                                                         : DataFolderUse::Unknown;
    }
    bool retry(const std::string& folder) { return claim(folder) == DataFolderUse::Sole; }
    void release() { lock_.unlock(); }

private:
    orvane::platform::FileLock lock_;
};
#else
// The lock is on the folder itself (flock works on a directory opened read
// only): deleting any file in it takes nothing away. A second program keeps
// its descriptor, so trying again is one system call. A child forked from
// the program does not keep the claim (platform/forked_child.hpp).
class FolderLock {
public:
    ~FolderLock() { release(); }
    DataFolderUse claim(const std::string& folder) {
        release();
        fd_ = orvane::platform::openHeldFromForkedChildren(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd_ < 0) return DataFolderUse::Unknown;
        if (tryLock()) return DataFolderUse::Sole;
        if (errno == EWOULDBLOCK) return DataFolderUse::Shared;
        release();
        return DataFolderUse::Unknown;
    }
    bool retry(const std::string& /*folder*/) { return fd_ >= 0 && tryLock(); }
    void release() {
        if (fd_ >= 0) {
            // Let go first: a child forked before the close may share the open
            // folder. A forked child lets go of nothing of the program's.
            if (!orvane::platform::inForkedChild()) ::flock(fd_, LOCK_UN);
            orvane::platform::forgetHeldDescriptor(fd_);
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    bool tryLock() const {
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EINTR) return false;
        }
    }
    int fd_ = -1;
};
#endif

struct Claim {
    std::mutex mutex;
    FolderLock lock;
    std::optional<DataFolderUse> use;
    std::optional<std::time_t> takenAt;
};

Claim& claim() {
    static Claim c;
    return c;
}

}  // namespace

DataFolderUse claimDataFolder() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    if (!c.use) c.use = c.lock.claim(dataDirectory());
    return *c.use;
}

bool takeDataFolderIfFree() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    if (c.use != DataFolderUse::Shared || !c.lock.retry(dataDirectory())) return false;
    c.use = DataFolderUse::Sole;
    c.takenAt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return true;
}

void releaseDataFolder() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    c.lock.release();
    c.use.reset();
    c.takenAt.reset();
}

std::string sharedDataFolderText() {
    return "Another Orvane Link program uses this data folder (" + dataDirectory() +
           "); choices made here are not saved.";
}

std::string dataFolderTakenText() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    if (!c.takenAt) return {};
    std::tm local{};
    ::localtime_r(&*c.takenAt, &local);
    char clock[16];
    const std::size_t n = std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    return "The other Orvane Link program left this data folder (" + dataDirectory() + ") at " + std::string(clock, n) +
           "; choices made here are saved from then on.";
}

}  // namespace orvane_link

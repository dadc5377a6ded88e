#include "link/data_folder_claim.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#if defined(_WIN32)
#include "platform/file_lock.hpp"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "link/runtime_logger.hpp"
#include "platform/folder_lock_holders.hpp"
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

#if defined(__linux__)
// The files of the programs that take the claim, as an older or newer build
// installed elsewhere names them.
constexpr std::initializer_list<const char*> kProgramFiles = {"orvane-link", "orvane-link-cli"};
#endif

// Whether the holders last seen still hold the folder: then who holds it has
// not changed (the process that took a lock does not change while it is held).
// One that is ending is taken to hold it still: what /proc shows of it then is
// no news of who holds the folder.
bool stillHeldAsSeen(const DataFolderHolders& seen, int takenBy, const std::string& folder) {
#if defined(__linux__)
    using namespace orvane::platform;
    const auto key = folderKey(folder);
    if (!key) return false;
    if (seen.programRuns) return lockTakerHeldBy(takenBy, *key) == takenBy || isEnding(takenBy);
    if (seen.processes.empty()) return false;
    for (const auto& p : seen.processes)
        if (!lockTakerHeldBy(p.pid, *key) && !isEnding(p.pid)) return false;
    return true;
#else
    (void)seen;
    (void)takenBy;
    (void)folder;
    return true;
#endif
}

// The holders and the process that took the lock (0 when unseen).
DataFolderHolders lookUpHolders(const std::string& folder, int& takenBy) {
    DataFolderHolders found;
    takenBy = 0;
#if defined(__linux__)
    using namespace orvane::platform;
    const auto key = folderKey(folder);
    if (!key) return found;
    const std::vector<int> holders = processesHoldingLock(*key, takenBy);
    for (const int pid : holders)
        if (takenBy > 0 && pid == takenBy && runsProgram(pid, kProgramFiles)) found.programRuns = true;
    if (found.programRuns) return found;
    for (const int pid : holders) {
        if (found.processes.size() == DataFolderHolders::kMaxNamed) break;
        found.processes.push_back(describeProcess(pid));
    }
#else
    // Only the programs take the lock file there, and no fork copies it.
    (void)folder;
    found.programRuns = true;
#endif
    return found;
}

struct Claim {
    std::mutex mutex;
    FolderLock lock;
    std::optional<DataFolderUse> use;
    std::optional<std::time_t> takenAt;
    // Who held the folder when this process was last refused it.
    DataFolderHolders holders;
    int takenBy = 0;
    // Let go of for a successor: nothing is written until claimed again.
    bool released = false;
};

Claim& claim() {
    static Claim c;
    return c;
}

// Under the claim's mutex.
DataFolderUse claimLocked(Claim& c) {
    const DataFolderUse use = c.lock.claim(dataDirectory());
    if (use == DataFolderUse::Shared) c.holders = lookUpHolders(dataDirectory(), c.takenBy);
    return use;
}

}  // namespace

DataFolderUse claimDataFolder() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    c.released = false;
    if (!c.use) c.use = claimLocked(c);
    return *c.use;
}

bool mayWriteDataFolder() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    if (c.released) return false;
    if (!c.use) c.use = claimLocked(c);
    return *c.use != DataFolderUse::Shared;
}

bool takeDataFolderIfFree() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    if (c.use != DataFolderUse::Shared) return false;
    if (!c.lock.retry(dataDirectory())) {
        // The program that held it may have ended and left a child holding it.
        if (!stillHeldAsSeen(c.holders, c.takenBy, dataDirectory()))
            c.holders = lookUpHolders(dataDirectory(), c.takenBy);
        return false;
    }
    c.use = DataFolderUse::Sole;
    c.takenAt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return true;
}

void releaseDataFolder() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    c.lock.release();
    c.released = true;
    c.use.reset();
    c.takenAt.reset();
    c.holders = {};
    c.takenBy = 0;
}

DataFolderHolders findDataFolderHolders(const std::string& folder) {
    int takenBy = 0;
    return lookUpHolders(folder, takenBy);
}

namespace {

std::string holderText(const DataFolderHolder& h) {
    std::string text = std::to_string(h.pid);
    std::string name = h.name.empty() ? std::filesystem::path(h.program).filename().string() : h.name;
    if (!h.program.empty() && h.program != name) name += (name.empty() ? "" : ", ") + h.program;
    if (!name.empty()) text += " (" + name + ")";
    return text;
}

}  // namespace

std::string sharedDataFolderText(SecondProgramKeeps keeps) {
    DataFolderHolders seen;
    {
        auto& c = claim();
        std::lock_guard guard(c.mutex);
        seen = c.holders;
    }
    const bool window = keeps == SecondProgramKeeps::NoChoices;
    const std::string folder = " (" + dataDirectory() + ")";
    if (seen.programRuns)
        return "Another Orvane Link program uses this data folder" + folder +
               (window ? "; choices made here are not saved." : "; this run only adds to its log.");
    const std::string meanwhile = window ? "; choices made here are not saved." : "; this run only adds to the log.";
    if (seen.processes.empty())
        return "This data folder" + folder + " is held by a process this program cannot look into" + meanwhile;
    const bool one = seen.processes.size() == 1;
    std::string text = "This data folder" + folder + " is held by " + (one ? "process " : "processes ");
    for (std::size_t k = 0; k < seen.processes.size(); ++k)
        text += (k == 0 ? "" : ", ") + holderText(seen.processes[k]);
    text += ", not by a running Orvane Link program" + meanwhile;
    const std::string those = one ? "that process" : "those processes";
    text += window ? " End " + those + " and this program takes the folder over."
                   : " End " + those + ", then start again.";
    return text;
}

std::string dataFolderTakenText() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    if (!c.takenAt) return {};
    std::tm local{};
    ::localtime_r(&*c.takenAt, &local);
    char clock[16];
    const std::size_t n = std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    if (!c.holders.programRuns)
        return "The process that held this data folder (" + dataDirectory() + ") let go of it at " +
               std::string(clock, n) + "; choices made here are saved from then on.";
    return "The other Orvane Link program left this data folder (" + dataDirectory() + ") at " + std::string(clock, n) +
           "; choices made here are saved from then on.";
}

}  // namespace orvane_link

#include "link/data_folder_claim.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#if defined(_WIN32)
#include "platform/file_lock.hpp"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

#if defined(__linux__)
// The files of the programs that take the claim, as an older or newer build
// installed elsewhere names them.
constexpr const char* kProgramFiles[] = {"orvane-link", "orvane-link-cli"};
// A process with more descriptors than these is looked at only in part.
constexpr int kMaxDescriptorsPerProcess = 1 << 16;
constexpr std::size_t kMaxTextBytes = 4096;

// At most `limit` bytes of a small file (what /proc keeps per process).
std::string readSmall(const std::string& path, std::size_t limit = kMaxTextBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

std::string readLink(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

// A process's own text, fit for one line of a log or a notice.
std::string printable(std::string text, std::size_t limit) {
    if (text.size() > limit) text.resize(limit);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

bool digitsOnly(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// The folder as the kernel names it for our own descriptor, and its identity:
// a descriptor of another process whose link reads the same is looked at.
struct FolderKey {
    std::string link;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<FolderKey> folderKey(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FolderKey key;
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    key.link = readLink("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (!known || key.link.empty()) return std::nullopt;
    key.device = st.st_dev;
    key.inode = st.st_ino;
    return key;
}

// The process that took a flock on the open file behind a descriptor, from
// its fdinfo ("lock:\t1: FLOCK  ADVISORY  WRITE <pid> <dev>:<inode> 0 EOF");
// none when the descriptor carries no lock. Only the descriptors that share
// the locked open file show the line: another program's own descriptor of the
// folder does not. The pid reads 0 once that process is gone in a namespace
// of its own.
std::optional<int> flockTakenBy(const std::string& fdinfo) {
    std::istringstream lines(fdinfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("lock:", 0) != 0) continue;
        std::istringstream words(line.substr(5));
        std::string word;
        while (words >> word && word != "FLOCK") {
        }
        if (word != "FLOCK") continue;
        std::string advisory, type, pid;
        if (!(words >> advisory >> type >> pid) || pid.size() > 9 || !digitsOnly(pid.c_str())) continue;
        return std::atoi(pid.c_str());
    }
    return std::nullopt;
}

// The process that took the lock, when `pid` holds the folder's lock; none
// when it does not (or cannot be read).
std::optional<int> lockTakerHeldBy(int pid, const FolderKey& key) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<int> taker;
    int seen = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!digitsOnly(entry->d_name)) continue;
        if (++seen > kMaxDescriptorsPerProcess) break;
        // The link names the file without touching it; only a match is stat'ed.
        const std::string fd = fds + "/" + entry->d_name;
        if (readLink(fd) != key.link) continue;
        struct stat st {};
        if (::stat(fd.c_str(), &st) != 0 || st.st_dev != key.device || st.st_ino != key.inode) continue;
        taker = flockTakenBy(readSmall("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name));
        if (taker) break;
    }
    ::closedir(dir);
    return taker;
}

bool runsAProgramOfOurs(int pid) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat theirs {
    }, ours{};
    if (::stat(exe.c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 && theirs.st_dev == ours.st_dev &&
        theirs.st_ino == ours.st_ino)
        return true;
    std::string file = std::filesystem::path(readLink(exe)).filename().string();
    // A program whose file was replaced by an update runs on.
    if (const std::string deleted = " (deleted)"; file.size() > deleted.size() && file.ends_with(deleted))
        file.resize(file.size() - deleted.size());
    for (const char* name : kProgramFiles)
        if (file == name) return true;
    return false;
}

// A process's state letter and flags, from a /proc stat file.
bool readStat(const std::string& path, char& state, unsigned long& flags) {
    const std::string text = readSmall(path);
    const auto name = text.rfind(')');  // the name may hold ')' and spaces
    if (name == std::string::npos) return false;
    std::istringstream fields(text.substr(name + 1));
    std::string skipped;  // ppid pgrp session tty_nr tpgid
    if (!(fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped)) return false;
    return static_cast<bool>(fields >> flags);
}

// A process that has begun to end while a thread of it has not ended yet.
// /proc no longer shows its descriptors, but until that thread has ended it
// may hold its files, the lock among them.
bool isEnding(int pid) {
    constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING
    constexpr int kMaxThreads = 4096;
    const std::string base = "/proc/" + std::to_string(pid);
    char state = 0;
    unsigned long flags = 0;
    if (!readStat(base + "/stat", state, flags) || (flags & kExiting) == 0) return false;
    DIR* tasks = ::opendir((base + "/task").c_str());
    if (tasks == nullptr) return false;
    bool running = false;
    int seen = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (!digitsOnly(entry->d_name)) continue;
        if (++seen > kMaxThreads) break;
        char threadState = 0;
        unsigned long threadFlags = 0;
        if (readStat(base + "/task/" + entry->d_name + "/stat", threadState, threadFlags) && threadState != 'Z' &&
            threadState != 'X') {
            running = true;
            break;
        }
    }
    ::closedir(tasks);
    return running;
}

DataFolderHolder describe(int pid) {
    DataFolderHolder holder;
    holder.pid = pid;
    std::string name = readSmall("/proc/" + std::to_string(pid) + "/comm", 64);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    holder.name = printable(std::move(name), 64);
    holder.program = printable(readLink("/proc/" + std::to_string(pid) + "/exe"), 512);
    return holder;
}
#endif

// Whether the holders last seen still hold the folder: then who holds it has
// not changed (the process that took a lock does not change while it is held).
// One that is ending is taken to hold it still: what /proc shows of it then is
// no news of who holds the folder.
bool stillHeldAsSeen(const DataFolderHolders& seen, int takenBy, const std::string& folder) {
#if defined(__linux__)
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
    const auto key = folderKey(folder);
    if (!key) return found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    std::vector<int> holders;
    while (const dirent* entry = ::readdir(proc)) {
        if (!digitsOnly(entry->d_name) || std::strlen(entry->d_name) > 9) continue;
        const int pid = std::atoi(entry->d_name);
        const auto taker = lockTakerHeldBy(pid, *key);
        if (!taker) continue;
        takenBy = *taker;
        holders.push_back(pid);
    }
    ::closedir(proc);
    for (const int pid : holders)
        if (takenBy > 0 && pid == takenBy && runsAProgramOfOurs(pid)) found.programRuns = true;
    if (found.programRuns) return found;
    for (const int pid : holders) {
        if (found.processes.size() == DataFolderHolders::kMaxNamed) break;
        found.processes.push_back(describe(pid));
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
};

Claim& claim() {
    static Claim c;
    return c;
}

}  // namespace

DataFolderUse claimDataFolder() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    if (c.use) return *c.use;
    c.use = c.lock.claim(dataDirectory());
    if (*c.use == DataFolderUse::Shared) c.holders = lookUpHolders(dataDirectory(), c.takenBy);
    return *c.use;
}

bool holdsDataFolder() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    return c.use == DataFolderUse::Sole;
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

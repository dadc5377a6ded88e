#include "platform/folder_lock_holders.hpp"

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#endif

namespace orvane::platform {

#if defined(__linux__)
namespace {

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

}  // namespace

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

bool runsProgram(int pid, std::initializer_list<const char*> fileNames) {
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
    for (const char* name : fileNames)
        if (file == name) return true;
    return false;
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

SeenProcess describeProcess(int pid) {
    SeenProcess holder;
    holder.pid = pid;
    std::string name = readSmall("/proc/" + std::to_string(pid) + "/comm", 64);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    holder.name = printable(std::move(name), 64);
    holder.program = printable(readLink("/proc/" + std::to_string(pid) + "/exe"), 512);
    return holder;
}

std::vector<int> processesHoldingLock(const FolderKey& key, int& takenBy) {
    std::vector<int> holders;
    takenBy = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return holders;
    while (const dirent* entry = ::readdir(proc)) {
        if (!digitsOnly(entry->d_name) || std::strlen(entry->d_name) > 9) continue;
        const int pid = std::atoi(entry->d_name);
        const auto taker = lockTakerHeldBy(pid, key);
        if (!taker) continue;
        takenBy = *taker;
        holders.push_back(pid);
    }
    ::closedir(proc);
    return holders;
}
#else
std::optional<FolderKey> folderKey(const std::string&) { return std::nullopt; }
std::optional<int> lockTakerHeldBy(int, const FolderKey&) { return std::nullopt; }
bool runsProgram(int, std::initializer_list<const char*>) { return false; }
bool isEnding(int) { return false; }
SeenProcess describeProcess(int pid) { return SeenProcess{pid, {}, {}}; }
std::vector<int> processesHoldingLock(const FolderKey&, int& takenBy) {
    takenBy = 0;
    return {};
}
#endif

}  // namespace orvane::platform

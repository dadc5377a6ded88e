#include "platform/process_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/file_modes.hpp"

extern char** environ;

namespace orvane::platform {

namespace {

// Each program started here is the child of a waiter of its own: a clone of
// this process that runs no code of ours but system calls, and signals
// nothing when it ends (no SIGCHLD; it never runs exec). The kernel never
// reaps the waiter by itself, whatever a plugin set for SIGCHLD (SIG_IGN,
// SA_NOCLDWAIT), and a plugin's waitpid(-1) or SIGCHLD handler never takes
// its status: only a wait with __WALL sees it. The waiter holds none of this
// process's descriptors, reaps the program and ends as it ended (with its
// exit code, or of its signal, without a core dump).
std::mutex gWaitersMutex;
std::map<pid_t, pid_t> gWaiters;  // program → its waiter

pid_t waiterOf(pid_t pid) {
    std::lock_guard lock(gWaitersMutex);
    const auto it = gWaiters.find(pid);
    return it != gWaiters.end() ? it->second : pid;
}

void forgetWaiter(pid_t pid) {
    std::lock_guard lock(gWaitersMutex);
    gWaiters.erase(pid);
}

}  // namespace

namespace {

// What this process started with, taken before main (before any plugin can
// load) and never changed after: what the program's children start with.
struct StartState {
    struct rlimit limits[RLIM_NLIMITS] = {};
    bool known[RLIM_NLIMITS] = {};
    char** environment = nullptr;  // a copy, never freed
    const char* path = nullptr;    // its PATH, or null
};

StartState gStart;
std::atomic<bool> gChildrenStartAsProgramStarted{false};

__attribute__((constructor(101))) void takeStartState() {
    for (int r = 0; r < RLIM_NLIMITS; ++r)
        gStart.known[r] = ::getrlimit(static_cast<__rlimit_resource_t>(r), &gStart.limits[r]) == 0;
    std::size_t count = 0;
    while (environ != nullptr && environ[count] != nullptr) ++count;
    auto** copy = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
    if (copy == nullptr) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char* entry = ::strdup(environ[i]);
        if (entry == nullptr) continue;
        copy[kept++] = entry;
        if (gStart.path == nullptr && std::strncmp(entry, "PATH=", 5) == 0) gStart.path = entry + 5;
    }
    gStart.environment = copy;
}

}  // namespace

void startChildrenAsThisProgramStarted() {
    (void)startUmask();  // taken before main, like the rest
    gChildrenStartAsProgramStarted.store(gStart.environment != nullptr, std::memory_order_release);
}

pid_t waitChild(pid_t pid, int* status, int options) {
    const pid_t waiter = waiterOf(pid);
    for (;;) {
        const pid_t result = ::waitpid(waiter, status, options | __WALL);
        if (result < 0 && errno == EINTR) continue;
        if (result != waiter || result <= 0) return result;
        if (waiter != pid) forgetWaiter(pid);
        return pid;
    }
}

bool childEnded(pid_t pid) {
    const pid_t waiter = waiterOf(pid);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(waiter), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) return false;
    return info.si_pid == waiter;
}

namespace {

// The thread every waiter is cloned from: it lives as long as the process,
// and a waiter's death signal (PR_SET_PDEATHSIG) follows the thread that
// cloned it, not the process. A thread that starts a program and ends
// before it must not end the program's waiter with it.
class Spawner {
public:
    // Runs `clone` on that thread and returns once it ran; on the calling
    // thread where no such thread can run (a child forked from this
    // process has none, or none could be started).
    void run(const std::function<void()>& clone) {
        std::unique_lock lock(mutex_);
        if (owner_ == 0) start();
        if (owner_ != ::getpid()) {
            lock.unlock();
            clone();
            return;
        }
        const std::uint64_t mine = ++submitted_;
        queue_.push_back(&clone);
        wake_.notify_all();
        done_.wait(lock, [&] { return finished_ >= mine; });
    }

private:
    void start() {
        try {
            std::thread([this] { serve(); }).detach();
            owner_ = ::getpid();
        } catch (const std::system_error&) {
            owner_ = -1;
        }
    }

    [[noreturn]] void serve() {
        // No handler of this process's runs here, nor in the clones.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            const std::function<void()>* clone = queue_.front();
            queue_.erase(queue_.begin());
            lock.unlock();
            (*clone)();
            lock.lock();
            ++finished_;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<const std::function<void()>*> queue_;
    std::uint64_t submitted_ = 0, finished_ = 0;
    pid_t owner_ = 0;  // the process whose thread it is; -1: none could be started
};

Spawner& spawner() {
    static auto* one = new Spawner;  // never destroyed: its thread lives as long as the process
    return *one;
}

// What runs in the clones, before the exec or instead of it: system calls
// only, uninstrumented (a sanitizer's state there is a copy of another
// thread's).
#define ORVANE_IN_CLONE __attribute__((no_sanitize("address", "thread", "undefined")))

// The kernel's sigaction, for the raw system call.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

ORVANE_IN_CLONE void setDefault(int signal) {
    KernelSigaction standard{};
    standard.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, signal, &standard, nullptr, 8L);
}

// Descriptors from `from` on: closed, or only marked close-on-exec.
ORVANE_IN_CLONE void closeFrom(int from, bool onExec, int highest) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, onExec ? 4U /* CLOSE_RANGE_CLOEXEC */ : 0U) == 0)
        return;
#endif
    for (int fd = from; fd <= highest; ++fd) {
        if (onExec) {
            ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
        } else {
            ::syscall(SYS_close, fd);
        }
    }
}

class SpawnSetup {
public:
    SpawnSetup(int stdoutFd, bool newSession, bool newGroup = false)
        : stdoutFd_(stdoutFd), newSession_(newSession), newGroup_(newGroup) {}

    std::optional<pid_t> run(const SpawnRequest& request, std::string& error) {
        if (request.program.empty()) {
            error = "no program to start";
            return std::nullopt;
        }
        asStarted_ = gChildrenStartAsProgramStarted.load(std::memory_order_acquire);
        startMask_ = startUmask();
        std::vector<std::string> args = request.argv.empty() ? std::vector<std::string>{request.program} : request.argv;
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::vector<std::string> candidates = candidatesFor(request.program,
                                                                  asStarted_ ? gStart.path : std::getenv("PATH"));
        std::vector<const char*> paths;
        paths.reserve(candidates.size() + 1);
        for (const auto& c : candidates) paths.push_back(c.c_str());
        paths.push_back(nullptr);
        const auto failed = [&](int code) {
            error = "cannot start " + request.program + ": " + std::strerror(code);
            return std::nullopt;
        };
        int told[2];    // the waiter tells the program's id
        int report[2];  // the program tells why its exec failed; closed by the exec
        if (::pipe2(told, O_CLOEXEC) != 0) return failed(errno);
        if (::pipe2(report, O_CLOEXEC) != 0) {
            const int code = errno;
            ::close(told[0]);
            ::close(told[1]);
            return failed(code);
        }
        const int highest = highestOpenDescriptor();
        parentPid_ = ::getpid();
        long waiter = -1;
        int cloneError = 0;
        spawner().run([&] {
            // No handler of this process's runs in the clones.
            sigset_t all, before;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &before);
            waiter = ::syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);
            if (waiter == 0) runWaiter(paths.data(), argv.data(), told[1], report[1], highest);
            cloneError = errno;
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
        });
        ::close(told[1]);
        ::close(report[1]);
        if (waiter < 0) {
            ::close(told[0]);
            ::close(report[0]);
            return failed(cloneError);
        }
        int program = 0;
        const bool gotId = readWhole(told[0], program) && program > 0;
        ::close(told[0]);
        if (!gotId) {
            ::close(report[0]);
            (void)waitChild(static_cast<pid_t>(waiter), nullptr, 0);
            return failed(program < 0 ? -program : ECHILD);
        }
        {
            std::lock_guard lock(gWaitersMutex);
            gWaiters[program] = static_cast<pid_t>(waiter);
        }
        int childError = 0;
        const bool execFailed = readWhole(report[0], childError);
        ::close(report[0]);
        if (execFailed) {
            // It never ran the program: reaped here.
            (void)waitChild(program, nullptr, 0);
            return failed(childError);
        }
        return program;
    }

private:
    static bool readWhole(int fd, int& value) {
        ssize_t n = 0;
        do {
            n = ::read(fd, &value, sizeof value);
        } while (n < 0 && errno == EINTR);
        return n == sizeof value;
    }

    // Where the program is looked for: its path, or each folder of PATH.
    static std::vector<std::string> candidatesFor(const std::string& program, const char* path) {
        if (program.find('/') != std::string::npos) return {program};
        const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
        std::vector<std::string> out;
        std::size_t begin = 0;
        while (begin <= folders.size()) {
            const auto end = std::min(folders.find(':', begin), folders.size());
            const std::string folder = folders.substr(begin, end - begin);
            out.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
            begin = end + 1;
        }
        return out;
    }

    // The highest descriptor open now, for a kernel without close_range.
    static int highestOpenDescriptor() {
        int highest = 2;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
                highest = std::max(highest, std::stoi(name));
        }
        return ec ? 65535 : highest;
    }

    // In the waiter: starts the program, tells its id, holds nothing, and
    // ends as the program ended.
    [[noreturn]] ORVANE_IN_CLONE void runWaiter(const char* const* paths, char* const* argv, int told, int report,
                                                int highest) const {
        // Ends with this process (its spawner thread lives as long as the
        // process), as the program's own child would have: a program that
        // asks for a death signal gets it from here.
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<long>(SIGKILL), 0L, 0L, 0L);
        if (::syscall(SYS_getppid) != parentPid_) ::syscall(SYS_exit_group, 127L);
        setDefault(SIGCHLD);  // the program is reaped here, whatever this process had set
        const long program = ::syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L);
        if (program == 0) runProgram(paths, argv, report, highest);
        const int id = program > 0 ? static_cast<int>(program) : -errno;
        ::syscall(SYS_write, told, &id, sizeof id);
        closeFrom(0, false, highest);
        int status = 0;
        while (program > 0 && ::syscall(SYS_wait4, program, &status, __WALL, nullptr) < 0) {
            if (errno != EINTR) ::syscall(SYS_exit_group, 127L);
        }
        if (program > 0 && WIFSIGNALED(status)) {
            const int signal = WTERMSIG(status);
            const struct rlimit noCore {};
            ::syscall(SYS_prlimit64, 0L, static_cast<long>(RLIMIT_CORE), &noCore, nullptr);
            setDefault(signal);
            const std::uint64_t only = std::uint64_t{1} << (signal - 1);
            ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &only, nullptr, 8L);
            ::syscall(SYS_kill, ::syscall(SYS_getpid), static_cast<long>(signal));
        }
        ::syscall(SYS_exit_group, program > 0 && WIFEXITED(status) ? static_cast<long>(WEXITSTATUS(status)) : 127L);
        __builtin_unreachable();
    }

    // In the program's process, up to its exec.
    [[noreturn]] ORVANE_IN_CLONE void runProgram(const char* const* paths, char* const* argv, int report,
                                                 int highest) const {
        long result = 0;
        if (newSession_) result = ::syscall(SYS_setsid);
        if (result >= 0 && newGroup_) result = ::syscall(SYS_setpgid, 0L, 0L);
        if (result >= 0 && stdoutFd_ >= 0) {
            result = stdoutFd_ == STDOUT_FILENO ? ::syscall(SYS_fcntl, stdoutFd_, F_SETFD, 0L)
                                                : ::syscall(SYS_dup3, stdoutFd_, STDOUT_FILENO, 0L);
        }
        // Only standard input, output and error reach the program.
        closeFrom(3, true, highest);
        // Default handling for every signal a handler or SIG_IGN took, and none blocked.
        for (int signal = 1; signal < 65; ++signal) {
            if (signal == SIGKILL || signal == SIGSTOP || signal == 32 || signal == 33) continue;
            KernelSigaction now{};
            if (::syscall(SYS_rt_sigaction, signal, nullptr, &now, 8L) != 0 || now.handler == SIG_DFL) continue;
            setDefault(signal);
        }
        const std::uint64_t none = 0;
        if (result >= 0) result = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8L);
        char* const* environment = environ;
        if (asStarted_) {
            restoreStartLimits();
            ::syscall(SYS_umask, static_cast<long>(startMask_));
            environment = gStart.environment;
        }
        int code = result < 0 ? errno : ENOENT;
        // As execvp: a file found but not allowed is told over one not found.
        for (const char* const* path = paths; result >= 0 && *path != nullptr; ++path) {
            ::syscall(SYS_execve, *path, argv, environment);
            if (errno == EACCES) {
                code = EACCES;
            } else if (errno != ENOENT && errno != ENOTDIR) {
                code = errno;
                break;
            }
        }
        ::syscall(SYS_write, report, &code, sizeof code);
        ::syscall(SYS_exit_group, 127L);
        __builtin_unreachable();
    }

    // The limits the process started with; a hard limit lowered since cannot
    // be raised again without privilege: then the start's soft limit as far
    // as the hard one lets it.
    ORVANE_IN_CLONE static void restoreStartLimits() {
        for (int r = 0; r < RLIM_NLIMITS; ++r) {
            if (!gStart.known[r]) continue;
            if (::syscall(SYS_prlimit64, 0L, static_cast<long>(r), &gStart.limits[r], nullptr) == 0) continue;
            struct rlimit now {};
            if (::syscall(SYS_prlimit64, 0L, static_cast<long>(r), nullptr, &now) != 0) continue;
            struct rlimit within = now;
            within.rlim_cur = std::min(gStart.limits[r].rlim_cur, now.rlim_max);
            ::syscall(SYS_prlimit64, 0L, static_cast<long>(r), &within, nullptr);
        }
    }

    int stdoutFd_;
    bool newSession_;
    bool newGroup_;
    bool asStarted_ = false;
    mode_t startMask_ = 022;
    pid_t parentPid_ = 0;
};

int waitForExit(pid_t pid) {
    int status = 0;
    if (waitChild(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::mutex gDetachedMutex;
std::vector<pid_t> gDetached;

void reapEndedDetached() {
    std::lock_guard lock(gDetachedMutex);
    std::erase_if(gDetached, [](pid_t pid) { return waitChild(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace

std::optional<pid_t> spawnProcess(const SpawnRequest& request, std::string& error, int stdoutFd, bool ownGroup) {
    SpawnSetup setup(stdoutFd, false, ownGroup);
    return setup.run(request, error);
}

bool startDetached(const SpawnRequest& request, std::string& error) {
    reapEndedDetached();
    SpawnSetup setup(-1, true);
    const auto pid = setup.run(request, error);
    if (!pid) return false;
    std::lock_guard lock(gDetachedMutex);
    gDetached.push_back(*pid);
    return true;
}

void RunCancel::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (group_ > 0) ::kill(-group_, SIGTERM);
}

bool RunCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

namespace {

// After a cancel, what is left of the program's group a second later is killed.
class CancelWatch {
public:
    CancelWatch(const RunCancel* cancel, pid_t group) : cancel_(cancel), group_(group) {}
    void check() {
        if (cancel_ == nullptr || killed_ || !cancel_->cancelled()) return;
        const auto now = std::chrono::steady_clock::now();
        if (!seen_) {
            seen_ = true;
            since_ = now;
        } else if (now - since_ >= std::chrono::seconds(1)) {
            ::kill(-group_, SIGKILL);
            killed_ = true;
        }
    }

private:
    const RunCancel* cancel_;
    pid_t group_;
    bool seen_ = false, killed_ = false;
    std::chrono::steady_clock::time_point since_;
};

constexpr int kCancelPollMs = 50;

}  // namespace

std::optional<ProcessOutput> runForOutput(const SpawnRequest& request, std::size_t maxBytes, std::string& error,
                                          RunCancel* cancel) {
    if (cancel != nullptr && cancel->cancelled()) {
        error = "cancelled";
        return std::nullopt;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    SpawnSetup setup(fds[1], false, cancel != nullptr);
    const auto pid = setup.run(request, error);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::nullopt;
    }
    if (cancel != nullptr) {
        std::lock_guard lock(cancel->mutex_);
        cancel->group_ = *pid;
        if (cancel->cancelled_) ::kill(-*pid, SIGTERM);
    }
    CancelWatch watch(cancel, *pid);
    ProcessOutput result;
    char buffer[4096];
    for (;;) {
        if (cancel != nullptr) {
            // Woken now and then to see a cancel through.
            pollfd in{fds[0], POLLIN, 0};
            const int ready = ::poll(&in, 1, kCancelPollMs);
            watch.check();
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = maxBytes - std::min(maxBytes, result.out.size());
        result.out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    ::close(fds[0]);
    if (cancel == nullptr) {
        result.exitCode = waitForExit(*pid);
        return result;
    }
    // The program may close its output before it ends: a cancel still ends
    // it. Its waiter, this process's child, ends as soon as it reaped the
    // program: it is seen ended before it is reaped here.
    for (;;) {
        const pid_t waiter = waiterOf(*pid);
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(waiter), &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
        if ((r == 0 && info.si_pid == waiter) || (r < 0 && errno != EINTR)) break;
        watch.check();
        ::poll(nullptr, 0, kCancelPollMs);
    }
    {
        std::lock_guard lock(cancel->mutex_);
        cancel->group_ = 0;
    }
    result.exitCode = waitForExit(*pid);
    return result;
}

std::filesystem::path ownExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace orvane::platform

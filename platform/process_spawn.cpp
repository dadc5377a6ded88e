#include "platform/process_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

extern char** environ;

namespace orvane::platform {

namespace {

class SpawnSetup {
public:
    SpawnSetup(int stdoutFd, bool newSession, bool newGroup = false) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO);
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        if (newGroup) {
            posix_spawnattr_setpgroup(&attr_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    std::optional<pid_t> run(const SpawnRequest& request, std::string& error) {
        if (request.program.empty()) {
            error = "no program to start";
            return std::nullopt;
        }
        std::vector<std::string> args = request.argv.empty() ? std::vector<std::string>{request.program} : request.argv;
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const bool search = request.program.find('/') == std::string::npos;
        const int rc = search ? posix_spawnp(&pid, request.program.c_str(), &actions_, &attr_, argv.data(), environ)
                              : posix_spawn(&pid, request.program.c_str(), &actions_, &attr_, argv.data(), environ);
        if (rc != 0) {
            error = "cannot start " + request.program + ": " + std::strerror(rc);
            return std::nullopt;
        }
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::mutex gDetachedMutex;
std::vector<pid_t> gDetached;

void reapEndedDetached() {
    std::lock_guard lock(gDetachedMutex);
    std::erase_if(gDetached, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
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
    // The program may close its output before it ends: a cancel still ends it.
    // Its end is seen before it is reaped, so a cancel never signals a
    // process id that may have been given to another process.
    for (;;) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((r == 0 && info.si_pid == *pid) || (r < 0 && errno != EINTR)) break;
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

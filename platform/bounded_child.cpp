#include "platform/bounded_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/forked_child.hpp"

namespace orvane::platform {

namespace {

// Real time: the children run in real time, whatever clock a test gives the engine.
SteadyClock& realTime() {
    static auto* clock = new SteadyClock;
    return *clock;
}

struct Running {
    std::size_t index = 0;
    pid_t pid = -1;
    int outFd = -1;   // -1 once it reached its end
    int exitFd = -1;  // a pidfd: readable once the child ended; -1 where the kernel has none
    HangWatch watch{HangRule{}, 0};
};

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int pidFdOf(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return -1;
    // Made past the C library: kept from a plugin's close by name.
    noteProgramDescriptor(static_cast<int>(fd));
    return static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

bool start(const SpawnRequest& request, std::size_t index, const HangRule& rule, Running& out, BoundedRun& result) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.error = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    std::string error;
    // A group of its own: a terminal's or a service manager's signal to this
    // program's group is ours to act on, not the child's.
    const auto pid = spawnProcess(request, error, fds[1], true);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        result.error = error;
        return false;
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    out = Running{index, *pid, fds[0], pidFdOf(*pid), HangWatch(rule, realTime().liveNs(), realTime().nowNs())};
    return true;
}

// Reads what is there now; false when the output passed the bound.
bool drain(Running& r, BoundedRun& result, std::size_t maxBytes) {
    char buffer[4096];
    while (r.outFd >= 0) {
        const ssize_t n = ::read(r.outFd, buffer, sizeof buffer);
        if (n > 0) {
            const std::size_t room = maxBytes - result.out.size();
            result.out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            if (static_cast<std::size_t>(n) > room) return false;
            continue;
        }
        if (n == 0) closeFd(r.outFd);
        if (n < 0 && errno == EINTR) continue;
        break;  // EAGAIN: nothing more for now
    }
    return true;
}

// The child leads its group. Its waiter (process_spawn.hpp) reaps it when
// it ends and then ends itself: a group id is never given to another
// process while a process of that group lives, so the signal to the group
// reaches whatever the child started, also when the child itself already
// ended (its status is then its own end's). The child alone is signalled
// only while its waiter runs, so before it is reaped: its id is still its own.
void killAndReap(pid_t pid, int* status = nullptr) {
    ::kill(-pid, SIGKILL);
    if (!childEnded(pid)) ::kill(pid, SIGKILL);
    (void)waitChild(pid, status, 0);
}

// Whether the child ended (its waiter did, once it reaped it), without
// reaping the waiter.
bool ended(pid_t pid) { return childEnded(pid); }

void finish(Running& r, BoundedRun& result, int status) {
    if (WIFSIGNALED(status)) {
        result.end = BoundedRun::End::Signalled;
        result.signal = WTERMSIG(status);
    } else {
        result.end = BoundedRun::End::Exited;
        result.exitCode = WEXITSTATUS(status);
    }
    (void)r;
}

}  // namespace

std::vector<BoundedRun> runAllBounded(const std::vector<SpawnRequest>& requests, std::size_t maxOutputBytes,
                                      const HangRule& rule, std::size_t atOnce, const Interrupt* cancel) {
    std::vector<BoundedRun> results(requests.size());
    std::vector<Running> running;
    // However this call ends (an allocation that throws included), no child outlives it.
    struct EndAll {
        std::vector<Running>& running;
        ~EndAll() {
            for (auto& r : running) {
                killAndReap(r.pid);
                closeFd(r.outFd);
                closeFd(r.exitFd);
            }
        }
    } endAll{running};
    std::size_t next = 0;
    atOnce = std::max<std::size_t>(atOnce, 1);
    running.reserve(std::min(atOnce, requests.size()));  // a started child is always kept
    while (next < requests.size() || !running.empty()) {
        if (cancel != nullptr && cancel->raised()) {
            for (auto& r : running) {
                killAndReap(r.pid);
                closeFd(r.outFd);
                closeFd(r.exitFd);
                results[r.index].end = BoundedRun::End::Cancelled;
            }
            running.clear();
            for (; next < requests.size(); ++next) results[next].end = BoundedRun::End::Cancelled;
            break;
        }
        while (running.size() < atOnce && next < requests.size()) {
            Running r;
            if (start(requests[next], next, rule, r, results[next])) running.push_back(r);
            ++next;
        }
        if (running.empty()) continue;

        std::vector<pollfd> waits;
        bool blind = false;  // a child without a pidfd: look again soon
        for (const auto& r : running) {
            if (r.outFd >= 0) waits.push_back({r.outFd, POLLIN, 0});
            if (r.exitFd >= 0) {
                waits.push_back({r.exitFd, POLLIN, 0});
            } else {
                blind = true;
            }
        }
        // Looked at every slice: the processor time used, and a stop of this
        // process told from a wait (live time).
        long long wait = kLiveSliceNs / 1'000'000;
        if (cancel != nullptr) wait = std::min<long long>(wait, kCancelStep.count());
        if (blind) wait = std::min<long long>(wait, 10);
        if (::poll(waits.data(), waits.size(), static_cast<int>(wait)) < 0 && errno != EINTR) {
            // Nothing to wait on: the rule below still ends every child.
            wait = 0;
        }

        const LiveMark now = LiveMark::now(realTime());
        for (auto it = running.begin(); it != running.end();) {
            Running& r = *it;
            BoundedRun& result = results[r.index];
            bool done = false;
            if (!drain(r, result, maxOutputBytes)) {
                killAndReap(r.pid);
                result.end = BoundedRun::End::TooMuchOutput;
                done = true;
            } else if (ended(r.pid)) {
                int status = 0;
                killAndReap(r.pid, &status);
                // What it wrote before its end is still in the pipe.
                if (!drain(r, result, maxOutputBytes)) {
                    result.end = BoundedRun::End::TooMuchOutput;
                } else {
                    finish(r, result, status);
                }
                done = true;
            } else {
                const auto cpu = readProcessCpu(r.pid);
                const bool stopped = cpu && cpu->stopped;
                // The load runs on the child's first thread: its waits for a processor count for nobody.
                const auto sched = readThreadSched(r.pid, r.pid);
                const HangVerdict verdict = r.watch.look(
                    {cpu ? cpu->cpuNs : -1, sched ? sched->waitedNs : -1, stopped, now.liveNs, now.steadyNs});
                if (verdict != HangVerdict::Working) {
                    killAndReap(r.pid);
                    result.end = BoundedRun::End::TimedOut;
                    result.hang = verdict;
                    result.stoppedFromOutside = stopped;
                    done = true;
                }
            }
            if (done) {
                closeFd(r.outFd);
                closeFd(r.exitFd);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    return results;
}

}  // namespace orvane::platform

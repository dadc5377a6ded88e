/*
 * Pairs an atomic flag with a descriptor that poll can watch, so raising the flag also ends a wait
 * already in progress. raise and clear change both under one mutex, which keeps flag and
 * descriptor in step, while waitReadyOrWoken takes no lock and reads the flag before and after its
 * poll. On Windows, or when no descriptor could be made, one call waits a single short step at
 * most, so callers loop.
 */
#include "platform/wake_fd.hpp"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#ifdef __linux__
#include <sys/eventfd.h>
#endif
#endif

namespace orvane::platform {

#ifdef _WIN32

// No descriptor to wait on: waiters keep short poll steps and look at the flag.
WakeFd::WakeFd() = default;
WakeFd::~WakeFd() = default;

void WakeFd::raise() { raised_.store(true, std::memory_order_release); }

void WakeFd::clear() { raised_.store(false, std::memory_order_release); }

WaitResult waitReadyOrWoken(PollHandle handle, PollFor what, const WakeFd& wake, int timeoutMs) {
    if (wake.raised()) return WaitResult::Woken;
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(handle);
    entry.events = what == PollFor::Read ? POLLRDNORM : POLLWRNORM;
    // With the 2 ms step, a timeoutMs of 50 or -1 polls for 2 ms and one of 1 for 1 ms, so
    // TimedOut can come well before the caller's limit.
    const int step = timeoutMs < 0 ? kWakeFallbackStepMs : std::min(timeoutMs, kWakeFallbackStepMs);
    const int n = ::WSAPoll(&entry, 1, step);
    if (wake.raised()) return WaitResult::Woken;
    return n > 0 ? WaitResult::Ready : WaitResult::TimedOut;
}

#else

namespace {

bool makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

WakeFd::WakeFd() {
#ifdef __linux__
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
        readFd_ = fd;
        writeFd_ = fd;
        return;
    }
#endif
    int ends[2];
    if (::pipe(ends) != 0) return;
    if (!makeNonBlocking(ends[0]) || !makeNonBlocking(ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    readFd_ = ends[0];
    writeFd_ = ends[1];
}

WakeFd::~WakeFd() {
    // An eventfd sits in both fields and must be closed only once; a second close could hit a
    // number another thread has just been given.
    if (writeFd_ != readFd_ && writeFd_ >= 0) ::close(writeFd_);
    if (readFd_ >= 0) ::close(readFd_);
}

void WakeFd::raise() {
    std::lock_guard lock(mutex_);
    // A repeated raise writes nothing, so a pipe holds at most one unread value and cannot fill
    // up.
    if (raised_.load(std::memory_order_relaxed)) return;
    // The flag first: a waiter that sees the descriptor ready also sees it.
    raised_.store(true, std::memory_order_release);
    if (writeFd_ >= 0) {
        // Eight bytes suit both: an eventfd takes exactly a u64, a pipe takes any.
        const std::uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(writeFd_, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
}

void WakeFd::clear() {
    std::lock_guard lock(mutex_);
    if (!raised_.load(std::memory_order_relaxed)) return;
    if (readFd_ >= 0) {
        std::uint64_t sink[8];
        for (;;) {
            // Reads until nothing is left: an eventfd gives its count once, then EAGAIN ends the
            // loop. A blocking descriptor would hang here with the mutex held.
            const ssize_t n = ::read(readFd_, sink, sizeof sink);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
    }
    raised_.store(false, std::memory_order_release);
}

WaitResult waitReadyOrWoken(PollHandle handle, PollFor what, const WakeFd& wake, int timeoutMs) {
    if (wake.raised()) return WaitResult::Woken;
    const short events = what == PollFor::Read ? POLLIN : POLLOUT;
    pollfd entries[2]{};
    entries[0].fd = handle;
    entries[0].events = events;
    nfds_t count = 1;
    int timeout = timeoutMs;
    if (wake.pollHandle() >= 0) {
        entries[1].fd = wake.pollHandle();
        entries[1].events = POLLIN;
        count = 2;
    } else {
        timeout = timeoutMs < 0 ? kWakeFallbackStepMs : std::min(timeoutMs, kWakeFallbackStepMs);
    }
    const int n = ::poll(entries, count, timeout);
    // Without a wake descriptor entries[1] is not polled and its revents stays zero, leaving the
    // flag to decide.
    if (wake.raised() || entries[1].revents != 0) return WaitResult::Woken;
    if (n <= 0) return WaitResult::TimedOut;
    return entries[0].revents != 0 ? WaitResult::Ready : WaitResult::TimedOut;
}

#endif

}  // namespace orvane::platform

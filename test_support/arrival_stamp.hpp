#pragma once
// When a received packet reached this host, on the steady clock: from the
// kernel's receive stamp (SO_TIMESTAMPNS), which is on the real-time clock.
// Emulated units judge a command by it, so that their own thread, held up
// on a busy machine, cannot make them see a host as late.

#if defined(__linux__)

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/clock.hpp"

namespace orvane::test {

struct ClockPair {
    std::int64_t steadyNs = 0;
    std::int64_t realNs = 0;
};

// The steady and the real clock read as one instant. A pair whose reads a
// preemption split would misdate every stamp by the pause, so the real read
// is bracketed by two steady reads and the tightest of a few tries wins.
template <class ReadSteady, class ReadReal>
ClockPair readClockPair(ReadSteady readSteady, ReadReal readReal) {
    constexpr std::int64_t kTightNs = 2'000;
    ClockPair best;
    std::int64_t bestSpan = -1;
    for (int attempt = 0; attempt < 8 && (bestSpan < 0 || bestSpan > kTightNs); ++attempt) {
        const std::int64_t before = readSteady();
        const std::int64_t real = readReal();
        const std::int64_t span = readSteady() - before;
        if (bestSpan < 0 || span < bestSpan) {
            bestSpan = span;
            best = {before + span / 2, real};
        }
    }
    return best;
}

inline std::int64_t timeNs(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline std::int64_t realClockNs() {
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    return timeNs(real);
}

// `stamp` (real time) on the steady clock of `now`; never later than now.
inline std::int64_t steadyTimeOfStamp(const timespec& stamp, const ClockPair& now) {
    return now.steadyNs - std::max<std::int64_t>(0, now.realNs - timeNs(stamp));
}

// The kernel's receive stamp that `msg` carries, if any.
inline std::optional<timespec> receiveStamp(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        return stamp;
    }
    return std::nullopt;
}

// The arrival of what `msg` received; now when it carries no stamp.
inline std::int64_t kernelArrivalNs(msghdr& msg) {
    if (const auto stamp = receiveStamp(msg))
        return steadyTimeOfStamp(*stamp, readClockPair([] { return platform::nowNs(); }, realClockNs));
    return platform::nowNs();
}

// One byte read from a datagram socket with room for its stamp; in place,
// as `msg` points into it.
struct StampedByte {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
    msghdr msg{};

    StampedByte() {
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
    }
    StampedByte(const StampedByte&) = delete;
    StampedByte& operator=(const StampedByte&) = delete;

    bool readFrom(int fd) { return ::recvmsg(fd, &msg, 0) == 1; }
};

// The kernel turns its receive stamps on a moment after the first socket
// asks for them (a deferred work item); until then a datagram gets no stamp
// at its arrival and is dated when it is read. Call this after a socket the
// caller keeps has asked for stamps: it returns true once a loopback datagram
// is stamped at its sending, false if that does not happen within `bound` or
// loopback cannot be used.
inline bool awaitKernelArrivalStamps(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto done = [&](bool on) {
        if (rx >= 0) ::close(rx);
        if (tx >= 0) ::close(tx);
        return on;
    };
    if (rx < 0 || tx < 0) return done(false);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        ::bind(rx, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(rx, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return done(false);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const char byte = 0;
        if (::sendto(tx, &byte, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) != 1) return done(false);
        const std::int64_t sent = realClockNs();
        // A stamp taken at the read would come after this pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        StampedByte got;
        if (!got.readFrom(rx)) return done(false);
        if (const auto stamp = receiveStamp(got.msg); stamp && timeNs(*stamp) <= sent) return done(true);
        if (std::chrono::steady_clock::now() >= deadline) return done(false);
    }
}

}  // namespace orvane::test

#endif

#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/wake_fd.hpp"
#include "test_support/wait.hpp"

using namespace orvane::platform;
using orvane::test::waitUntil;

namespace {

// Far longer than any test may take: a wait that really ends did so because
// it was woken or became ready.
constexpr int kLongWaitMs = 60'000;

struct SocketPair {
    int ours = -1;
    int theirs = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~SocketPair() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    void send() const { EXPECT_EQ(::write(theirs, "x", 1), 1); }
};

TEST(WakeFd, RaiseEndsEveryLongWaitOnIt) {
    WakeFd wake;
    ASSERT_NE(wake.pollHandle(), kNoPollHandle);
    constexpr int kWaiters = 4;
    std::vector<std::unique_ptr<SocketPair>> sockets;
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    for (int n = 0; n < kWaiters; ++n) {
        sockets.push_back(std::make_unique<SocketPair>());
        waiters.emplace_back([&, fd = sockets.back()->ours] {
            if (waitReadyOrWoken(fd, PollFor::Read, wake, kLongWaitMs) == WaitResult::Woken) ++woken;
        });
    }
    // Whether a waiter is already asleep or not yet, one raise must end it:
    // nobody consumes the wake-up for the others.
    wake.raise();
    EXPECT_TRUE(waitUntil([&] { return woken.load() == kWaiters; }));
    for (auto& s : sockets) s->send();  // frees a waiter that missed the wake-up
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), kWaiters);
}

TEST(WakeFd, StaysRaisedUntilClearedAndCanBeRaisedAgain) {
    WakeFd wake;
    SocketPair s;
    EXPECT_FALSE(wake.raised());
    EXPECT_EQ(waitReadyOrWoken(s.ours, PollFor::Read, wake, 0), WaitResult::TimedOut);
    for (int round = 0; round < 3; ++round) {
        wake.raise();
        wake.raise();  // a second raise adds nothing that one clear leaves behind
        EXPECT_TRUE(wake.raised());
        EXPECT_EQ(waitReadyOrWoken(s.ours, PollFor::Read, wake, kLongWaitMs), WaitResult::Woken);
        EXPECT_EQ(waitReadyOrWoken(s.ours, PollFor::Read, wake, kLongWaitMs), WaitResult::Woken);
        wake.clear();
        EXPECT_FALSE(wake.raised());
        EXPECT_EQ(waitReadyOrWoken(s.ours, PollFor::Read, wake, 0), WaitResult::TimedOut) << round;
    }
}

TEST(WakeFd, SocketReadinessEndsTheWait) {
    WakeFd wake;
    {
        SocketPair s;
        s.send();
        EXPECT_EQ(waitReadyOrWoken(s.ours, PollFor::Read, wake, kLongWaitMs), WaitResult::Ready);
    }
    {
        SocketPair s;  // an empty send buffer is writable
        EXPECT_EQ(waitReadyOrWoken(s.ours, PollFor::Write, wake, kLongWaitMs), WaitResult::Ready);
    }
    {
        SocketPair s;  // the peer hanging up counts as ready: the next read tells
        ::close(s.theirs);
        s.theirs = -1;
        EXPECT_EQ(waitReadyOrWoken(s.ours, PollFor::Read, wake, kLongWaitMs), WaitResult::Ready);
    }
    {
        SocketPair s;  // data arriving while the wait sleeps
        std::atomic<bool> ready{false};
        std::thread waiter(
            [&] { ready = waitReadyOrWoken(s.ours, PollFor::Read, wake, kLongWaitMs) == WaitResult::Ready; });
        s.send();
        waiter.join();
        EXPECT_TRUE(ready.load());
    }
    {
        SocketPair s;  // stop wins over readiness
        s.send();
        wake.raise();
        EXPECT_EQ(waitReadyOrWoken(s.ours, PollFor::Read, wake, kLongWaitMs), WaitResult::Woken);
    }
}

}  // namespace

#endif

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <atomic>
#include <csignal>

#include "apps/console/console_platform.hpp"

namespace {

std::atomic<int> handled{0};
std::atomic<int> lastSignal{0};

extern "C" void countSignal(int signalNumber) {
    lastSignal.store(signalNumber);
    handled.fetch_add(1);
}

struct sigaction current(int signalNumber) {
    struct sigaction now {};
    sigaction(signalNumber, nullptr, &now);
    return now;
}

// Puts the test program's own dispositions back afterwards.
class SavedDispositions {
public:
    SavedDispositions() {
        for (int k = 0; k < 3; ++k) sigaction(kSignals[k], nullptr, &saved_[k]);
    }
    ~SavedDispositions() {
        for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &saved_[k], nullptr);
    }

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGPIPE};
    struct sigaction saved_[3]{};
};

TEST(ConsoleSignals, FirstInterruptRequestsTheStopAndTheSecondEndsTheProgram) {
    SavedDispositions keep;
    handled = 0;
    orvane_link::console::installStopSignalHandlers(&countSignal);

    EXPECT_EQ(current(SIGPIPE).sa_handler, SIG_IGN) << "a peer that goes away must not end the program";
    for (int s : {SIGINT, SIGTERM}) {
        const auto action = current(s);
        EXPECT_EQ(action.sa_handler, &countSignal);
        // Interrupted blocking calls resume rather than fail with EINTR.
        EXPECT_NE(action.sa_flags & SA_RESTART, 0);
    }

    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(lastSignal.load(), SIGINT);
    // One shot: a second Ctrl+C during a slow stop takes the default action.
    EXPECT_EQ(current(SIGINT).sa_handler, SIG_DFL);
    EXPECT_EQ(current(SIGTERM).sa_handler, &countSignal);

    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(handled.load(), 2);
    EXPECT_EQ(lastSignal.load(), SIGTERM);
    EXPECT_EQ(current(SIGTERM).sa_handler, SIG_DFL);
}

// The signals are taken by a waiting thread: the first raises the stop
// flag, whichever thread it was sent to; the second ends the process at once.
TEST(ConsoleSignals, AWaitingThreadTakesTheFirstStopSignalAndTheSecondEndsTheProcess) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static std::atomic<bool> stop{false};
        if (!orvane_link::console::watchStopSignals(stop)) ::_exit(2);
        // Sent to the process from a thread that ends at once.
        std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
        for (int i = 0; i < 1000 && !stop.load(); ++i) ::usleep(10'000);
        if (!stop.load()) ::_exit(3);
        ::kill(::getpid(), SIGINT);
        for (int i = 0; i < 1000; ++i) ::usleep(10'000);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
}

}  // namespace

#include <gtest/gtest.h>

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

}  // namespace

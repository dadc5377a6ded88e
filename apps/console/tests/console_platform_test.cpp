#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <atomic>
#include <csignal>
#include <string>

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
        for (int k = 0; k < 4; ++k) sigaction(kSignals[k], nullptr, &saved_[k]);
    }
    ~SavedDispositions() {
        for (int k = 0; k < 4; ++k) sigaction(kSignals[k], &saved_[k], nullptr);
    }

private:
    static constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    struct sigaction saved_[4]{};
};

TEST(ConsoleSignals, FirstInterruptRequestsTheStopAndTheSecondEndsTheProgram) {
    SavedDispositions keep;
    handled = 0;
    signal(SIGHUP, SIG_DFL);
    orvane_link::console::installStopSignalHandlers(&countSignal);

    EXPECT_EQ(current(SIGPIPE).sa_handler, SIG_IGN) << "a peer that goes away must not end the program";
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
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

    // A closed terminal asks for the stop as SIGTERM does.
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_EQ(handled.load(), 3);
    EXPECT_EQ(lastSignal.load(), SIGHUP);
}

TEST(ConsoleSignals, AHangupIgnoredByWhoeverStartedTheProgramStaysIgnored) {
    SavedDispositions keep;
    signal(SIGHUP, SIG_IGN);
    orvane_link::console::installStopSignalHandlers(&countSignal);
    EXPECT_EQ(current(SIGHUP).sa_handler, SIG_IGN);
}

// The signals are taken by a waiting thread: the first raises the stop
// flag, whichever thread it was sent to; the second ends the process at once
// with 128 + that signal. A hangup counts unless it was ignored at the start
// (nohup): it is then dropped, and the two signals after it decide.
TEST(ConsoleSignals, AWaitingThreadTakesTheFirstStopSignalAndTheSecondEndsTheProcess) {
    struct Case {
        bool hangupIgnored;
        int first, second;
        int expectedExit;
    };
    const Case cases[] = {
        {false, SIGTERM, SIGINT, 128 + SIGINT},
        {false, SIGHUP, SIGHUP, 128 + SIGHUP},
        {true, SIGTERM, SIGINT, 128 + SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second) +
                     (c.hangupIgnored ? ", hangups ignored" : ""));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static std::atomic<bool> stop{false};
            ::signal(SIGHUP, c.hangupIgnored ? SIG_IGN : SIG_DFL);
            if (!orvane_link::console::watchStopSignals(stop)) ::_exit(2);
            // An ignored hangup is dropped as it is sent; a taken one would
            // be the first, and the signal after it the second.
            if (c.hangupIgnored) ::kill(::getpid(), SIGHUP);
            // Sent to the process from a thread that ends at once.
            std::thread([&] { ::kill(::getpid(), c.first); }).join();
            for (int i = 0; i < 1000 && !stop.load(); ++i) ::usleep(10'000);
            if (!stop.load()) ::_exit(3);
            ::kill(::getpid(), c.second);
            for (int i = 0; i < 1000; ++i) ::usleep(10'000);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.expectedExit);
    }
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <atomic>
#include <csignal>
#include <string>

#include "apps/console/console_platform.hpp"
#include "platform/stop_signals.hpp"

namespace {

struct sigaction current(int signalNumber) {
    struct sigaction now {};
    sigaction(signalNumber, nullptr, &now);
    return now;
}

TEST(ConsoleSignals, APeerThatGoesAwayDoesNotEndTheProgram) {
    struct sigaction saved {};
    sigaction(SIGPIPE, nullptr, &saved);
    orvane::platform::ignoreBrokenPipes();
    EXPECT_EQ(current(SIGPIPE).sa_handler, SIG_IGN);
    sigaction(SIGPIPE, &saved, nullptr);
}

// The signals are taken by a waiting thread: the first raises the stop
// flag, whichever thread it was sent to; the second ends the process at once
// with 128 + that signal. A hangup counts unless it was ignored at the start
// (nohup): it is then dropped, and the two signals after it decide. A
// plugin that sets the signals to SIG_IGN afterwards changes nothing.
TEST(ConsoleSignals, AWaitingThreadTakesTheFirstStopSignalAndTheSecondEndsTheProcess) {
    struct Case {
        bool hangupIgnored;
        int first, second;
        int expectedExit;
        bool ignoredLater = false;
    };
    const Case cases[] = {
        {false, SIGTERM, SIGINT, 128 + SIGINT},        {false, SIGHUP, SIGHUP, 128 + SIGHUP},
        {true, SIGTERM, SIGINT, 128 + SIGINT},         {false, SIGTERM, SIGINT, 128 + SIGINT, true},
        {false, SIGHUP, SIGTERM, 128 + SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second) +
                     (c.hangupIgnored ? ", hangups ignored" : "") + (c.ignoredLater ? ", SIG_IGN later" : ""));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static std::atomic<bool> stop{false};
            ::signal(SIGHUP, c.hangupIgnored ? SIG_IGN : SIG_DFL);
            if (!orvane_link::console::watchStopSignals(stop)) ::_exit(2);
            if (c.ignoredLater) {
                for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_IGN);
            }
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

// A plugin's process-wide timer signal never runs its handler on the
// thread that takes the stop signals: with every other thread blocking it,
// it stays pending, and the stop is still taken.
std::atomic<bool> timerOnStopThread{false};
std::atomic<int> timerHandled{0};

void onTimer(int) {
    char name[16] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    if (std::string(name) == "stop-signals") timerOnStopThread.store(true);
    timerHandled.fetch_add(1);
}

TEST(ConsoleSignals, ATimerSignalNeverRunsAHandlerOnTheStopSignalThread) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static std::atomic<bool> stop{false};
        if (!orvane_link::console::watchStopSignals(stop)) ::_exit(2);
        struct sigaction timer {};
        timer.sa_handler = onTimer;
        ::sigaction(SIGALRM, &timer, nullptr);
        // Blocked here once the stop thread runs: it alone could take it.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        for (int i = 0; i < 20; ++i) ::kill(::getpid(), SIGALRM);
        // The stop thread returns to its own code only past any handler it
        // would run: once the stop is taken, a handler there has run.
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 1000 && !stop.load(); ++i) ::usleep(10'000);
        if (!stop.load()) ::_exit(3);
        if (timerOnStopThread.load() || timerHandled.load() != 0) ::_exit(5);
        sigset_t pending;
        sigpending(&pending);
        ::_exit(sigismember(&pending, SIGALRM) == 1 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "5: a handler ran; 6: never pending; 3: no stop";
}

}  // namespace

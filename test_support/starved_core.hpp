#pragma once
// A machine starved on purpose, the same on every machine: the calling
// thread is pinned to one processor, and `loops` busy-looping processes
// started from it share that processor. Whatever the thread starts while
// this lives (a helper, a whole program) inherits the pin and gets its
// share of one processor among them. The busy loops end with this object
// (killed and reaped), and on their own after `life` should the test die.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process_spawn.hpp"

namespace orvane::test {

class StarvedCore {
public:
    explicit StarvedCore(int loops, std::chrono::seconds life = std::chrono::seconds(300)) {
        CPU_ZERO(&previous_);
        if (::sched_getaffinity(0, sizeof previous_, &previous_) != 0) return;
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &previous_)) ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
        pinned_ = true;
        for (int k = 0; k < loops; ++k) {
            std::string error;
            const auto pid = platform::spawnProcess(
                {"timeout", {"timeout", "-s", "KILL", std::to_string(life.count()), "sh", "-c", "while :; do :; done"}},
                error);
            if (pid) loops_.push_back(*pid);
        }
    }
    ~StarvedCore() {
        // timeout(1) leads a group of its own with its loop in it.
        for (const pid_t pid : loops_) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : loops_) platform::waitChild(pid, nullptr, 0);
        if (pinned_) ::sched_setaffinity(0, sizeof previous_, &previous_);
    }
    StarvedCore(const StarvedCore&) = delete;
    StarvedCore& operator=(const StarvedCore&) = delete;

    // Pinned, with every busy loop running.
    bool ready(int loops) const { return pinned_ && static_cast<int>(loops_.size()) == loops; }

private:
    cpu_set_t previous_{};
    bool pinned_ = false;
    std::vector<pid_t> loops_;
};

}  // namespace orvane::test

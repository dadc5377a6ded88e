#include "platform/thread_priority.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace orvane::platform {
namespace {

#if defined(__linux__)

// What this process may do, read the way the kernel decides it.
struct Permission {
    bool alreadyHigh = false;      // the thread's nice value is -10 or better already
    bool mayLowerNice = false;     // CAP_SYS_NICE, or a nice limit that reaches -10
    bool realTimeByLimit = false;  // the real-time limit reaches the lowest round-robin priority
};

// Capabilities held in a user namespace of its own do not reach the
// scheduler's nice values, which belong to the initial namespace.
bool inInitialUserNamespace() {
    std::ifstream map("/proc/self/uid_map");
    unsigned long long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    return inside == 0 && outside == 0 && count == 4294967295ull;
}

bool hasSysNice() {
    if (!inInitialUserNamespace()) return false;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            return (caps >> 23) & 1u;  // CAP_SYS_NICE
        }
    }
    return false;
}

Permission permission() {
    Permission p;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    p.alreadyHigh = errno == 0 && nice <= -10;
    rlimit limit{};
    // RLIMIT_NICE counts 20 - nice: -10 needs 30.
    p.mayLowerNice = hasSysNice() ||
                     (getrlimit(RLIMIT_NICE, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 30));
    const int rr = sched_get_priority_min(SCHED_RR);
    p.realTimeByLimit = getrlimit(RLIMIT_RTPRIO, &limit) == 0 &&
                        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(rr));
    return p;
}

bool failed(const std::vector<ThreadPriorityBoost::Failure>& failures, const std::string& call) {
    for (const auto& f : failures)
        if (f.call == call) return true;
    return false;
}

// Raised where the limits permit it; where they do not, not raised and the
// refused call named with its error.
TEST(ThreadPriorityBoost, RaisesWherePermittedAndReportsTheRefusalElsewhere) {
    Permission allowed;
    bool raised = false;
    std::vector<ThreadPriorityBoost::Failure> failures;
    std::thread worker([&] {
        allowed = permission();
        ThreadPriorityBoost boost;
        raised = boost.raised();
        failures = boost.failures();
        boost.revert();
        boost.revert();  // idempotent
    });
    worker.join();
    SCOPED_TRACE(::testing::Message() << "alreadyHigh " << allowed.alreadyHigh << " mayLowerNice "
                                      << allowed.mayLowerNice << " realTimeByLimit " << allowed.realTimeByLimit);
    for (const auto& f : failures) {
        EXPECT_FALSE(f.call.empty());
        EXPECT_NE(f.errorCode, 0) << f.call;
    }
    if (allowed.alreadyHigh || allowed.mayLowerNice) {
        // The nice value is the fallback when the real-time class is refused.
        EXPECT_TRUE(raised);
        EXPECT_FALSE(failed(failures, "setpriority"));
    } else if (!allowed.realTimeByLimit) {
        EXPECT_FALSE(raised);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].call, "setpriority");
        EXPECT_TRUE(failures[0].errorCode == EACCES || failures[0].errorCode == EPERM) << failures[0].errorCode;
    } else {
        // The limit permits the real-time class, but a control group may
        // still refuse it: then both refusals are reported.
        EXPECT_TRUE(raised || (failed(failures, "pthread_setschedparam") && failed(failures, "setpriority")));
    }
}

#else

TEST(ThreadPriorityBoost, RaisesOrReportsTheFailedCalls) {
    bool raised = false;
    std::vector<ThreadPriorityBoost::Failure> failures;
    std::thread worker([&] {
        ThreadPriorityBoost boost;
        raised = boost.raised();
        failures = boost.failures();
    });
    worker.join();
    EXPECT_TRUE(raised || !failures.empty());
}

#endif

}  // namespace
}  // namespace orvane::platform

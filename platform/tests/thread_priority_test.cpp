#include "platform/thread_priority.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::platform {
namespace {

// Whatever the process may do, the boost either raises the thread or says
// which calls failed, and never stops the thread.
TEST(ThreadPriorityBoost, RaisesOrReportsTheFailedCalls) {
    bool raised = false;
    std::vector<ThreadPriorityBoost::Failure> failures;
    std::thread worker([&] {
        ThreadPriorityBoost boost;
        raised = boost.raised();
        failures = boost.failures();
        boost.revert();
        boost.revert();  // idempotent
    });
    worker.join();
    EXPECT_TRUE(raised || !failures.empty());
    for (const auto& f : failures) {
        EXPECT_FALSE(f.call.empty());
    }
}

}  // namespace
}  // namespace orvane::platform

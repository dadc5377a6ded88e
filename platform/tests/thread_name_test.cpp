/*
 * Renames a short-lived thread twice and reads each name back, comparing the results only on
 * Linux.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/thread_name.hpp"

namespace orvane::platform {
namespace {

TEST(ThreadNameTest, NamesTheCallingThreadAndCutsLongNames) {
    std::string shortName, longName;
    // The runner's own thread keeps its name; the join orders both writes before the checks.
    std::thread([&] {
        setCurrentThreadName("idn-feed 7");
        shortName = currentThreadName();
        setCurrentThreadName("a-name-much-longer-than-fifteen");
        longName = currentThreadName();
    }).join();
#if defined(__linux__)
    EXPECT_EQ(shortName, "idn-feed 7");
    // Linux keeps 15 bytes plus the terminating null.
    EXPECT_EQ(longName, "a-name-much-lon");
#else
    (void)shortName;
    (void)longName;
#endif
}

}  // namespace
}  // namespace orvane::platform

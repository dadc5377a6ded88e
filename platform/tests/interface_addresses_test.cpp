/*
 * Checks how a bind address and port become the addresses shown as reachable, using a fixed
 * interface list, and then checks the list read from the real machine.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/interface_addresses.hpp"

using orvane::platform::interfaceIPv4Addresses;
using orvane::platform::reachableAddresses;

TEST(ReachableAddresses, TheWildcardNamesEveryInterfaceAndABoundAddressItself) {
    struct Case {
        const char* bind;
        std::uint16_t port;
        std::vector<std::string> expected;
    };
    // The order given here must survive into the results. Port 0 adds no suffix, and an empty bind
    // address acts like 0.0.0.0.
    const std::vector<std::string> interfaces{"192.168.1.20", "10.0.0.5", "127.0.0.1"};
    const Case cases[] = {
        {"0.0.0.0", 7255, {"192.168.1.20:7255", "10.0.0.5:7255", "127.0.0.1:7255"}},
        {"", 7255, {"192.168.1.20:7255", "10.0.0.5:7255", "127.0.0.1:7255"}},
        {"0.0.0.0", 0, {"192.168.1.20", "10.0.0.5", "127.0.0.1"}},
        {"10.0.0.5", 7765, {"10.0.0.5:7765"}},
        {"127.0.0.1", 0, {"127.0.0.1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(reachableAddresses(c.bind, c.port, interfaces), c.expected) << c.bind;
    EXPECT_TRUE(reachableAddresses("0.0.0.0", 7255, {}).empty());
}

// Every test machine has its loopback interface up: it is listed, last.
TEST(InterfaceAddresses, LoopbackIsListedLast) {
    const auto list = interfaceIPv4Addresses();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back(), "127.0.0.1");
    EXPECT_EQ(std::count(list.begin(), list.end(), "127.0.0.1"), 1);
}

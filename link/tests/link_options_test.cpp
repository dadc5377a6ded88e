/*
 * Checks the plain-data side of the link: default options, the lookup of a controller's host
 * binding, state names, and the rows built from controller descriptions. Each test builds its own
 * values and shares none with the others, so they can run in any order. The tables pair ordinary
 * inputs with out-of-range ones, which fixes the fallback results too.
 */
#include <gtest/gtest.h>

#include "link/link_options.hpp"

using namespace orvane_link;

TEST(LinkOptions, DefaultsAreTheConsoleDefaults) {
    const LinkOptions o;
    EXPECT_EQ(o.discoveryTimeoutMs, 5000u);
    EXPECT_EQ(o.maxDacs, 0u);
    EXPECT_EQ(o.sliceUs, 15000u);
    EXPECT_EQ(o.maxQueuePoints, 300000u);
    EXPECT_EQ(o.latencyMs, 50u);
    EXPECT_EQ(o.maxLatencyMs, 1500u);
    EXPECT_TRUE(o.autoLatency);
    EXPECT_TRUE(o.virtualControllerId.empty());
    EXPECT_EQ(o.disabledControllerTypes, std::set<std::string>{"IDN"});
}

TEST(LinkOptions, BindingLookupIgnoresEmptyIdsAndTakesTheLastEntry) {
    LinkOptions o;
    o.hostBindings.push_back({"", "orvane", "", {}});
    // The list already holds an entry with an empty id, so a null result here means empty ids
    // never match, not that the list was empty.
    EXPECT_EQ(findHostBinding(o, ""), nullptr);
    EXPECT_EQ(findHostBinding(o, "dac-1"), nullptr);

    // Only the first dac-1 entry carries an option. The lookup must return the later one with its
    // options empty, so entries replace each other whole and are not merged.
    o.hostBindings.push_back({"dac-1", "idn", "", {{"a", "1"}}});
    o.hostBindings.push_back({"dac-2", "idn", "", {}});
    o.hostBindings.push_back({"dac-1", "orvane", "", {}});
    const HostBinding* b = findHostBinding(o, "dac-1");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->hostId, "orvane");
    EXPECT_TRUE(b->options.empty());
    // Ids match by exact case.
    EXPECT_EQ(findHostBinding(o, "DAC-1"), nullptr);
}

TEST(LinkState, Names) {
    // 6 and -1 lie outside the named states and must still give a printable name.
    const std::pair<int, const char*> cases[] = {
        {0, "Stopped"},  {1, "Scanning"}, {2, "Starting"}, {3, "Running"},
        {4, "Stopping"}, {5, "Failed"},   {6, "Unknown"},  {-1, "Unknown"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(linkStateName(static_cast<LinkState>(value)), name) << value;
    }
}

TEST(DiscoveredController, RowFromDescription) {
    orvane::core::ControllerInfo info("EtherDream", "A1B2C3D4E5F6", "Ether Dream 1", 100000);
    info.typeId = "orvane.builtin.etherdream";
    const std::pair<int, const char*> usages[] = {{0, "Unknown"}, {1, "Idle"},    {2, "Active"},
                                                  {3, "Busy"},    {4, "Unknown"}, {-2, "Unknown"}};
    for (const auto& [availability, usage] : usages) {
        // The same description is reused, so only the usage word may change between rounds.
        info.availability = availability;
        const auto row = makeDiscoveredController(info);
        EXPECT_EQ(row.usage, usage) << availability;
        EXPECT_EQ(row.name, "Ether Dream 1");
        EXPECT_EQ(row.id, "A1B2C3D4E5F6");
        EXPECT_EQ(row.controllerType, "EtherDream");
        EXPECT_EQ(row.typeId, "orvane.builtin.etherdream");
        EXPECT_EQ(row.maxPointRate, 100000);
        EXPECT_TRUE(row.linkable);
        EXPECT_TRUE(row.reason.empty());
        EXPECT_TRUE(row.address.empty()) << "no endpoint, no address";
    }
}

// A network unit's row carries the unit's own address.
TEST(DiscoveredController, RowCarriesTheUnitsAddress) {
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* address;
    };
    // Port 0 drops the port suffix, an IPv6 host gets brackets to keep its colons apart from the
    // port's, and an empty host gives no address even with a port set.
    const Case cases[] = {{"127.0.0.2", 7765, "127.0.0.2:7765"},
                          {"10.1.2.3", 0, "10.1.2.3"},
                          {"fe80::1", 7765, "[fe80::1]:7765"},
                          {"", 7765, ""}};
    for (const auto& c : cases) {
        const orvane::core::ControllerInfo info("EtherDream", "A1", "Ether Dream 1", 100000,
                                                orvane::core::NetworkEndpoint{c.host, c.port});
        EXPECT_EQ(makeDiscoveredController(info).address, c.address) << c.host;
    }
}

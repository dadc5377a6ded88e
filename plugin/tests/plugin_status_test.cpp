// The plugin status registry: record creation, the event cap, what each writer
// keeps and replaces, and the snapshot's order.

#include "plugin/plugin_status.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::plugin {
namespace {

// Nothing but an event is recorded here, so the record owes its existence to the event alone. It
// starts as FailedToLoad, fileName is the last component of the path, and the event's empty
// message does not become a lastError.
TEST(PluginStatus, AnEventForANewPathCreatesAFailedRecord) {
    PluginStatusRegistry registry;
    // Nanoseconds divided by 100 give a bound in 100 ns units. The division rounds down, so an
    // event in the same unit still meets the EXPECT_GE below.
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() /
                        100;
    registry.recordPluginEvent("/store/packages/a/1.0.0-0123456789ab/bin/liba.so", "connect.failed", "");
    const auto snapshot = registry.snapshotPluginStatuses();
    ASSERT_EQ(snapshot.size(), 1u);
    const auto& s = snapshot[0];
    EXPECT_EQ(s.fileName, "liba.so");
    EXPECT_EQ(s.state, PluginState::FailedToLoad);
    EXPECT_FALSE(s.lastError.has_value());
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].code, "connect.failed");
    EXPECT_GE(s.events[0].time, before);
}

TEST(PluginStatus, KeepsTheLastHundredEventsOldestFirst) {
    PluginStatusRegistry registry;
    // e0 to e100 are 101 events, one more than is kept: e0 drops out and e1 becomes the front.
    for (int i = 0; i < 101; ++i) registry.recordPluginEvent("/p/x.so", "e" + std::to_string(i), "m");
    const auto events = registry.snapshotPluginStatuses().at(0).events;
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(events.front().code, "e1");
    EXPECT_EQ(events.back().code, "e100");
}

TEST(PluginStatus, WritersReplaceWhatTheyOwn) {
    PluginStatusRegistry registry;
    const std::string path = "/p/lib.so";
    registry.setPluginLoaded(path, "com.a", "1.0.0", "TypeA", "A", "Vendor", "Desc", "/p", "abc", "/p/README.md",
                             std::nullopt);
    registry.recordPluginEvent(path, "plugin.settings.reconnect", "again");
    // The empty message is stored as it is, while the empty texts after it leave the recorded
    // type, name and version alone.
    registry.setPluginState(path, PluginState::ValidationFailed, "", "", "", "", "");
    auto s = registry.snapshotPluginStatuses().at(0);
    EXPECT_EQ(s.state, PluginState::ValidationFailed);
    EXPECT_EQ(s.lastError, std::optional<std::string>(""));  // present, even when empty
    EXPECT_EQ(s.pluginId, "com.a");
    EXPECT_EQ(s.controllerType, "TypeA");
    EXPECT_EQ(s.name, "A");
    EXPECT_EQ(s.version, "1.0.0");

    // The texts that are not empty do replace: TypeA gives way to TypeB and 1.0.0 to 2.0.0, while
    // the name stays A.
    registry.setPluginState(path, PluginState::BackendInitFailed, "create_backend failed", "TypeB", "", "", "2.0.0");
    s = registry.snapshotPluginStatuses().at(0);
    EXPECT_EQ(s.controllerType, "TypeB");
    EXPECT_EQ(s.version, "2.0.0");
    EXPECT_EQ(s.name, "A");
    EXPECT_EQ(s.lastError, std::optional<std::string>("create_backend failed"));

    // A load replaces where a state change would keep: the empty vendor overwrites "Vendor",
    // nullopt clears the README path and the earlier error goes.
    registry.setPluginLoaded(path, "com.a", "2.0.0", "TypeB", "A", "", "", "/p", "def", std::nullopt, "/p/LICENSE");
    s = registry.snapshotPluginStatuses().at(0);
    EXPECT_EQ(s.state, PluginState::Loaded);
    EXPECT_FALSE(s.lastError.has_value());
    EXPECT_FALSE(s.readmePath.has_value());
    EXPECT_EQ(s.licensePath, std::optional<std::string>("/p/LICENSE"));
    EXPECT_EQ(s.vendor, "");
    ASSERT_EQ(s.events.size(), 1u);  // events survive
}

TEST(PluginStatus, SnapshotOrdersPathsByteWise) {
    PluginStatusRegistry registry;
    // In byte order upper case sorts before lower case ('A' is 0x41, 'a' is 0x61), and a path that
    // begins another comes before it, so /p/a precedes /p/a/x.
    for (const char* p : {"/p/b", "/p/a/x", "/p/a", "/p/B", "/p/A"}) registry.recordPluginEvent(p, "c", "");
    std::vector<std::string> order;
    for (const auto& s : registry.snapshotPluginStatuses()) order.push_back(s.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/p/A", "/p/B", "/p/a", "/p/a/x", "/p/b"}));
}

TEST(PluginStatus, StateWords) {
    EXPECT_STREQ(pluginStateWord(PluginState::NotAPlugin), "Not a Orvane plugin");
    EXPECT_STREQ(pluginStateWord(PluginState::RemovedRestartRequired), "Removed, restart required");
    EXPECT_STREQ(pluginStateWord(PluginState::Held), "Held");
    // 8 stands for a state without a word; the answer is still a printable string and not null.
    EXPECT_STREQ(pluginStateWord(static_cast<PluginState>(8)), "?");
}

}  // namespace
}  // namespace orvane::plugin

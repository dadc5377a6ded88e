/*
 * Exercises the host registry: what it refuses, how it picks a default, and how lookup and
 * creation behave. Each test fills its own registry, so no state passes between tests.
 * Registrations start out valid and a test then changes just the field it is about, which ties a
 * failure to that field.
 */
#include <gtest/gtest.h>

#include "virtual_controller/host.hpp"

using namespace orvane_link::virtual_controller;

namespace {

// Smallest concrete host, there so that a factory has something to return. The tests compare the
// created pointer with null and call none of these methods.
class NullHost : public VirtualControllerHost {
public:
    std::string_view id() const override { return "null"; }
    std::string_view displayName() const override { return "Null"; }
    bool start(const std::vector<std::shared_ptr<TargetSink>>&, std::string&) override { return true; }
    void stop() override {}
    bool isRunning() const override { return false; }
    std::vector<VirtualControllerEndpoint> endpoints() const override { return {}; }
    bool supportsLiveTargetChanges() const override { return false; }
    bool addTarget(std::shared_ptr<TargetSink>, std::string&) override { return false; }
    bool removeTarget(std::string_view, std::string&) override { return false; }
};

// Builds a registration that has an id, a display name and a working factory.
VirtualControllerHostRegistration reg(std::string id, bool isDefault = false) {
    VirtualControllerHostRegistration r;
    r.id = std::move(id);
    // Reads r.id because the parameter was moved from on the line above.
    r.displayName = r.id + " host";
    r.isDefault = isDefault;
    r.factory = [](const VirtualControllerHostConfig&) { return std::make_unique<NullHost>(); };
    return r;
}

// The error texts are compared whole, so rewording a message in the registry breaks this test.
TEST(HostRegistry, RegistrationErrorsInOrder) {
    VirtualControllerHostRegistry registry;
    std::string error;
    auto noId = reg("");
    EXPECT_FALSE(registry.add(noId, &error));
    EXPECT_EQ(error, "Virtual controller host registration requires a non-empty id.");
    auto noFactory = reg("x");
    noFactory.factory = nullptr;
    EXPECT_FALSE(registry.add(noFactory, &error));
    EXPECT_EQ(error, "Virtual controller host registration requires a factory.");
    EXPECT_TRUE(registry.add(reg("idn"), &error));
    // Passing null for the error is allowed when the caller does not want the message.
    EXPECT_TRUE(registry.add(reg("orvane"), nullptr));
    // The changed display name lets the list check below show that the first "idn" entry was kept,
    // not overwritten.
    auto again = reg("idn");
    again.displayName = "Second";
    EXPECT_FALSE(registry.add(again, &error));
    EXPECT_EQ(error, "Virtual controller host \"idn\" is already registered.");
    auto list = registry.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "idn");
    EXPECT_EQ(list[0].displayName, "idn host");
    EXPECT_EQ(list[1].id, "orvane");
}

TEST(HostRegistry, EmptyDisplayNameBecomesId) {
    VirtualControllerHostRegistry registry;
    auto r = reg("plain");
    r.displayName.clear();
    ASSERT_TRUE(registry.add(r, nullptr));
    EXPECT_EQ(registry.find("plain")->displayName, "plain");
}

// With nothing marked, "a" wins as the first added. Then "c" takes over although it came third,
// and "d", also marked, does not displace it.
TEST(HostRegistry, DefaultIsFirstMarkedElseFirstRegistered) {
    VirtualControllerHostRegistry registry;
    EXPECT_FALSE(registry.defaultHost().has_value());
    registry.add(reg("a"), nullptr);
    registry.add(reg("b"), nullptr);
    EXPECT_EQ(registry.defaultHost()->id, "a");
    registry.add(reg("c", true), nullptr);
    registry.add(reg("d", true), nullptr);
    EXPECT_EQ(registry.defaultHost()->id, "c");
}

TEST(HostRegistry, LookupIsExactAndCreationReportsFailures) {
    VirtualControllerHostRegistry registry;
    std::string error;
    EXPECT_EQ(registry.create("idn", {}, error), nullptr);
    EXPECT_EQ(error, "Unknown virtual controller host \"idn\".");
    registry.add(reg("idn"), nullptr);
    EXPECT_FALSE(registry.find("IDN").has_value());
    // Clears the message left by the failed lookup, so the check after creation shows that success
    // writes no error.
    error.clear();
    EXPECT_NE(registry.create("idn", {}, error), nullptr);
    EXPECT_TRUE(error.empty());
    auto nullFactory = reg("broken");
    // A factory that returns null counts as a failed creation with its own message, distinct from
    // an unknown id.
    nullFactory.factory = [](const VirtualControllerHostConfig&) { return nullptr; };
    registry.add(nullFactory, nullptr);
    EXPECT_EQ(registry.create("broken", {}, error), nullptr);
    EXPECT_EQ(error, "Virtual controller host factory for \"broken\" returned null.");
}

TEST(HostRegistry, ThrowingFactoryReleasesMutex) {
    VirtualControllerHostRegistry registry;
    auto r = reg("thrower");
    // The return type is spelled out because a body that only throws would deduce void, which does
    // not convert to a host pointer.
    r.factory = [](const VirtualControllerHostConfig&) -> std::unique_ptr<VirtualControllerHost> {
        throw std::runtime_error("boom");
    };
    registry.add(r, nullptr);
    std::string error;
    // The factory's exception reaches the caller of create unchanged instead of being turned into
    // an error text.
    EXPECT_THROW(registry.create("thrower", {}, error), std::runtime_error);
    EXPECT_EQ(registry.list().size(), 1u);  // would deadlock if the mutex were held
}

}  // namespace

// The manager set built from a registry of fake families: driver choice,
// discovery stamping, controller requests and shutdown order.

#include "core/registry/controller_manager_set.hpp"
#include "test_support/registry/fake_family.hpp"

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

using test::CallJournal;
using test::FakeControllerInfo;
using test::fakeRegistration;
using Lines = std::vector<std::string>;

// A registry of its own, with no plugin directories and given stored choices.
struct TestRegistry {
    explicit TestRegistry(ControllerDriverChoices stored = {})
        : registry(ControllerTypeRegistry::Sources{{}, {}, [stored] { return stored; }}) {}
    ControllerTypeRegistry registry;
};

TEST(ControllerManagerSet, BuildsDiscoversHandsOutAndShutsDownAFakeFamily) {
    auto journal = std::make_shared<CallJournal>();
    TestRegistry t;
    test::FakeFamilyScript beta;
    beta.discovered = {FakeControllerInfo("Beta", "b1"), FakeControllerInfo("Beta", "b2")};
    test::FakeFamilyScript alpha;
    alpha.discovered = {FakeControllerInfo("Alpha", "a1")};
    alpha.discovered[0].typeId = "whatever.the.driver.said";
    // Registered out of name order: creation follows family names.
    t.registry.registerControllerType(fakeRegistration("test.beta", "Beta", true, journal, beta));
    t.registry.registerControllerType(fakeRegistration("test.alpha", "Alpha", true, journal, alpha));

    std::shared_ptr<LaserController> held;
    {
        ControllerManagerSet set(ControllerManagerSetConfig{}, t.registry);
        EXPECT_EQ(set.managerTypeIds(), (Lines{"test.alpha", "test.beta"}));

        auto found = set.discoverAll();
        ASSERT_EQ(found.size(), 3u);
        EXPECT_EQ(found[0]->id, "a1");
        EXPECT_EQ(found[0]->typeId, "test.alpha");
        EXPECT_EQ(found[1]->id, "b1");
        EXPECT_EQ(found[2]->id, "b2");
        EXPECT_EQ(found[2]->typeId, "test.beta");

        held = set.getController(*found[1]);
        ASSERT_TRUE(held);
        EXPECT_TRUE(held->isRunning());
        EXPECT_EQ(held->id(), "b1");
        EXPECT_EQ(held->displayName(), "Fake b1");
        // The identity is set again on every request.
        found[1]->displayName = "Renamed";
        EXPECT_EQ(set.getController(*found[1]), held);
        EXPECT_EQ(held->displayName(), "Renamed");

        // An info whose typeId has no manager, or none at all, gets nothing.
        FakeControllerInfo stray("Beta", "b1");
        EXPECT_FALSE(set.getController(stray));
        stray.typeId = "test.gamma";
        EXPECT_FALSE(set.getController(stray));

        journal->clear();
        set.shutdown();
        EXPECT_FALSE(held->isRunning());
        EXPECT_EQ(journal->lines(), (Lines{"Beta shutdown", "Beta stopDiscovery", "Beta stop b1", "Beta removed b1",
                                           "Beta clearDiscovered", "Alpha shutdown", "Alpha stopDiscovery",
                                           "Alpha clearDiscovered", "Alpha destroyed", "Beta destroyed"}));
        EXPECT_TRUE(set.managerTypeIds().empty());
        journal->clear();
        set.shutdown();
    }
    // Neither the second shutdown nor the destructor touched a manager again.
    EXPECT_TRUE(journal->lines().empty());
}

TEST(ControllerManagerSet, DestructorShutsDownInReverseOrderWhenNobodyDid) {
    auto journal = std::make_shared<CallJournal>();
    TestRegistry t;
    for (const char* family : {"Charlie", "Alpha", "Bravo"}) {
        t.registry.registerControllerType(fakeRegistration(std::string("test.") + family, family, true, journal));
    }
    { ControllerManagerSet set(ControllerManagerSetConfig{}, t.registry); }
    EXPECT_EQ(journal->linesStartingWith("Charlie shutdown").size(), 1u);
    Lines order;
    for (const auto& line : journal->lines()) {
        if (line.find(" shutdown") != std::string::npos || line.find(" destroyed") != std::string::npos) {
            order.push_back(line);
        }
    }
    EXPECT_EQ(order, (Lines{"Charlie shutdown", "Bravo shutdown", "Alpha shutdown", "Alpha destroyed",
                            "Bravo destroyed", "Charlie destroyed"}));
}

struct Candidate {
    const char* typeId;
    bool isDefault;
};

struct ChoiceCase {
    const char* name;
    std::vector<Candidate> candidates;  // all of family "Laser", in registration order
    ControllerDriverChoices stored;
    std::unordered_map<std::string, std::string> overrides;
    const char* expected;  // chosen typeId, or nullptr for no manager
};

TEST(ControllerManagerSet, ChoosesOneDriverPerFamily) {
    const ChoiceCase cases[] = {
        {"the default wins without a choice", {{"builtin", true}, {"plugin", false}}, {}, {}, "builtin"},
        {"a stored choice picks a plugin", {{"builtin", true}, {"plugin", false}}, {{"Laser", "plugin"}}, {}, "plugin"},
        {"an override beats the stored choice",
         {{"builtin", true}, {"plugin", false}},
         {{"Laser", "plugin"}},
         {{"Laser", "builtin"}},
         "builtin"},
        {"a choice naming no candidate falls back to the default",
         {{"builtin", true}, {"plugin", false}},
         {{"Laser", "missing"}},
         {},
         "builtin"},
        {"a choice for another family does not apply",
         {{"builtin", true}, {"plugin", false}},
         {{"Other", "plugin"}},
         {},
         "builtin"},
        {"the first default in registration order",
         {{"plugin", false}, {"first", true}, {"second", true}},
         {},
         {},
         "first"},
        {"a single non-default candidate is used", {{"plugin", false}}, {}, {}, "plugin"},
        {"two non-default candidates without a choice: no manager", {{"p1", false}, {"p2", false}}, {}, {}, nullptr},
        {"two non-default candidates with a choice", {{"p1", false}, {"p2", false}}, {}, {{"Laser", "p2"}}, "p2"},
        {"choice comparison is exact", {{"p1", false}, {"p2", false}}, {{"Laser", "P2"}}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto journal = std::make_shared<CallJournal>();
        TestRegistry t(c.stored);
        for (const auto& candidate : c.candidates) {
            t.registry.registerControllerType(
                fakeRegistration(candidate.typeId, "Laser", candidate.isDefault, journal));
        }
        ControllerManagerSetConfig config;
        config.driverOverrides = c.overrides;
        ControllerManagerSet set(config, t.registry);
        if (c.expected == nullptr) {
            EXPECT_TRUE(set.managerTypeIds().empty());
        } else {
            EXPECT_EQ(set.managerTypeIds(), Lines{c.expected});
            ASSERT_NE(set.managerFor(c.expected), nullptr);
            EXPECT_EQ(set.managerFor(c.expected)->typeName(), "Laser");
        }
    }
}

TEST(ControllerManagerSet, LeavesOutDisabledAndBrokenFamilies) {
    auto journal = std::make_shared<CallJournal>();
    TestRegistry t;
    t.registry.registerControllerType(fakeRegistration("test.idn", "IDN", true, journal));
    t.registry.registerControllerType(fakeRegistration("test.ok", "Working", true, journal));
    // A factory that cannot make a manager.
    auto none = fakeRegistration("test.none", "Nothing", true, journal);
    none.factory = [] { return std::unique_ptr<AbstractControllerManager>(); };
    t.registry.registerControllerType(none);
    // A factory whose manager serves another family: shut down and dropped.
    auto liar = fakeRegistration("test.liar", "Claimed", true, journal);
    liar.factory = [journal] { return std::make_unique<test::FakeFamilyManager>("Actual", journal); };
    t.registry.registerControllerType(liar);

    ControllerManagerSet byDefault(ControllerManagerSetConfig{}, t.registry);
    EXPECT_EQ(byDefault.managerTypeIds(), (Lines{"test.ok"}));
    EXPECT_EQ(journal->lines(),
              (Lines{"Actual shutdown", "Actual stopDiscovery", "Actual clearDiscovered", "Actual destroyed"}));

    ControllerManagerSetConfig everything;
    everything.disabledTypes.clear();
    ControllerManagerSet all(everything, t.registry);
    EXPECT_EQ(all.managerTypeIds(), (Lines{"test.idn", "test.ok"}));

    ControllerManagerSetConfig noWorking;
    noWorking.disabledTypes = {"Working", "IDN"};
    ControllerManagerSet none2(noWorking, t.registry);
    EXPECT_TRUE(none2.managerTypeIds().empty());
    EXPECT_TRUE(none2.discoverAll().empty());
}

TEST(ControllerManagerSet, PluginFamiliesArriveThroughTheLoaderBeforeTheSetIsBuilt) {
    auto journal = std::make_shared<CallJournal>();
    ControllerTypeRegistry* self = nullptr;
    int loads = 0;
    ControllerTypeRegistry registry(ControllerTypeRegistry::Sources{
        [] { return std::vector<std::string>{"/plugins/one"}; },
        [&](const std::string&) {
            ++loads;
            // A plugin for a new family, and one that would replace a built-in driver.
            self->registerControllerType(fakeRegistration("com.example.newlaser", "NewLaser", false, journal));
            self->registerControllerType(fakeRegistration("com.example.alpha", "Alpha", false, journal));
        },
        [] { return ControllerDriverChoices{}; },
    });
    self = &registry;
    registry.registerControllerType(fakeRegistration("orvane.builtin.alpha", "Alpha", true, journal));

    ControllerManagerSet set(ControllerManagerSetConfig{}, registry);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(set.managerTypeIds(), (Lines{"orvane.builtin.alpha", "com.example.newlaser"}));

    ControllerManagerSetConfig choosePlugin;
    choosePlugin.driverOverrides = {{"Alpha", "com.example.alpha"}};
    ControllerManagerSet withChoice(choosePlugin, registry);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(withChoice.managerTypeIds(), (Lines{"com.example.alpha", "com.example.newlaser"}));
}

}  // namespace
}  // namespace orvane::core

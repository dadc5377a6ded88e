// The manager set built from a registry of fake families: driver choice,
// discovery stamping, controller requests and shutdown order.

#include "core/registry/controller_manager_set.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/registry/fake_family.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock.hpp"

namespace orvane::core {
namespace {

using test::CallJournal;
using test::FakeControllerInfo;
using test::fakeRegistration;
using Lines = std::vector<std::string>;

// A registry of its own, with no plugin directories and given stored choices.
struct TestRegistry {
    // The first two sources are empty functions, so there is nothing to scan and nothing to load.
    // The choices are captured by value, because the registry may ask for them long after the
    // constructor's argument is gone.
    explicit TestRegistry(ControllerDriverChoices stored = {})
        : registry(ControllerTypeRegistry::Sources{{}, {}, [stored] { return stored; }}) {}
    ControllerTypeRegistry registry;
};

// Takes one set through its whole life. The journal is shared by both families, so it records the
// order of calls across managers and not just within one.
TEST(ControllerManagerSet, BuildsDiscoversHandsOutAndShutsDownAFakeFamily) {
    auto journal = std::make_shared<CallJournal>();
    TestRegistry t;
    test::FakeFamilyScript beta;
    beta.discovered = {FakeControllerInfo("Beta", "b1"), FakeControllerInfo("Beta", "b2")};
    test::FakeFamilyScript alpha;
    alpha.discovered = {FakeControllerInfo("Alpha", "a1")};
    // The set must overwrite this with the type id of the registration. Requests are routed by
    // typeId, so a driver's own value would lead to no manager.
    alpha.discovered[0].typeId = "whatever.the.driver.said";
    // Registered out of name order: creation follows family names.
    t.registry.registerControllerType(fakeRegistration("test.beta", "Beta", true, journal, beta));
    t.registry.registerControllerType(fakeRegistration("test.alpha", "Alpha", true, journal, alpha));

    // Declared outside the block, so this holder outlives the set. The stop seen at shutdown then
    // comes from the manager, not from the last reference going away.
    std::shared_ptr<LaserController> held;
    {
        ControllerManagerSet set(ControllerManagerSetConfig{}, t.registry);
        EXPECT_EQ(set.managerTypeIds(), (Lines{"test.alpha", "test.beta"}));

        // One flat list: families in creation order, and within a family the order its driver
        // reported. Here that is a1, then b1 and b2.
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
        // The live controller is reused, so the pointer stays the same and only its display name
        // follows the info.
        EXPECT_EQ(set.getController(*found[1]), held);
        EXPECT_EQ(held->displayName(), "Renamed");

        // An info whose typeId has no manager, or none at all, gets nothing.
        FakeControllerInfo stray("Beta", "b1");
        // The stray info has the id of the live controller b1, so it is the missing typeId alone
        // that keeps it from being handed out.
        EXPECT_FALSE(set.getController(stray));
        stray.typeId = "test.gamma";
        EXPECT_FALSE(set.getController(stray));

        // Drops the lines of creation and start, so that the expected journal begins with the
        // shutdown.
        journal->clear();
        set.shutdown();
        EXPECT_FALSE(held->isRunning());
        // Shutdown takes two passes: the managers are shut down in reverse order of creation, Beta
        // then Alpha, and only afterwards destroyed in order of creation. Just b1 is stopped,
        // between the end of discovery and the clearing of its results; b2 was discovered but
        // never requested, so it has no controller.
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

// The set is a block of its own with no shutdown call, so everything in the journal after
// construction comes from the destructor.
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
        // Journal lines read "<family> <operation>". The filter keeps the two operations whose
        // order across families matters and drops the discovery lines between them.
        if (line.find(" shutdown") != std::string::npos || line.find(" destroyed") != std::string::npos) {
            order.push_back(line);
        }
    }
    // Creation follows the names: Alpha, Bravo, Charlie. Shutdown runs backwards through that
    // order, and no manager is destroyed until all three are shut down.
    EXPECT_EQ(order, (Lines{"Charlie shutdown", "Bravo shutdown", "Alpha shutdown", "Alpha destroyed",
                            "Bravo destroyed", "Charlie destroyed"}));
}

// One registration of a table row. The type id is more than a label: it breaks the tie between
// candidates when there is neither a choice nor a default.
struct Candidate {
    const char* typeId;
    bool isDefault;
};

struct ChoiceCase {
    const char* name;
    std::vector<Candidate> candidates;  // all of family "Laser", in registration order
    // Reaches the set through the registry's third source. The key is the family, so an entry for
    // "Other" leaves "Laser" alone.
    ControllerDriverChoices stored;
    // Goes into the config's driverOverrides and wins over `stored` for the same family.
    std::unordered_map<std::string, std::string> overrides;
    const char* expected;  // chosen typeId
    const char* said;      // the claim line, or nullptr when nothing is said
};

// The rows fix the order of precedence: the override, the stored choice, the first default in
// registration order, then the lowest type id. A choice counts only if it names a candidate
// exactly. For example, p2 and p1 registered in that order, with "P2" stored, still give p1,
// because "P2" is no candidate and "p1" sorts before "p2". The claim line appears when several
// candidates remain and no choice settled the matter.
TEST(ControllerManagerSet, ChoosesOneDriverPerFamilyAndSaysAClaimNoChoiceSettled) {
    const char* builtinKept =
        "Controller type \"Laser\" is claimed by builtin and plugin; builtin is used, another only when it is chosen "
        "as the family's driver";
    // Claimants are named in id order, so this one text serves both registration orders of p1 and
    // p2.
    const char* firstPluginKept =
        "Controller type \"Laser\" is claimed by p1 and p2; p1 is used, another only when it is chosen as the "
        "family's driver";
    const ChoiceCase cases[] = {
        {"the default wins without a choice", {{"builtin", true}, {"plugin", false}}, {}, {}, "builtin", builtinKept},
        {"a stored choice picks a plugin",
         {{"builtin", true}, {"plugin", false}},
         {{"Laser", "plugin"}},
         {},
         "plugin",
         nullptr},
        {"an override beats the stored choice",
         {{"builtin", true}, {"plugin", false}},
         {{"Laser", "plugin"}},
         {{"Laser", "builtin"}},
         "builtin",
         nullptr},
        {"a choice naming no candidate falls back to the default",
         {{"builtin", true}, {"plugin", false}},
         {{"Laser", "missing"}},
         {},
         "builtin",
         builtinKept},
        {"a choice for another family does not apply",
         {{"builtin", true}, {"plugin", false}},
         {{"Other", "plugin"}},
         {},
         "builtin",
         builtinKept},
        {"the first default in registration order",
         {{"plugin", false}, {"first", true}, {"second", true}},
         {},
         {},
         "first",
         "Controller type \"Laser\" is claimed by first, plugin and second; first is used, another only when it is "
         "chosen as the family's driver"},
        {"a single non-default candidate is used", {{"plugin", false}}, {}, {}, "plugin", nullptr},
        {"two plugins without a choice: the first id", {{"p1", false}, {"p2", false}}, {}, {}, "p1", firstPluginKept},
        {"whatever order they registered in", {{"p2", false}, {"p1", false}}, {}, {}, "p1", firstPluginKept},
        {"two plugins with a choice", {{"p1", false}, {"p2", false}}, {}, {{"Laser", "p2"}}, "p2", nullptr},
        {"choice comparison is exact", {{"p1", false}, {"p2", false}}, {{"Laser", "P2"}}, {}, "p1", firstPluginKept},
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
        // Must exist before the set, because the driver is chosen, and the claim line logged, in
        // the set's constructor.
        test::LogCapture logs;
        ControllerManagerSet set(config, t.registry);
        // Exactly one manager for the family, however many candidates were registered.
        EXPECT_EQ(set.managerTypeIds(), Lines{c.expected});
        ASSERT_NE(set.managerFor(c.expected), nullptr);
        EXPECT_EQ(set.managerFor(c.expected)->typeName(), "Laser");
        // Compares the whole list of error lines, so an extra line fails a row just as a missing
        // one does.
        EXPECT_EQ(logs.errorLines(), c.said == nullptr ? Lines{} : Lines{c.said});
    }
}

// A family can be left out in three ways here: by the config, by a factory that returns null, and
// by a manager that names another family. In each case the remaining families must still be built.
TEST(ControllerManagerSet, LeavesOutDisabledAndBrokenFamilies) {
    auto journal = std::make_shared<CallJournal>();
    TestRegistry t;
    // "IDN" is among the disabled types of a default config: it is absent from the first set and
    // appears once that list is cleared.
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
    // Building a manager writes nothing to the journal, so these lines belong to the mismatched
    // manager alone. It gets the full shutdown before it is destroyed, although it never became
    // part of the set.
    EXPECT_EQ(journal->lines(),
              (Lines{"Actual shutdown", "Actual stopDiscovery", "Actual clearDiscovered", "Actual destroyed"}));

    ControllerManagerSetConfig everything;
    // Lifts the default exclusion of "IDN". The two broken families stay out, as no config setting
    // can make them usable.
    everything.disabledTypes.clear();
    ControllerManagerSet all(everything, t.registry);
    EXPECT_EQ(all.managerTypeIds(), (Lines{"test.idn", "test.ok"}));

    ControllerManagerSetConfig noWorking;
    // The entries are families, not type ids: "Working" and not "test.ok". The assignment replaces
    // the default list, so "IDN" has to be named again.
    noWorking.disabledTypes = {"Working", "IDN"};
    ControllerManagerSet none2(noWorking, t.registry);
    EXPECT_TRUE(none2.managerTypeIds().empty());
    // A set without managers is valid and discovers nothing.
    EXPECT_TRUE(none2.discoverAll().empty());
}

TEST(ControllerManagerSet, PluginFamiliesArriveThroughTheLoaderBeforeTheSetIsBuilt) {
    auto journal = std::make_shared<CallJournal>();
    // The loader needs the registry it is being passed to, so it goes through a pointer that is
    // set after construction. This works because the constructor runs no loader; the scan waits
    // for the first reader.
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

    // Building the set is what starts the scan here. The plugin's families are registered by the
    // time drivers are chosen, so they are already in this first set.
    ControllerManagerSet set(ControllerManagerSetConfig{}, registry);
    EXPECT_EQ(loads, 1);
    // The order follows the families, Alpha before NewLaser, although the type ids would sort the
    // other way round. The plugin for "Alpha" is not the default and nobody chose it, so the
    // built-in driver stays.
    EXPECT_EQ(set.managerTypeIds(), (Lines{"orvane.builtin.alpha", "com.example.newlaser"}));

    ControllerManagerSetConfig choosePlugin;
    choosePlugin.driverOverrides = {{"Alpha", "com.example.alpha"}};
    ControllerManagerSet withChoice(choosePlugin, registry);
    // The second set reads the same registry, whose directory is already scanned, so the loader is
    // not called again.
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(withChoice.managerTypeIds(), (Lines{"com.example.alpha", "com.example.newlaser"}));
}

// A family whose discover waits until every family of the pass is inside
// its discover (bounded), and notes the bound it was asked under.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    // Managers that have entered discover so far, guarded by the mutex. It is never reset, so one
    // Rendezvous serves one pass.
    int inside = 0;
    // Set before the pass starts and not changed afterwards.
    int expected = 0;
};

// Holds a reference to the Rendezvous, which must therefore outlive it. `met` and `seenBound` are
// written inside discover and read by the test only after discoverAll has returned.
class MeetingManager : public AbstractControllerManager {
public:
    MeetingManager(std::string family, Rendezvous& meeting) : family_(std::move(family)), meeting_(meeting) {}
    std::vector<std::unique_ptr<ControllerInfo>> discover() override {
        // The bound arrives through currentDiscoveryBound and not as an argument. It is copied
        // because the pointer is null again after the pass; a deadline of -1 records that no bound
        // was set.
        seenBound = currentDiscoveryBound() != nullptr ? *currentDiscoveryBound() : DiscoveryBound{-1, nullptr};
        std::unique_lock lock(meeting_.mutex);
        ++meeting_.inside;
        meeting_.cv.notify_all();
        // The wait releases the mutex, so the other managers can enter and count themselves; the
        // third raises `inside` to 3 and wakes the two before it. Were the families asked one
        // after another, the first would wait out the ten seconds with `inside` at 1, and `met`
        // would be false.
        met = meeting_.cv.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return meeting_.inside >= meeting_.expected; });
        std::vector<std::unique_ptr<ControllerInfo>> found;
        found.push_back(std::make_unique<test::FakeControllerInfo>(family_, family_ + "-1"));
        return found;
    }
    std::string_view typeName() const override { return family_; }
    std::shared_ptr<LaserController> getController(const ControllerInfo&) override { return {}; }
    bool releaseController(std::string_view) override { return false; }
    void shutdown() override {}

    bool met = false;
    DiscoveryBound seenBound;

private:
    std::string family_;
    Rendezvous& meeting_;
};

TEST(ControllerManagerSet, AsksEveryFamilyAtOnceUnderTheCallersBound) {
    Rendezvous meeting;
    meeting.expected = 3;
    // Plain pointers to managers that the set owns. They are valid only while the set lives and
    // has not been shut down, which holds up to the end of the test.
    std::vector<MeetingManager*> made;
    TestRegistry t;
    for (const char* family : {"Charlie", "Alpha", "Bravo"}) {
        ControllerTypeRegistration r;
        r.typeId = std::string("test.") + family;
        r.controllerType = family;
        r.isDefault = true;
        // `made` and `meeting` are declared before the registry and outlive the factory. `family`
        // is captured by value, since the factory runs in the set's constructor, after the loop
        // variable is gone.
        r.factory = [&made, &meeting, family] {
            auto manager = std::make_unique<MeetingManager>(family, meeting);
            made.push_back(manager.get());
            return manager;
        };
        t.registry.registerControllerType(r);
    }
    ControllerManagerSet set(ControllerManagerSetConfig{}, t.registry);
    ASSERT_EQ(made.size(), 3u);
    platform::Interrupt cancel;
    // MeetingManager records the deadline without acting on it, so the number only has to be
    // recognizable when it comes back.
    const DiscoveryBound bound{123'456'789, &cancel};
    const auto found = set.discoverAll(bound);
    ASSERT_EQ(found.size(), 3u);
    // The results are in family order, whichever manager finished first.
    EXPECT_EQ(found[0]->id, "Alpha-1");
    EXPECT_EQ(found[0]->typeId, "test.Alpha");
    EXPECT_EQ(found[2]->id, "Charlie-1");
    for (const auto* manager : made) {
        EXPECT_TRUE(manager->met) << manager->typeName() << " was asked alone";
        EXPECT_EQ(manager->seenBound.deadlineNs, bound.deadlineNs);
        EXPECT_EQ(manager->seenBound.cancel, &cancel);
    }
    // The bound must not stay behind on the calling thread, where a later discovery would pick it
    // up.
    EXPECT_EQ(currentDiscoveryBound(), nullptr);
}

}  // namespace
}  // namespace orvane::core

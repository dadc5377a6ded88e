// Get-or-create, release and shutdown of the manager template, through a
// scripted family that journals every family operation.

#include "core/registry/controller_manager.hpp"
#include "test_support/registry/fake_family.hpp"
#include "test_support/wait.hpp"

#include <gtest/gtest.h>

#include <future>

namespace orvane::core {
namespace {

using test::CallJournal;
using test::FakeControllerInfo;
using test::FakeFamilyController;
using test::FakeFamilyManager;
using Lines = std::vector<std::string>;

// Drives a scripted family through the manager template and checks which controller each request
// hands out and, by way of a journal, which family operations ran and in what order. The table
// test gives each scenario a new manager and compares the complete journal; the tests after it
// look at the entries and at two races. An entry does not keep its controller alive, so whether a
// scenario holds or drops the returned pointer decides what the next call finds. In the races,
// promises stop a start half-way, which fixes the interleaving without sleeps.
struct ManagerCase {
    const char* name;
    FakeFamilyManager::Script script;
    // Runs the scenario; checks of its own go inside.
    std::function<void(FakeFamilyManager&, CallJournal&)> act;
    Lines expectedJournal;
};

// Gives the scenarios access to the fake's `serial` and `info`. A null pointer stays null, so
// callers assert on the result before they use it.
std::shared_ptr<FakeFamilyController> asFake(const std::shared_ptr<LaserController>& c) {
    return std::dynamic_pointer_cast<FakeFamilyController>(c);
}

// An ASSERT that fails inside `act` leaves only that lambda. The journal is still compared, and
// the remaining cases still run.
TEST(ControllerManager, ReusesCreatesReplacesReleasesAndShutsDownControllersByKey) {
    const FakeControllerInfo a1("Alpha", "a1");
    const ManagerCase cases[] = {
        {"asking twice while held returns the same controller; the second call updates it",
         {},
         [&](FakeFamilyManager& m, CallJournal&) {
             auto first = m.getController(a1);
             auto second = m.getController(a1);
             ASSERT_TRUE(first);
             EXPECT_EQ(first, second);
             EXPECT_TRUE(first->isRunning());
         },
         {"Alpha create a1", "Alpha start a1", "Alpha update a1"}},

        {"once every holder dropped it, a new controller is created and started",
         {},
         [&](FakeFamilyManager& m, CallJournal&) {
             auto first = asFake(m.getController(a1));
             ASSERT_TRUE(first);
             EXPECT_EQ(first->serial, 1);
             // Drops the last reference, so the entry under "a1" expires. The serial is what
             // proves a new controller, as a new object may be given the old one's address.
             first.reset();
             auto second = asFake(m.getController(a1));
             ASSERT_TRUE(second);
             EXPECT_EQ(second->serial, 2);
         },
         {"Alpha create a1", "Alpha start a1", "Alpha create a1", "Alpha start a1"}},

        {"a live controller that no longer matches is replaced, not stopped",
         {.matches = [](const FakeFamilyController& c,
                        const FakeControllerInfo& i) { return c.info.revision == i.revision; }},
         [&](FakeFamilyManager& m, CallJournal&) {
             auto old = asFake(m.getController(a1));
             // Revision 2 does not match the live controller's revision 1, so the entry passes to
             // a new controller. The expected journal has no stop line: the old one is merely no
             // longer reachable through the manager.
             auto fresh = asFake(m.getController(FakeControllerInfo("Alpha", "a1", 2)));
             ASSERT_TRUE(old && fresh);
             EXPECT_NE(old, fresh);
             EXPECT_TRUE(old->isRunning());  // lives on with its holder
             EXPECT_EQ(m.find("a1"), fresh);
         },
         {"Alpha create a1", "Alpha start a1", "Alpha create a1", "Alpha start a1"}},

        {"an info of another family gets nothing and changes nothing",
         {},
         [&](FakeFamilyManager& m, CallJournal&) {
             auto held = m.getController(a1);
             // Built with the same "Alpha" and "a1" as the held controller, so a lookup by key
             // alone would wrongly hand that one out.
             test::ForeignControllerInfo foreign("Alpha", "a1", "Foreign", 1000);
             EXPECT_FALSE(m.getController(foreign));
             EXPECT_EQ(m.find("a1"), held);
         },
         {"Alpha create a1", "Alpha start a1"}},

        {"release is true only for a live controller, and forgets the key",
         {},
         [&](FakeFamilyManager& m, CallJournal&) {
             auto held = m.getController(a1);
             EXPECT_TRUE(m.releaseController("a1"));
             // Release stops the controller even though it is still held; the holder keeps a valid
             // pointer to a stopped controller.
             EXPECT_FALSE(held->isRunning());
             EXPECT_FALSE(m.find("a1"));
             EXPECT_FALSE(m.releaseController("a1"));
             EXPECT_FALSE(m.releaseController("unknown"));
             // An entry whose controller is gone also releases as false.
             m.getController(FakeControllerInfo("Alpha", "gone"));
             EXPECT_FALSE(m.releaseController("gone"));
         },
         {"Alpha create a1", "Alpha start a1", "Alpha stop a1", "Alpha removed a1", "Alpha create gone",
          "Alpha start gone"}},

        {"shutdown stops only live controllers; a second shutdown touches none",
         {},
         [&](FakeFamilyManager& m, CallJournal& journal) {
             auto held = m.getController(a1);
             // The result is discarded, so this controller is gone before the shutdown and its key
             // must not show up among the stop lines.
             m.getController(FakeControllerInfo("Alpha", "dropped"));
             journal.clear();
             m.shutdown();
             EXPECT_FALSE(held->isRunning());
             EXPECT_TRUE(m.live(false).empty());
             // The second shutdown repeats the discovery steps, but no entries are left, so
             // nothing is stopped or removed again.
             m.shutdown();
         },
         {"Alpha shutdown", "Alpha stopDiscovery", "Alpha stop a1", "Alpha removed a1", "Alpha clearDiscovered",
          "Alpha shutdown", "Alpha stopDiscovery", "Alpha clearDiscovered"}},

        {"a failed start erases the entry and hands out nothing",
         {.startResult = kStartFailed},
         [&](FakeFamilyManager& m, CallJournal&) {
             EXPECT_FALSE(m.getController(a1));
             EXPECT_FALSE(m.find("a1"));
             EXPECT_TRUE(m.live(false).empty());
         },
         {"Alpha create a1", "Alpha start a1"}},

        {"start results other than 1 count as started",
         {.startResult = 7},
         [&](FakeFamilyManager& m, CallJournal&) { EXPECT_TRUE(m.getController(a1)); },
         {"Alpha create a1", "Alpha start a1"}},

        {"a creation that fails leaves no entry, even where an old one was",
         {},
         [&](FakeFamilyManager& m, CallJournal&) {
             m.getController(a1);  // dropped at once: the entry lingers
             // Changes the script between two requests. The journal ends with a create that has no
             // start after it, and the expired entry of the first request must be gone as well.
             m.script.createFails = true;
             EXPECT_FALSE(m.getController(a1));
             EXPECT_TRUE(m.live(false).empty());
         },
         {"Alpha create a1", "Alpha start a1", "Alpha create a1"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto journal = std::make_shared<CallJournal>();
        {
            FakeFamilyManager manager("Alpha", journal, c.script);
            c.act(manager, *journal);
            // Checked while the manager still exists, so that lines written by its destructor are
            // not part of the expectation.
            EXPECT_EQ(journal->lines(), c.expectedJournal);
        }
    }
}

TEST(ControllerManager, LiveControllersDropsExpiredEntriesAndClearsOnRequest) {
    auto journal = std::make_shared<CallJournal>();
    FakeFamilyManager manager("Alpha", journal);
    auto kept = manager.getController(FakeControllerInfo("Alpha", "kept"));
    manager.getController(FakeControllerInfo("Alpha", "gone"));

    auto live = manager.live(false);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live.at("kept"), kept);
    EXPECT_EQ(manager.find("kept"), kept);

    // Clearing returns what was live beforehand, so "kept" is in the result for the last time and
    // can no longer be found afterwards.
    live = manager.live(true);
    EXPECT_EQ(live.size(), 1u);
    EXPECT_FALSE(manager.find("kept"));
    // Cleared from the registry, the controller still lives with its holder.
    EXPECT_TRUE(kept->isRunning());
}

TEST(ControllerManager, TwoConcurrentRequestsForOneKeyShareOneController) {
    auto journal = std::make_shared<CallJournal>();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    FakeFamilyManager::Script script;
    script.onStart = [&](const FakeControllerInfo&) {
        // A promise can be set only once, so a second start in this test would throw
        // std::future_error here instead of passing unnoticed.
        entered.set_value();
        released.wait();  // a slow connect
    };
    FakeFamilyManager manager("Alpha", journal, script);
    const FakeControllerInfo info("Alpha", "a1");

    auto first = std::async(std::launch::async, [&] { return manager.getController(info); });
    // From here on the first call is inside its start: the entry exists, but its controller is not
    // started yet.
    entered.get_future().wait();
    // The second caller finds the live entry and does not wait for the start.
    auto second = manager.getController(info);
    // Comes after the second request has returned, which shows that it did not wait for the start,
    // and before first.get(), which would otherwise block forever.
    release.set_value();
    auto firstResult = first.get();
    ASSERT_TRUE(second);
    EXPECT_EQ(firstResult, second);
    EXPECT_EQ(manager.createdCount(), 1);
    // One create and one start for two callers; the second caller's request shows up as an update.
    EXPECT_EQ(journal->lines(), (Lines{"Alpha create a1", "Alpha start a1", "Alpha update a1"}));
}

TEST(ControllerManager, AFailedStartDoesNotEraseAReplacementMadeMeanwhile) {
    // One caller's start is slow and will fail; meanwhile another caller, for
    // whom that controller no longer matches, installs and starts a new one
    // under the same key. The failing start must forget only its own entry.
    auto journal = std::make_shared<CallJournal>();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    FakeFamilyManager::Script script;
    script.matches = [](const FakeFamilyController& c, const FakeControllerInfo& i) {
        return c.info.revision == i.revision;
    };
    script.onStart = [&](const FakeControllerInfo& info) {
        // Only revision 1 may block. If the replacement's start also went on from here, it would
        // set the promise a second time.
        if (info.revision != 1) return;
        entered.set_value();
        released.wait();
    };
    script.startResultFor = [](const FakeControllerInfo& info) { return info.revision == 1 ? kStartFailed : kStartOk; };
    FakeFamilyManager manager("Alpha", journal, script);

    auto failing = std::async(std::launch::async,
                              [&] { return manager.getController(FakeControllerInfo("Alpha", "a1", 1)); });
    entered.get_future().wait();
    // Takes over the key "a1" and completes its own start while the start of revision 1 is still
    // held.
    auto replacement = manager.getController(FakeControllerInfo("Alpha", "a1", 2));
    release.set_value();
    EXPECT_FALSE(failing.get());
    ASSERT_TRUE(replacement);
    // The failed call must compare the entry with its own controller before erasing. Erasing by
    // key alone would remove revision 2 here, and the next request would create a third
    // controller.
    EXPECT_EQ(manager.find("a1"), replacement);
    // The next request for that revision gets the same controller back.
    EXPECT_EQ(manager.getController(FakeControllerInfo("Alpha", "a1", 2)), replacement);
    EXPECT_EQ(manager.createdCount(), 2);
}

}  // namespace
}  // namespace orvane::core

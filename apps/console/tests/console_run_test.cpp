#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apps/console/console_run.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "link/link_runtime.hpp"
#include "platform/clock.hpp"
#include "test_support/registry/fake_family.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/vc/fake_host.hpp"
#include "test_support/wait.hpp"

using namespace orvane_link;
using namespace orvane_link::console;
using orvane::platform::ManualClock;
using orvane::platform::ScopedClockOverride;
using orvane::test::CallJournal;
using orvane::test::FakeControllerInfo;
using orvane::test::FakeFamilyManager;
using orvane::test::FakeHostJournal;

namespace {

std::shared_ptr<FakeHostJournal> consoleHost() {
    static const auto journal = [] {
        auto j = std::make_shared<FakeHostJournal>();
        orvane::test::registerFakeHost("console-fake", "Console Fake Host", j);
        return j;
    }();
    return journal;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Runs runUntilStopped on a thread of its own, so a test can raise the stop
// flag and never hangs on a run that does not end: after the deadline the
// runtime is cancelled directly and the test fails.
class ConsoleRun : public ::testing::Test {
protected:
    ConsoleRun()
        : registry_({[] { return std::vector<std::string>{}; }, [](const std::string&) {},
                     [] { return orvane::core::ControllerDriverChoices{}; }}) {
        orvane::test::processUserFolders();
        consoleHost()->clear();
    }

    void family(std::vector<FakeControllerInfo> discovered) {
        FakeFamilyManager::Script script;
        script.discovered = std::move(discovered);
        registry_.registerControllerType(
            orvane::test::fakeRegistration("test.console", "Console", true, journal_, std::move(script)));
    }

    LinkOptions options(std::uint32_t discoveryTimeoutMs) const {
        LinkOptions o;
        o.virtualControllerId = "console-fake";
        o.disabledControllerTypes.clear();
        o.discoveryTimeoutMs = discoveryTimeoutMs;
        return o;
    }

    void launch(const LinkOptions& o) {
        runner_ = std::thread([this, o] {
            outcome_ = runUntilStopped(*runtime_, o, stop_);
            finished_.store(true);
        });
    }

    // The outcome, or none when the run did not end in time.
    std::optional<RunOutcome> finish(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        const bool ended = orvane::test::waitUntil([&] { return finished_.load(); }, timeout);
        if (!ended) {
            stop_.store(true);
            while (!finished_.load()) {
                runtime_->requestStop();
                std::this_thread::yield();
            }
        }
        runner_.join();
        if (!ended) return std::nullopt;
        return outcome_;
    }

    bool waitForStatus(const std::string& status) {
        return orvane::test::waitUntil([&] { return runtime_->snapshot().statusText == status; });
    }

    // Simulated time: every 200 ms wait of discovery, monitor and the run
    // loop passes at once.
    ManualClock clock_{1'000'000'000'000LL, true};
    ScopedClockOverride useClock_{clock_};
    std::shared_ptr<CallJournal> journal_ = std::make_shared<CallJournal>();
    orvane::core::ControllerTypeRegistry registry_;
    std::unique_ptr<LinkRuntime> runtime_ = std::make_unique<LinkRuntime>(registry_);
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    RunOutcome outcome_ = RunOutcome::StartFailed;
    std::thread runner_;
};

TEST_F(ConsoleRun, RunsUntilTheStopFlagThenStopsTheLink) {
    family({FakeControllerInfo("Console", "c1")});
    launch(options(5000));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return runtime_->snapshot().state == LinkState::Running; }));
    EXPECT_FALSE(finished_.load());
    EXPECT_EQ(consoleHost()->running(), 1);

    stop_.store(true);
    const auto outcome = finish();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, RunOutcome::Stopped);
    EXPECT_EQ(exitCodeFor(*outcome), 0);
    EXPECT_EQ(runtime_->snapshot().state, LinkState::Stopped);
    EXPECT_EQ(consoleHost()->running(), 0);
    const auto lines = runtime_->snapshot().logLines;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(hasLine(lines, "Link running."));
    EXPECT_EQ(lines.back(), "Link stopped.");
}

// Without a discovery limit and without a controller the start would never
// end: the stop flag has to reach the runtime as a cancel request.
TEST_F(ConsoleRun, StopDuringAnUnlimitedDiscoveryCancelsTheStart) {
    family({});
    const int hostsBefore = consoleHost()->created();
    launch(options(0));
    ASSERT_TRUE(waitForStatus("Discovering controllers..."));
    stop_.store(true);
    const auto outcome = finish();
    ASSERT_TRUE(outcome) << "the start was never cancelled";
    EXPECT_EQ(*outcome, RunOutcome::StartCancelled);
    EXPECT_EQ(exitCodeFor(*outcome), 0);
    EXPECT_EQ(runtime_->snapshot().state, LinkState::Stopped);
    EXPECT_EQ(consoleHost()->created(), hostsBefore);
}

// A signal before the start has even begun: the start clears the cancel flag
// when it begins, so one request alone could be lost.
TEST_F(ConsoleRun, StopRequestedBeforeTheStartStillCancelsIt) {
    family({});
    stop_.store(true);
    launch(options(0));
    const auto outcome = finish();
    ASSERT_TRUE(outcome) << "the start was never cancelled";
    EXPECT_EQ(*outcome, RunOutcome::StartCancelled);
}

TEST_F(ConsoleRun, NothingDiscoveredIsAFailedStart) {
    family({});
    launch(options(1000));
    const auto outcome = finish();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, RunOutcome::StartFailed);
    EXPECT_EQ(exitCodeFor(*outcome), 1);
    const auto snap = runtime_->snapshot();
    EXPECT_EQ(snap.state, LinkState::Failed);
    EXPECT_EQ(snap.lastError, "No controllers discovered via Orvane.");
}

}  // namespace

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "drivers/etherdream/etherdream_controller_info.hpp"
#include "drivers/helios_common/helios_points.hpp"
#include "link/data_folder_claim.hpp"
#include "link/host_group_plan.hpp"
#include "link/link_runtime.hpp"
#include "link/runtime_logger.hpp"
#include "link/state_file_saves.hpp"
#include "platform/clock.hpp"
#include "platform/forked_child.hpp"
#include "test_support/registry/fake_family.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/vc/fake_host.hpp"
#include "test_support/wait.hpp"

using namespace orvane_link;
using orvane::platform::ManualClock;
using orvane::platform::ScopedClockOverride;
using orvane::test::CallJournal;
using orvane::test::FakeControllerInfo;
using orvane::test::FakeFamilyManager;
using orvane::test::FakeHostJournal;

namespace {

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Host types registered once per process, each with its own journal.
struct Hosts {
    std::shared_ptr<FakeHostJournal> live = std::make_shared<FakeHostJournal>();
    std::shared_ptr<FakeHostJournal> restart = std::make_shared<FakeHostJournal>();
    std::shared_ptr<FakeHostJournal> good = std::make_shared<FakeHostJournal>();
    std::shared_ptr<FakeHostJournal> bad = std::make_shared<FakeHostJournal>();
    std::shared_ptr<FakeHostJournal> port = std::make_shared<FakeHostJournal>();
    std::shared_ptr<FakeHostJournal> small = std::make_shared<FakeHostJournal>();
    Hosts() {
        live->behaviour.liveChanges = true;
        small->behaviour.maxTargets = 4;
        orvane::test::registerFakeHost("rt-small", "Small Host", small);
        bad->behaviour.failStart = true;
        port->behaviour.exclusive = true;
        orvane::test::registerFakeHost("rt-port", "Port Host", port);
        orvane::test::registerFakeHost("rt-live", "Live Host", live);
        orvane::test::registerFakeHost("rt-restart", "Restart Host", restart);
        orvane::test::registerFakeHost("rt-good", "Good Host", good);
        orvane::test::registerFakeHost("rt-bad", "Bad Host", bad);
    }
    void clear() {
        for (auto* j : {live.get(), restart.get(), good.get(), bad.get(), port.get(), small.get()}) j->clear();
    }
};

Hosts& hosts() {
    static Hosts h;
    return h;
}

class LinkRuntimeTest : public ::testing::Test {
protected:
    LinkRuntimeTest()
        : registry_({[] { return std::vector<std::string>{}; }, [](const std::string&) {},
                     [] { return orvane::core::ControllerDriverChoices{}; }}) {}

    void SetUp() override {
        orvane::test::processUserFolders();
        hosts().clear();
        // Sanitizer runtimes start a helper thread with the first thread.
        std::thread([] {}).join();
        baselineThreads_ = threadCount();
    }

    void addFamily(FakeFamilyManager::Script script, const std::string& typeId = "test.alpha",
                   const std::string& family = "Alpha") {
        registry_.registerControllerType(
            orvane::test::fakeRegistration(typeId, family, true, journal_, std::move(script)));
    }

    static FakeFamilyManager::Script threeControllers() {
        FakeFamilyManager::Script script;
        script.discovered = {FakeControllerInfo("Alpha", "a1"), FakeControllerInfo("Alpha", "a2"),
                             FakeControllerInfo("Alpha", "a3")};
        return script;
    }

    LinkOptions options(const std::string& host) const {
        LinkOptions o;
        o.virtualControllerId = host;
        o.disabledControllerTypes.clear();
        o.discoveryTimeoutMs = 5000;
        return o;
    }

    // Scans in simulated time, then freezes the clock for the link's threads.
    bool scan(LinkRuntime& runtime, const LinkOptions& o) {
        clock_.setAutoAdvance(true);
        const bool found = runtime.scan(o);
        clock_.setAutoAdvance(false);
        return found;
    }

    bool threadsBackToBaseline() {
        return orvane::test::waitUntil([&] { return threadCount() <= baselineThreads_; });
    }

    ManualClock clock_{1'000'000'000'000LL, false};
    ScopedClockOverride useClock_{clock_};
    std::shared_ptr<CallJournal> journal_ = std::make_shared<CallJournal>();
    orvane::core::ControllerTypeRegistry registry_;
    int baselineThreads_ = 0;
};

TEST_F(LinkRuntimeTest, ScanSettlesThenStartLinksEveryControllerToTheHost) {
    addFamily(threeControllers());
    {
        LinkRuntime runtime(registry_);
        const auto before = clock_.nowNs();
        ASSERT_TRUE(scan(runtime, options("rt-live")));
        const auto elapsed = clock_.nowNs() - before;
        EXPECT_GE(elapsed, 1'500'000'000LL);
        EXPECT_LT(elapsed, 2'000'000'000LL);  // settled on stability, not on the 5 s timeout

        auto snap = runtime.snapshot();
        EXPECT_EQ(snap.state, LinkState::Stopped);
        EXPECT_EQ(snap.statusText, "Scan complete");
        EXPECT_EQ(snap.discoveredCount, 3u);
        ASSERT_EQ(snap.controllers.size(), 3u);
        EXPECT_EQ(snap.controllers[0].typeId, "test.alpha");
        EXPECT_TRUE(hasLine(snap.logLines, "Discovered 3 controller(s) via Orvane."));

        ASSERT_TRUE(runtime.start(options("rt-live"), {}));
        snap = runtime.snapshot();
        EXPECT_EQ(snap.state, LinkState::Running);
        EXPECT_EQ(snap.statusText, "Running");
        EXPECT_EQ(snap.hostId, "rt-live");
        EXPECT_EQ(snap.hostName, "Live Host");
        ASSERT_EQ(snap.links.size(), 3u);
        for (const auto& link : snap.links) {
            EXPECT_EQ(link.hostId, "rt-live");
            EXPECT_EQ(link.endpointName, "FAKE " + link.name);
            EXPECT_EQ(link.port, 7255);
        }
        EXPECT_TRUE(hasLine(snap.logLines, "Using 3 controller(s) from the latest scan."));
        EXPECT_TRUE(hasLine(snap.logLines, "Linked Fake a1 [Alpha:a1] via Live Host -> FAKE Fake a1"));
        EXPECT_TRUE(hasLine(snap.logLines, "Link running."));
        EXPECT_EQ(hosts().live->running(), 1);

        runtime.stop();
        snap = runtime.snapshot();
        EXPECT_EQ(snap.state, LinkState::Stopped);
        EXPECT_TRUE(snap.links.empty());
        EXPECT_TRUE(hasLine(snap.logLines, "Link stopped."));
        EXPECT_EQ(hosts().live->running(), 0);
        // A start after a stop links from the same scan results.
        ASSERT_TRUE(runtime.start(options("rt-live"), {"a2"}));
        EXPECT_EQ(runtime.snapshot().links.size(), 1u);
    }
    EXPECT_TRUE(threadsBackToBaseline());
}

// The hosts write the data folder (the IDN service ids) by the one rule of
// every file the program keeps there: also where its lock cannot be taken,
// and never once it was let go of for a successor. A save that fails is said
// and tried again.
TEST_F(LinkRuntimeTest, HostsWriteTheDataFolderByTheRuleOfEveryFileKeptThere) {
    namespace fs = std::filesystem;
    const fs::path folder = dataDirectory();
    const fs::path away = folder.string() + ".away";
    // The lock cannot be taken: the folder was away when it was claimed.
    releaseDataFolder();
    fs::rename(folder, away);
    const DataFolderUse use = claimDataFolder();
    fs::rename(away, folder);
    ASSERT_EQ(use, DataFolderUse::Unknown);

    addFamily(threeControllers());
    LinkRuntime runtime(registry_);
    ASSERT_TRUE(scan(runtime, options("rt-good")));
    ASSERT_TRUE(runtime.start(options("rt-good"), {}));
    const auto config = hosts().good->lastConfig();
    EXPECT_EQ(config.stateFolder, dataDirectory());
    ASSERT_TRUE(config.mayWriteStateFolder && config.saveStateFile);
    EXPECT_TRUE(config.mayWriteStateFolder());

    const fs::path file = folder / "idn-service-ids.txt";
    fs::create_directory(file);
    EXPECT_FALSE(config.saveStateFile(file.string(), "1\t1\ta1\n"));
    const auto unsaved = unsavedStateFileNotices();
    ASSERT_EQ(unsaved.size(), 1u);
    EXPECT_EQ(unsaved[0].text.rfind("idn-service-ids.txt could not be saved (cannot replace ", 0), 0u)
        << unsaved[0].text;
    EXPECT_TRUE(
        unsaved[0].text.ends_with("): it is tried again about once a second; if no try succeeds, the lasers' "
                                  "service ids hold until the program ends, and no longer."))
        << unsaved[0].text;
    fs::remove(file);
    auto now = std::chrono::steady_clock::now();
    ASSERT_TRUE(orvane::test::waitUntil([&] {
        retryUnsavedStateFiles(now += std::chrono::seconds(1));
        return unsavedStateFileNotices().empty();
    }));
    EXPECT_EQ(readFile(file.string()), "1\t1\ta1\n");
    const auto saved = savedStateFileNotices();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].text,
              "idn-service-ids.txt has now been saved: the lasers keep their service ids for the next start.");

    // Let go of for a successor: nothing more is written.
    releaseDataFolder();
    EXPECT_FALSE(config.mayWriteStateFolder());
    EXPECT_FALSE(config.saveStateFile(file.string(), "2\t1\ta2\n"));
    EXPECT_EQ(readFile(file.string()), "1\t1\ta1\n");
    EXPECT_NE(claimDataFolder(), DataFolderUse::Shared);
    runtime.stop();
    fs::remove(file);
}

// A plugin's setup lost the program descriptors it cannot link without while
// the link ran: the next update says so as a fresh start does, and stops the
// link, never "Link selection updated.". In a process of its own: the loss is
// the process's for good.
TEST_F(LinkRuntimeTest, AnUpdateAfterLostDescriptorsSaysTheLostLineAsAStartDoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            addFamily(threeControllers());
            LinkRuntime runtime(registry_);
            auto o = options("rt-live");
            if (!scan(runtime, o) || !runtime.start(o, {"a1"})) std::exit(2);
            const std::string lost = "Plugin com.example.closer: its code closed descriptors of the program's";
            orvane::platform::reportProgramDescriptorsLost(lost);
            const bool updated = runtime.start(o, {"a1", "a2"});
            const auto snap = runtime.snapshot();
            const bool said = !updated && snap.state == LinkState::Failed && snap.lastError == lost &&
                              hasLine(snap.logLines, lost) && !hasLine(snap.logLines, "Link selection updated.") &&
                              snap.activeLinkCount == 0;
            runtime.stop();
            std::exit(said ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LinkRuntimeTest, UpdateChangesTargetsInPlaceAndRestartsOnRuntimeOptions) {
    addFamily(threeControllers());
    LinkRuntime runtime(registry_);
    auto o = options("rt-live");
    ASSERT_TRUE(scan(runtime, o));
    ASSERT_TRUE(runtime.start(o, {"a1", "a2", "a3"}));
    const int instances = hosts().live->created();

    // Deselecting one removes it from the live host; its device worker ends.
    ASSERT_TRUE(runtime.start(o, {"a1", "a2"}));
    auto snap = runtime.snapshot();
    EXPECT_EQ(snap.state, LinkState::Running);
    EXPECT_EQ(snap.activeLinkCount, 2u);
    EXPECT_TRUE(hasLine(snap.logLines, "Link selection updated."));
    EXPECT_TRUE(hasLine(hosts().live->lines(), "rt-live remove a3"));
    EXPECT_EQ(hosts().live->created(), instances);
    // The runtime's own state, not the process's thread count (other threads
    // start and end at any time): a3's target is gone.
    std::vector<std::string> linked;
    for (const auto& link : snap.links) linked.push_back(link.id);
    EXPECT_EQ(linked, (std::vector<std::string>{"a1", "a2"}));

    // Adding it back is a live add on the same instance.
    ASSERT_TRUE(runtime.start(o, {"a1", "a2", "a3"}));
    EXPECT_TRUE(hasLine(hosts().live->lines(), "rt-live add a3"));
    EXPECT_EQ(hosts().live->created(), instances);

    // Same selection and options: nothing restarts.
    hosts().live->clear();
    ASSERT_TRUE(runtime.start(o, {"a1", "a2", "a3"}));
    EXPECT_TRUE(hosts().live->lines().empty());

    // A queue capacity change restarts the whole link.
    o.maxQueuePoints = 123456;
    ASSERT_TRUE(runtime.start(o, {"a1", "a2", "a3"}));
    snap = runtime.snapshot();
    // The fresh start clears the recent lines; the persistent log keeps them.
    const auto log = readFile(runtime.logger()->persistentLogPath());
    const auto restartAt = log.rfind("Restarting link because controller runtime options changed.\r\n");
    ASSERT_NE(restartAt, std::string::npos);
    EXPECT_NE(log.find("Link stopped.\r\n", restartAt), std::string::npos);
    EXPECT_NE(log.find("Link running.\r\n", restartAt), std::string::npos);
    EXPECT_EQ(snap.state, LinkState::Running);
    EXPECT_EQ(hosts().live->created(), instances + 1);

    // An empty selection stops it.
    ASSERT_TRUE(runtime.start(o, {}));
    EXPECT_EQ(runtime.snapshot().state, LinkState::Stopped);
    EXPECT_EQ(hosts().live->running(), 0);
}

TEST_F(LinkRuntimeTest, HostWithoutLiveChangesRestartsWithNewTargets) {
    addFamily(threeControllers());
    LinkRuntime runtime(registry_);
    auto o = options("rt-restart");
    ASSERT_TRUE(scan(runtime, o));
    ASSERT_TRUE(runtime.start(o, {"a1", "a2"}));
    ASSERT_TRUE(runtime.start(o, {"a1", "a2", "a3"}));
    const auto lines = hosts().restart->lines();
    EXPECT_TRUE(hasLine(lines, "rt-restart start a1 a2"));
    EXPECT_TRUE(hasLine(lines, "rt-restart stop"));
    EXPECT_TRUE(hasLine(lines, "rt-restart start a1 a2 a3"));
    EXPECT_EQ(hosts().restart->running(), 1);

    // Moving a3 to another host by a binding splits the link.
    o.hostBindings.push_back(HostBinding{"a3", "rt-live", "", {}});
    ASSERT_TRUE(runtime.start(o, {"a1", "a2", "a3"}));
    auto snap = runtime.snapshot();
    EXPECT_EQ(snap.hostId, "mixed");
    EXPECT_EQ(snap.hostName, "Multiple virtual controllers");
    EXPECT_EQ(hosts().restart->running(), 1);
    EXPECT_EQ(hosts().live->running(), 1);
}

// Each link row says whether its unit is reachable and taking points, read
// from the unit's controller at the moment of the snapshot.
TEST_F(LinkRuntimeTest, SnapshotSaysWhetherTheUnitIsConnectedAndTakingPoints) {
    addFamily(threeControllers());
    LinkRuntime runtime(registry_);
    auto o = options("rt-good");
    ASSERT_TRUE(scan(runtime, o));
    ASSERT_TRUE(runtime.start(o, {"a1"}));
    const auto started = hosts().good->lastStarted();
    ASSERT_EQ(started.size(), 1u);
    const auto target = std::dynamic_pointer_cast<OrvaneTarget>(started[0].lock());
    ASSERT_TRUE(target);
    auto& controller = *target->controller();
    const auto unit = [&] {
        const auto snap = runtime.snapshot();
        EXPECT_EQ(snap.links.size(), 1u);
        return snap.links.empty() ? std::pair{false, false}
                                  : std::pair{snap.links[0].unitConnected, snap.links[0].unitReceiving};
    };
    const auto takePoints = [&](std::uint64_t points = 10) {
        orvane::core::PointFillRequest request;
        request.needMin = request.needMax = points;
        ASSERT_TRUE(controller.requestPoints(request));
    };
    struct Step {
        const char* label;
        std::function<void()> act;
        bool connected, receiving;
    };
    const Step steps[] = {
        {"never connected, no points", [] {}, false, false},
        {"connected", [&] { controller.setConnected(true); }, true, false},
        {"points go out", [&] { takePoints(); }, true, true},
        {"a second later still", [&] { clock_.advanceMs(1000); }, true, true},
        {"no points for longer", [&] { clock_.advanceMs(1); }, true, false},
        {"points again", [&] { takePoints(); }, true, true},
        {"connection lost", [&] { controller.reportError("network.connection_lost"); }, false, true},
        {"back", [&] { controller.setConnected(true); }, true, true},
        // A frame device asks once per frame: a long frame is play, not silence.
        {"a frame of 1.5 s goes out", [&] { takePoints(45000); }, true, true},
        {"1.2 s into it", [&] { clock_.advanceMs(1200); }, true, true},
        {"a second past its end", [&] { clock_.advanceMs(1300); }, true, true},
        {"longer past it", [&] { clock_.advanceMs(1); }, true, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.act();
        EXPECT_EQ(unit(), std::pair(step.connected, step.receiving));
    }
    runtime.stop();
}

// A family with more units than the host serves loses its own extra ones,
// never a unit of a family after it; the rest link and one line names them.
TEST_F(LinkRuntimeTest, UnitsPastTheHostsLimitAreLeftOutFromTheLargestFamily) {
    FakeFamilyManager::Script many;
    for (int k = 1; k <= 6; ++k) many.discovered.emplace_back("Alpha", "a" + std::to_string(k));
    addFamily(many);
    FakeFamilyManager::Script one;
    one.discovered = {FakeControllerInfo("Beta", "b1")};
    addFamily(one, "test.beta", "Beta");
    {
        LinkRuntime runtime(registry_);
        const auto o = options("rt-small");
        ASSERT_TRUE(scan(runtime, o));
        ASSERT_EQ(runtime.snapshot().controllers.size(), 7u);
        ASSERT_EQ(runtime.snapshot().controllers.back().id, "b1");  // found after every Alpha unit
        ASSERT_TRUE(runtime.startAll(o));
        auto snap = runtime.snapshot();
        EXPECT_EQ(snap.state, LinkState::Running);
        EXPECT_EQ(hosts().small->lines(), std::vector<std::string>{"rt-small start a1 a2 a3 b1"});
        std::vector<std::string> linked;
        for (const auto& link : snap.links) linked.push_back(link.id);
        EXPECT_EQ(linked, (std::vector<std::string>{"a1", "a2", "a3", "b1"}));
        const std::string line = "Small Host serves at most 4 controllers: 3 left out (Alpha 3): a4, a5, a6";
        EXPECT_EQ(std::count(snap.logLines.begin(), snap.logLines.end(), line), 1);
        EXPECT_EQ(snap.lastError, line);
        // Asking for the same again changes nothing: no restart of the host.
        ASSERT_TRUE(runtime.start(o, {"a1", "a2", "a3", "a4", "a5", "a6", "b1"}));
        EXPECT_EQ(hosts().small->lines().size(), 1u);
        EXPECT_EQ(runtime.snapshot().activeLinkCount, 4u);
        runtime.stop();
    }
    EXPECT_TRUE(threadsBackToBaseline());
}

// The host limit keeps the same units whichever way the link got to its
// selection: the first ones in the order of the scan's rows (which the GUI
// lists), never an order of their own such as by id. A unit left out is
// never connected, and asking for the same again changes nothing.
TEST_F(LinkRuntimeTest, TheHostLimitKeepsTheSameUnitsOnEveryPath) {
    FakeFamilyManager::Script script;
    // Found in an order that is not the order of their ids (a10 sorts before a9).
    for (int k = 9; k <= 15; ++k) script.discovered.emplace_back("Alpha", "a" + std::to_string(k));
    addFamily(script);
    LinkRuntime runtime(registry_);
    auto o = options("rt-small");
    ASSERT_TRUE(scan(runtime, o));
    std::vector<std::string> shown;
    for (const auto& row : runtime.snapshot().controllers) shown.push_back(row.id);
    ASSERT_EQ(shown, (std::vector<std::string>{"a9", "a10", "a11", "a12", "a13", "a14", "a15"}));
    const auto linked = [&] {
        std::vector<std::string> ids;
        for (const auto& link : runtime.snapshot().links) ids.push_back(link.id);
        return ids;
    };
    // Every manager call that names a unit: its obtain, start, update or stop.
    const auto touched = [&](const std::string& id) {
        int n = 0;
        for (const auto& line : journal_->lines()) {
            if (line.size() > id.size() && line.compare(line.size() - id.size() - 1, id.npos, " " + id) == 0) ++n;
        }
        return n;
    };
    const auto leftOut = [&](const std::string& line) {
        const auto lines = runtime.snapshot().logLines;
        return std::count(lines.begin(), lines.end(), line);
    };
    const std::set<std::string> six = {"a9", "a10", "a11", "a12", "a13", "a14"};
    const std::string sixLine = "Small Host serves at most 4 controllers: 2 left out (Alpha 2): a13, a14";

    ASSERT_TRUE(runtime.start(o, six));
    EXPECT_EQ(linked(), (std::vector<std::string>{"a9", "a10", "a11", "a12"}));
    EXPECT_EQ(hosts().small->lines(), std::vector<std::string>{"rt-small start a9 a10 a11 a12"});
    EXPECT_EQ(leftOut(sixLine), 1);
    EXPECT_EQ(touched("a13"), 0);

    // The same selection again: no host restart, the same units, no new line.
    ASSERT_TRUE(runtime.start(o, six));
    EXPECT_EQ(linked(), (std::vector<std::string>{"a9", "a10", "a11", "a12"}));
    EXPECT_EQ(hosts().small->lines().size(), 1u);
    EXPECT_EQ(leftOut(sixLine), 1);

    // A unit added after them is left out too; the running ones stay as they are.
    auto seven = six;
    seven.insert("a15");
    ASSERT_TRUE(runtime.start(o, seven));
    EXPECT_EQ(linked(), (std::vector<std::string>{"a9", "a10", "a11", "a12"}));
    EXPECT_EQ(hosts().small->lines().size(), 1u);
    EXPECT_EQ(leftOut("Small Host serves at most 4 controllers: 3 left out (Alpha 3): a13, a14, a15"), 1);

    // One deselected: the earlier units stay and the next one in order comes in.
    auto withoutA10 = seven;
    withoutA10.erase("a10");
    ASSERT_TRUE(runtime.start(o, withoutA10));
    const std::vector<std::string> after = {"a9", "a11", "a12", "a13"};
    EXPECT_EQ(linked(), after);
    EXPECT_EQ(hosts().small->lines().back(), "rt-small start a9 a11 a12 a13");

    // A restart for a changed option serves the same units as the update did.
    o.maxQueuePoints = 123456;
    hosts().small->clear();
    ASSERT_TRUE(runtime.start(o, withoutA10));
    EXPECT_EQ(runtime.snapshot().state, LinkState::Running);
    EXPECT_EQ(linked(), after);
    EXPECT_EQ(hosts().small->lines(), (std::vector<std::string>{"rt-small stop", "rt-small start a9 a11 a12 a13"}));

    // On no path were the units left out obtained or connected.
    EXPECT_EQ(touched("a14"), 0);
    EXPECT_EQ(touched("a15"), 0);
    runtime.stop();
}

TEST(LinkHostLimit, TheLargestFamilyGivesUpItsLastUnitsFirst) {
    struct Case {
        std::vector<std::string> families;
        std::size_t limit;
        std::vector<std::size_t> leftOut;
    };
    const Case cases[] = {
        {{"A", "A", "B"}, 3, {}},
        {{"A", "A", "A", "A", "A", "B"}, 4, {3, 4}},
        {{"B", "A", "A", "A", "B", "C"}, 3, {2, 3, 4}},  // A 3 -> 2, then A (later) before B, then B
        {{"A", "B", "A", "B"}, 1, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leftOutForLimit(c.families, c.limit), c.leftOut) << ::testing::PrintToString(c.families);
    }
}

struct StartFailureCase {
    const char* name;
    LinkState state;
    const char* status;
    const char* line;
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class LinkRuntimeStartFailure : public LinkRuntimeTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(LinkRuntimeStartFailure, LeavesNothingRunning) {
    const auto& c = GetParam();
    const std::string name = c.name;
    LinkOptions o = options("rt-good");
    o.discoveryTimeoutMs = 1000;
    std::unique_ptr<LinkRuntime> runtime;
    auto script = threeControllers();
    if (name == "no controllers" || name == "no controllers after an earlier error") script.discovered.clear();
    if (name == "connect failed") script.startResult = orvane::core::kStartFailed;
    if (name == "cancelled") {
        script.onStart = [&runtime](const FakeControllerInfo&) { runtime->requestStop(); };
    }
    if (name == "host start failed") {
        // a1 and a2 go to a host that starts, a3 to one that refuses.
        o.hostBindings.push_back(HostBinding{"a3", "rt-bad", "", {}});
    }
    if (name == "unknown host") o.virtualControllerId = "rt-nobody";
    // An error from before the discovery (a plugin store that cannot be read
    // while the families are made) does not turn an empty discovery into a
    // failed one.
    if (name == "no controllers after an earlier error") {
        script.onMade = [] { orvane::log::logError("[Test] earlier trouble"); };
    }
    addFamily(script);
    runtime = std::make_unique<LinkRuntime>(registry_);
    clock_.setAutoAdvance(true);
    EXPECT_FALSE(runtime->startAll(o));
    clock_.setAutoAdvance(false);
    auto snap = runtime->snapshot();
    EXPECT_EQ(snap.state, c.state) << name;
    EXPECT_EQ(snap.statusText, c.status) << name;
    EXPECT_TRUE(hasLine(snap.logLines, c.line)) << name;
    EXPECT_TRUE(snap.links.empty());
    EXPECT_EQ(hosts().good->running(), 0) << name;
    EXPECT_EQ(hosts().bad->running(), 0) << name;
    if (name == "host start failed") {
        EXPECT_TRUE(hasLine(hosts().good->lines(), "rt-good start a1 a2"));
        EXPECT_TRUE(hasLine(hosts().good->lines(), "rt-good stop"));
    }
    runtime.reset();
    EXPECT_TRUE(threadsBackToBaseline()) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkRuntimeStartFailure,
    ::testing::Values(
        StartFailureCase{"no controllers", LinkState::Failed, "No controllers discovered via Orvane.",
                         "No controllers discovered via Orvane."},
        StartFailureCase{"no controllers after an earlier error", LinkState::Failed,
                         "No controllers discovered via Orvane.", "No controllers discovered via Orvane."},
        StartFailureCase{"connect failed", LinkState::Failed, "No link endpoints started.",
                         "Skipping Fake a1 (connect failed)"},
        StartFailureCase{"host start failed", LinkState::Failed, "Bad Host virtual controller host failed to start.",
                         "Bad Host virtual controller host failed to start."},
        StartFailureCase{"unknown host", LinkState::Failed, "Unknown virtual controller host \"rt-nobody\".",
                         "Unknown virtual controller host \"rt-nobody\"."},
        StartFailureCase{"cancelled", LinkState::Stopped, "Stopped", "Link start cancelled."}),
    [](const auto& row) {
        std::string n = row.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

// An update that fails before it touches the running link leaves its hosts
// serving the old targets. The next start takes those down first: the new
// host gets its port (one instance at a time here) and every controller's
// callback belongs to a new target.
TEST_F(LinkRuntimeTest, StartAfterAFailedUpdateRecovers) {
    addFamily(threeControllers());
    for (const char* failure : {"unknown host id", "binding to an unknown host"}) {
        SCOPED_TRACE(failure);
        LinkRuntime runtime(registry_);
        const auto o = options("rt-port");
        ASSERT_TRUE(scan(runtime, o));
        ASSERT_TRUE(runtime.start(o, {"a1", "a2"}));
        auto broken = o;
        if (std::string(failure) == "unknown host id") {
            broken.virtualControllerId = "rt-nobody";
        } else {
            broken.hostBindings.push_back(HostBinding{"a2", "rt-nobody", "", {}});
        }
        EXPECT_FALSE(runtime.start(broken, {"a1", "a2"}));
        EXPECT_EQ(runtime.snapshot().state, LinkState::Failed);
        EXPECT_EQ(hosts().port->running(), 1);  // still serving the old targets

        ASSERT_TRUE(runtime.start(o, {"a1", "a2"})) << runtime.snapshot().statusText;
        const auto snap = runtime.snapshot();
        EXPECT_EQ(snap.state, LinkState::Running);
        EXPECT_EQ(snap.activeLinkCount, 2u);
        EXPECT_EQ(hosts().port->running(), 1);
        const auto started = hosts().port->lastStarted();
        ASSERT_EQ(started.size(), 2u);
        for (const auto& weak : started) {
            const auto target = std::dynamic_pointer_cast<OrvaneTarget>(weak.lock());
            ASSERT_TRUE(target);
            EXPECT_TRUE(target->controller()->isPointCallbackOwner(target.get())) << target->info().id;
        }
        runtime.stop();
        EXPECT_EQ(hosts().port->running(), 0);
        hosts().clear();
    }
}

// A stop requested while a start replaces an old monitor is never lost.
TEST_F(LinkRuntimeTest, RequestStopDuringAStartIsKept) {
    auto script = threeControllers();
    std::unique_ptr<LinkRuntime> runtime;
    bool armed = false;
    script.onStart = [&](const FakeControllerInfo&) {
        if (armed) runtime->requestStop();
    };
    addFamily(script);
    runtime = std::make_unique<LinkRuntime>(registry_);
    const auto o = options("rt-live");
    ASSERT_TRUE(scan(*runtime, o));
    ASSERT_TRUE(runtime->start(o, {"a1"}));
    auto broken = o;
    broken.virtualControllerId = "rt-nobody";
    EXPECT_FALSE(runtime->start(broken, {"a1"}));  // leaves a monitor running
    armed = true;
    EXPECT_FALSE(runtime->start(o, {"a1", "a2"}));
    EXPECT_EQ(runtime->snapshot().state, LinkState::Stopped);
    runtime.reset();
    EXPECT_TRUE(threadsBackToBaseline());
}

TEST_F(LinkRuntimeTest, StopWakesTheMonitorAtOnce) {
    addFamily(threeControllers());
    LinkRuntime runtime(registry_);
    ASSERT_TRUE(scan(runtime, options("rt-live")));
    ASSERT_TRUE(runtime.startAll(options("rt-live")));
    // The clock is frozen: a monitor that waited out its period would never
    // return. The stop must still complete.
    runtime.stop();
    EXPECT_EQ(runtime.snapshot().state, LinkState::Stopped);
}

// A stop lets go of its controllers together: the end of each may wait (for
// its worker, for a plugin's teardown call), and those waits overlap instead
// of adding up. Each end here waits until another one is under way.
TEST_F(LinkRuntimeTest, AStopLetsGoOfItsControllersTogether) {
    struct Ends {
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        int most = 0;
    } ends;
    auto script = threeControllers();
    script.onEnd = [&ends](const FakeControllerInfo&) {
        std::unique_lock lock(ends.mutex);
        ends.most = std::max(ends.most, ++ends.inside);
        ends.changed.notify_all();
        // One at a time, every end would sit out this whole wait.
        ends.changed.wait_for(lock, std::chrono::seconds(10), [&ends] { return ends.most >= 2; });
        --ends.inside;
    };
    addFamily(script);
    {
        LinkRuntime runtime(registry_);
        ASSERT_TRUE(scan(runtime, options("rt-good")));
        ASSERT_TRUE(runtime.startAll(options("rt-good")));
        runtime.stop();
        std::lock_guard lock(ends.mutex);
        EXPECT_GE(ends.most, 2);
    }
    EXPECT_TRUE(threadsBackToBaseline());
}

TEST_F(LinkRuntimeTest, StopOnNewRuntimeLogsNothingAndScanRefusedWhileRunning) {
    addFamily(threeControllers());
    LinkRuntime runtime(registry_);
    runtime.stop();
    EXPECT_FALSE(hasLine(runtime.snapshot().logLines, "Link stopped."));
    ASSERT_TRUE(scan(runtime, options("rt-live")));
    ASSERT_TRUE(runtime.startAll(options("rt-live")));
    EXPECT_FALSE(runtime.scan(options("rt-live")));
    EXPECT_EQ(runtime.snapshot().state, LinkState::Running);
}

TEST_F(LinkRuntimeTest, SnapshotsWhileTheLinkUpdates) {
    addFamily(threeControllers());
    LinkRuntime runtime(registry_);
    auto o = options("rt-live");
    ASSERT_TRUE(scan(runtime, o));
    ASSERT_TRUE(runtime.start(o, {"a1", "a2", "a3"}));
    std::atomic<bool> done{false};
    std::atomic<int> snapshots{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto snap = runtime.snapshot();
            for (const auto& l : snap.links) EXPECT_FALSE(l.id.empty());
            ++snapshots;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));  // a 60 Hz front end
        }
    });
    const std::set<std::string> selections[] = {{"a1"}, {"a1", "a2"}, {"a2", "a3"}, {"a1", "a2", "a3"}};
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(runtime.start(o, selections[round % 4]));
        orvane::test::waitUntil([&] { return snapshots.load() > round; }, std::chrono::milliseconds(500));
    }
    done = true;
    reader.join();
    runtime.stop();
    EXPECT_EQ(runtime.snapshot().state, LinkState::Stopped);
}

TEST(LinkRuntimeRules, LinkabilityAndLabels) {
    orvane::core::ControllerInfo plain("EtherDream", "AABB", "Ether Dream AABB", 100000);
    std::string reason = "stale";
    EXPECT_TRUE(isLinkableController(plain, reason));  // another dynamic type passes
    EXPECT_TRUE(reason.empty());
    EXPECT_EQ(controllerLabel(plain), "Ether Dream AABB [EtherDream:AABB]");

    struct Case {
        std::string version;
        bool linkable;
    };
    for (const auto& c :
         {Case{"hw0-sw3", false}, Case{"hw0-", false}, Case{"hw2-sw3", true}, Case{"hw0", true}, Case{"", true}}) {
        orvane::etherdream::EtherDreamControllerInfo ed;
        ed.controllerType = "EtherDream";
        ed.version = c.version;
        EXPECT_EQ(isLinkableController(ed, reason), c.linkable) << c.version;
        EXPECT_EQ(reason, c.linkable ? "" : "virtual Ether Dream endpoint");
    }
    orvane::helios::HeliosControllerInfo helios("Helios", "h1", "Helios 1", 65535);
    helios.isUsb = false;
    EXPECT_FALSE(isLinkableController(helios, reason));
    EXPECT_EQ(reason, "already an IDN network Helios controller");
    helios.isUsb = true;
    EXPECT_TRUE(isLinkableController(helios, reason));
    helios.controllerType = "IDN";
    helios.isUsb = false;
    EXPECT_TRUE(isLinkableController(helios, reason));  // the family key decides first

    // Rows carry linkability and the usage word.
    std::vector<std::unique_ptr<orvane::core::ControllerInfo>> infos;
    auto row = std::make_unique<orvane::etherdream::EtherDreamControllerInfo>();
    row->controllerType = "EtherDream";
    row->version = "hw0-sw1";
    row->availability = 3;
    infos.push_back(std::move(row));
    infos.push_back(nullptr);
    const auto rows = buildDiscoveredControllers(infos);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].linkable);
    EXPECT_EQ(rows[0].usage, "Busy");
}

}  // namespace

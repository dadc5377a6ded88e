#pragma once
// A controller family in miniature. FakeFamilyManager is a real
// ControllerManagerBase whose family operations follow a script (what to
// discover, whether creation or start fails, when a live controller still
// matches) and write every call into a shared CallJournal, so tests can check
// which operations ran, in which order, across several managers.
//
// Journal lines: "<family> <operation>" or "<family> <operation> <key>", e.g.
// "Alpha create a1", "Alpha start a1", "Alpha update a1", "Alpha stop a1",
// "Alpha removed a1", "Alpha stopDiscovery", "Alpha clearDiscovered",
// "Alpha discover", "Alpha shutdown", "Alpha destroyed".

#include "core/registry/controller_manager.hpp"
#include "core/registry/controller_type_registry.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::test {

class CallJournal {
public:
    void add(std::string line);
    std::vector<std::string> lines() const;
    // Lines that begin with `prefix`.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class FakeControllerInfo : public core::ControllerInfo {
public:
    FakeControllerInfo(const std::string& family, const std::string& id, int revision = 0)
        : core::ControllerInfo(family, id, "Fake " + id, 30000), revision(revision) {}
    int revision;  // a family field; the script's match rule may look at it
};

// Some other family's info type.
class ForeignControllerInfo : public core::ControllerInfo {
public:
    using core::ControllerInfo::ControllerInfo;
};

class FakeFamilyController : public core::LaserController {
public:
    explicit FakeFamilyController(const FakeControllerInfo& info, int serial) : info(info), serial(serial) {}
    ~FakeFamilyController() override;

    FakeControllerInfo info;  // as created
    const int serial;         // creation number within its manager, from 1
    // Called as the controller goes, on the thread that lets go of it last.
    std::function<void(const FakeControllerInfo&)> onEnd;

protected:
    // Idles until stopped, like a device loop waiting for work.
    void run() override;
};

// What a FakeFamilyManager does.
struct FakeFamilyScript {
    std::vector<FakeControllerInfo> discovered;
    bool createFails = false;
    core::StartResult startResult = core::kStartOk;
    // When set, decides the start result per info instead of startResult.
    std::function<core::StartResult(const FakeControllerInfo&)> startResultFor;
    bool startThreads = true;
    // Whether a live controller still serves an info; empty = always.
    std::function<bool(const FakeFamilyController&, const FakeControllerInfo&)> matches;
    // Called inside startController before it returns (may block).
    std::function<void(const FakeControllerInfo&)> onStart;
    // Called when the manager is made, as a family's set-up would.
    std::function<void()> onMade;
    // Called as a controller goes (may block).
    std::function<void(const FakeControllerInfo&)> onEnd;
};

class FakeFamilyManager : public core::ControllerManagerBase<FakeControllerInfo, FakeFamilyController> {
public:
    using Script = FakeFamilyScript;

    FakeFamilyManager(std::string family, std::shared_ptr<CallJournal> journal, Script script = {});
    ~FakeFamilyManager() override;

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() override;
    void shutdown() override;

    // Set before the manager is in use.
    Script script;

    // The protected registry operations, for tests.
    std::shared_ptr<FakeFamilyController> find(const std::string& key) { return findController(key); }
    ControllerMap live(bool clear) { return liveControllers(clear); }
    int createdCount() const { return created_.load(); }

protected:
    std::shared_ptr<FakeFamilyController> createController(const FakeControllerInfo& info) override;
    bool controllerMatches(FakeFamilyController& controller, const FakeControllerInfo& info) override;
    core::StartResult startController(FakeFamilyController& controller, const FakeControllerInfo& info) override;
    void updateController(FakeFamilyController& controller, const FakeControllerInfo& info) override;
    void stopDiscovery() override;
    void clearDiscovered() override;
    void stopController(FakeFamilyController& controller) override;
    void onControllerRemoved(const std::string& key, FakeFamilyController& controller) override;

private:
    void note(const std::string& operation, const std::string& key = {});

    std::string family_;
    std::shared_ptr<CallJournal> journal_;
    std::atomic<int> created_{0};
};

// A registration of a fake family for a registry.
core::ControllerTypeRegistration fakeRegistration(std::string typeId, const std::string& family, bool isDefault,
                                                  std::shared_ptr<CallJournal> journal,
                                                  const FakeFamilyManager::Script& script = {});

}  // namespace orvane::test

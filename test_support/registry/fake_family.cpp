/*
 * Plays a controller family by script and keeps a record of the calls. The manager's operations
 * write their journal line first, then follow the script or hand over to ControllerManagerBase, so
 * a line shows that an operation was entered, not that it succeeded; controllerMatches leaves no
 * line. Managers made through fakeRegistration can share one journal, whose lock puts lines from
 * several threads into a single order.
 */
#include "test_support/registry/fake_family.hpp"

#include "platform/clock.hpp"

namespace orvane::test {

void CallJournal::add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> CallJournal::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Filters the copy that lines() returns and takes no lock itself: the mutex is not recursive, so
// holding it across that call would deadlock. The match is on plain text, so "Alpha stop" also
// finds "Alpha stopDiscovery", while "Alpha stop " with the space does not.
std::vector<std::string> CallJournal::linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

void CallJournal::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// onEnd runs before the thread is told to stop, so a callback that blocks also delays the stop.
// stopThread is called here while run() and the members still exist.
FakeFamilyController::~FakeFamilyController() {
    if (onEnd) onEnd(info);
    stopThread();
}

void FakeFamilyController::run() {
    while (isRunning()) platform::steadyClock().sleepForMs(100, stopInterrupt());
}

FakeFamilyManager::FakeFamilyManager(std::string family, std::shared_ptr<CallJournal> journal, Script s)
    : ControllerManagerBase(family), script(std::move(s)), family_(std::move(family)), journal_(std::move(journal)) {
    // Runs last, with all members set. If it throws, the manager was never made and no "destroyed"
    // line follows.
    if (script.onMade) script.onMade();
}

FakeFamilyManager::~FakeFamilyManager() {
    // As a family destructor does: stop what is still live.
    for (auto& [key, controller] : liveControllers(true)) controller->stopThread();
    note("destroyed");
}

void FakeFamilyManager::note(const std::string& operation, const std::string& key) {
    if (!journal_) return;
    journal_->add(key.empty() ? family_ + " " + operation : family_ + " " + operation + " " + key);
}

// Hands out fresh copies owned by the caller, so repeated calls give the same list as long as the
// script is unchanged.
std::vector<std::unique_ptr<core::ControllerInfo>> FakeFamilyManager::discover() {
    note("discover");
    std::vector<std::unique_ptr<core::ControllerInfo>> out;
    for (const auto& info : script.discovered) out.push_back(std::make_unique<FakeControllerInfo>(info));
    return out;
}

void FakeFamilyManager::shutdown() {
    // Noted before the base runs, so lines that its shutdown causes come after this one.
    note("shutdown");
    ControllerManagerBase::shutdown();
}

std::shared_ptr<FakeFamilyController> FakeFamilyManager::createController(const FakeControllerInfo& info) {
    note("create", controllerKey(info));
    if (script.createFails) return {};
    // The serial is taken only after the createFails check: a failed creation leaves a "create"
    // line but does not raise createdCount().
    auto controller = std::make_shared<FakeFamilyController>(info, ++created_);
    controller->onEnd = script.onEnd;
    return controller;
}

bool FakeFamilyManager::controllerMatches(FakeFamilyController& controller, const FakeControllerInfo& info) {
    return !script.matches || script.matches(controller, info);
}

core::StartResult FakeFamilyManager::startController(FakeFamilyController& controller, const FakeControllerInfo& info) {
    note("start", controllerKey(info));
    // May block with the "start" line already in the journal, so a test can wait for that line and
    // act while the start is still in progress.
    if (script.onStart) script.onStart(info);
    const core::StartResult result = script.startResultFor ? script.startResultFor(info) : script.startResult;
    // Any result other than kStartFailed starts the thread, unless the script turns threads off.
    if (result != core::kStartFailed && script.startThreads) controller.startThread();
    return result;
}

// Leaves controller.info as created: after an update from revision 1 to 2 it still says 1, which
// is what a match rule will see.
void FakeFamilyManager::updateController(FakeFamilyController&, const FakeControllerInfo& info) {
    note("update", controllerKey(info));
}

void FakeFamilyManager::stopDiscovery() { note("stopDiscovery"); }
void FakeFamilyManager::clearDiscovered() { note("clearDiscovered"); }

void FakeFamilyManager::stopController(FakeFamilyController& controller) {
    note("stop", controller.info.id);
    ControllerManagerBase::stopController(controller);
}

void FakeFamilyManager::onControllerRemoved(const std::string& key, FakeFamilyController&) { note("removed", key); }

core::ControllerTypeRegistration fakeRegistration(std::string typeId, const std::string& family, bool isDefault,
                                                  std::shared_ptr<CallJournal> journal,
                                                  const FakeFamilyManager::Script& script) {
    core::ControllerTypeRegistration r;
    r.typeId = std::move(typeId);
    r.controllerType = family;
    r.displayName = family;
    r.description = "Fake family " + family;
    r.isDefault = isDefault;
    // Captures copies, so each manager gets its own script but writes to the same journal. Lines
    // carry the family and not typeId, so two registrations of one family look alike there.
    r.factory = [family, journal, script]() -> std::unique_ptr<core::AbstractControllerManager> {
        return std::make_unique<FakeFamilyManager>(family, journal, script);
    };
    return r;
}

}  // namespace orvane::test

/*
 * Lets a test drive the virtual controller runtime without real hosts and read back what was asked
 * of them. Instances share one journal: each reports its configuration and creation there, then
 * writes a line per start, add, remove and effective stop, while the journal's behaviour knobs
 * decide whether calls succeed. Host and journal have a mutex each; where both are held the host's
 * is taken first, so journal code must not call back into a host.
 */
#include "test_support/vc/fake_host.hpp"

#include <algorithm>

namespace orvane::test {

namespace vc = orvane_link::virtual_controller;

void FakeHostJournal::add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> FakeHostJournal::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::weak_ptr<vc::TargetSink>> FakeHostJournal::lastStarted() const {
    std::lock_guard lock(mutex_);
    return lastStarted_;
}

void FakeHostJournal::noteStarted(const std::vector<std::shared_ptr<vc::TargetSink>>& targets) {
    std::lock_guard lock(mutex_);
    // The shared pointers become weak ones here, so a test can see from an expired entry that
    // nobody holds the target any more.
    lastStarted_.assign(targets.begin(), targets.end());
}

vc::VirtualControllerHostConfig FakeHostJournal::lastConfig() const {
    std::lock_guard lock(mutex_);
    return lastConfig_;
}

void FakeHostJournal::noteConfig(const vc::VirtualControllerHostConfig& config) {
    std::lock_guard lock(mutex_);
    lastConfig_ = config;
}

void FakeHostJournal::clear() {
    std::lock_guard lock(mutex_);
    // Only the call lines go; the counters, last configuration and last started targets stay.
    lines_.clear();
}

FakeHost::FakeHost(std::string id, std::string displayName, std::shared_ptr<FakeHostJournal> journal,
                   vc::VirtualControllerHostConfig config)
    : id_(std::move(id)),
      displayName_(std::move(displayName)),
      journal_(std::move(journal)),
      config_(std::move(config)) {
    // Reads the member, because the parameter has already been moved from.
    journal_->noteConfig(config_);
    journal_->created_.fetch_add(1);
}

// Destroying a running host journals its stop and lowers the running count; after an earlier
// stop() it adds nothing.
FakeHost::~FakeHost() { stop(); }

bool FakeHost::start(const std::vector<std::shared_ptr<vc::TargetSink>>& targets, std::string& error) {
    std::string ids;
    for (const auto& t : targets) ids += " " + t->info().id;
    // Logged before the knobs are checked, so a refused start leaves a line too: host h with
    // targets a and b gives "h start a b".
    journal_->add(id_ + " start" + ids);
    if (journal_->behaviour.failStart) {
        error = journal_->behaviour.startError;
        return false;
    }
    if (journal_->behaviour.exclusive && journal_->running() > 0) {
        error = "bind() failed";
        return false;
    }
    std::lock_guard lock(mutex_);
    targets_ = targets;
    running_ = true;
    journal_->running_.fetch_add(1);
    journal_->noteStarted(targets);
    return true;
}

void FakeHost::stop() {
    std::lock_guard lock(mutex_);
    // Keeps a repeated stop from lowering the shared running count twice or writing a second line.
    if (!running_) return;
    running_ = false;
    targets_.clear();
    journal_->running_.fetch_sub(1);
    journal_->add(id_ + " stop");
}

std::vector<vc::VirtualControllerEndpoint> FakeHost::endpoints() const {
    std::lock_guard lock(mutex_);
    std::vector<vc::VirtualControllerEndpoint> out;
    for (const auto& t : targets_) {
        vc::VirtualControllerEndpoint ep;
        ep.id = t->info().id;
        ep.name = "FAKE " + t->info().name;
        ep.kind = "service";
        ep.protocol = "fake";
        ep.transport = "udp";
        ep.hostAddress = "127.0.0.1";
        ep.port = 7255;
        out.push_back(std::move(ep));
    }
    return out;
}

bool FakeHost::addTarget(std::shared_ptr<vc::TargetSink> target, std::string& error) {
    // The id must be read before the push below moves the target away.
    journal_->add(id_ + " add " + target->info().id);
    if (!journal_->behaviour.liveChanges || journal_->behaviour.failAddTarget) {
        error = "no live changes";
        return false;
    }
    std::lock_guard lock(mutex_);
    targets_.push_back(std::move(target));
    return true;
}

bool FakeHost::removeTarget(std::string_view targetId, std::string& error) {
    journal_->add(id_ + " remove " + std::string(targetId));
    if (!journal_->behaviour.liveChanges) {
        error = "no live changes";
        return false;
    }
    std::lock_guard lock(mutex_);
    // An id that matches no target removes nothing and still returns true.
    targets_.erase(std::remove_if(targets_.begin(), targets_.end(),
                                  [&](const auto& t) { return t->info().id == targetId; }),
                   targets_.end());
    return true;
}

std::vector<std::shared_ptr<vc::TargetSink>> FakeHost::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

bool registerFakeHost(const std::string& id, const std::string& displayName, std::shared_ptr<FakeHostJournal> journal,
                      bool instancePerTarget) {
    vc::VirtualControllerHostRegistration reg;
    reg.id = id;
    reg.displayName = displayName;
    reg.description = "Test host.";
    reg.instancePerTarget = instancePerTarget;
    // The limit is read at call time, so a later change to maxTargets counts; the capture also
    // keeps the journal alive as long as the registration.
    reg.targetLimit = [journal](const std::unordered_map<std::string, std::string>&) {
        return journal->behaviour.maxTargets;
    };
    reg.factory = [id, displayName, journal](const vc::VirtualControllerHostConfig& config) {
        return std::make_unique<FakeHost>(id, displayName, journal, config);
    };
    return vc::registerVirtualControllerHost(std::move(reg), nullptr);
}

}  // namespace orvane::test

#pragma once
// FakeHost: a virtual controller host that serves nothing but records every
// call, with knobs for a failing start and for live target changes. Register
// it under a unique id with registerFakeHost; every instance the registry
// creates reports to the shared FakeHostJournal.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "virtual_controller/host.hpp"

namespace orvane::test {

struct FakeHostBehaviour {
    bool liveChanges = false;
    bool failStart = false;
    std::string startError;  // empty with failStart: the runtime's own text
    bool failAddTarget = false;
    // Like a host that binds a fixed port: a start fails with "bind() failed"
    // while another instance of the type runs.
    bool exclusive = false;
    // The registration's target limit (0: none).
    std::size_t maxTargets = 0;
};

class FakeHostJournal {
public:
    void add(std::string line);
    std::vector<std::string> lines() const;
    void clear();
    int running() const { return running_.load(); }
    int created() const { return created_.load(); }
    // The targets of the last successful start (not kept alive).
    std::vector<std::weak_ptr<orvane_link::virtual_controller::TargetSink>> lastStarted() const;
    void noteStarted(const std::vector<std::shared_ptr<orvane_link::virtual_controller::TargetSink>>& targets);
    // What the last instance was made with.
    orvane_link::virtual_controller::VirtualControllerHostConfig lastConfig() const;
    void noteConfig(const orvane_link::virtual_controller::VirtualControllerHostConfig& config);

    // Shared with every instance; change before the runtime creates one.
    FakeHostBehaviour behaviour;
    std::atomic<int> running_{0};
    std::atomic<int> created_{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::weak_ptr<orvane_link::virtual_controller::TargetSink>> lastStarted_;
    orvane_link::virtual_controller::VirtualControllerHostConfig lastConfig_;
};

class FakeHost : public orvane_link::virtual_controller::VirtualControllerHost {
public:
    FakeHost(std::string id, std::string displayName, std::shared_ptr<FakeHostJournal> journal,
             orvane_link::virtual_controller::VirtualControllerHostConfig config);
    ~FakeHost() override;

    std::string_view id() const override { return id_; }
    std::string_view displayName() const override { return displayName_; }
    bool start(const std::vector<std::shared_ptr<orvane_link::virtual_controller::TargetSink>>& targets,
               std::string& error) override;
    void stop() override;
    bool isRunning() const override { return running_; }
    std::vector<orvane_link::virtual_controller::VirtualControllerEndpoint> endpoints() const override;
    bool supportsLiveTargetChanges() const override { return journal_->behaviour.liveChanges; }
    bool addTarget(std::shared_ptr<orvane_link::virtual_controller::TargetSink> target, std::string& error) override;
    bool removeTarget(std::string_view targetId, std::string& error) override;

    std::vector<std::shared_ptr<orvane_link::virtual_controller::TargetSink>> targets() const;

private:
    std::string id_;
    std::string displayName_;
    std::shared_ptr<FakeHostJournal> journal_;
    orvane_link::virtual_controller::VirtualControllerHostConfig config_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<orvane_link::virtual_controller::TargetSink>> targets_;
    bool running_ = false;
};

// Registers a host type `id` in the process registry whose instances report
// to `journal`. Returns false when the id is taken.
bool registerFakeHost(const std::string& id, const std::string& displayName, std::shared_ptr<FakeHostJournal> journal,
                      bool instancePerTarget = false);

}  // namespace orvane::test

#pragma once
// The in-process controller family of the pipeline benchmark: a streaming
// device that pulls a batch every period at its point rate, as a driver's
// worker does, and hands what it got to the controller's probe, each point
// at the time it goes out (the batch plays from the pull on, at the rate).
// It can drop off (disconnected, pulling nothing) for a while and return.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/pipeline_probe.hpp"
#include "core/laser_controller.hpp"
#include "core/registry/controller_manager.hpp"
#include "core/registry/controller_type_registry.hpp"

namespace orvane::bench {

inline constexpr const char* kPipelineFamily = "PipelineBench";

class PipelineDeviceInfo : public core::ControllerInfo {
public:
    PipelineDeviceInfo(std::string id, int maxPointRate)
        : core::ControllerInfo(kPipelineFamily, id, "Bench " + id, maxPointRate) {}
};

class PipelineDevice : public core::LaserController {
public:
    PipelineDevice(const PipelineDeviceInfo& info, std::shared_ptr<StreamProbe> probe, std::int64_t periodNs);
    ~PipelineDevice() override;

    // Disconnected and silent until `untilNs`, then back with a fresh stream.
    void dropUntil(std::int64_t untilNs) { dropUntil_.store(untilNs, std::memory_order_release); }

protected:
    void run() override;

private:
    std::shared_ptr<StreamProbe> probe_;
    const std::int64_t periodNs_;
    std::atomic<std::int64_t> dropUntil_{0};
};

// Devices by controller id; the benchmark keeps the probes and may reach the
// live device to drop it.
class PipelineDeviceManager : public core::ControllerManagerBase<PipelineDeviceInfo, PipelineDevice> {
public:
    struct Unit {
        std::string id;
        std::shared_ptr<StreamProbe> probe;
    };
    PipelineDeviceManager(std::vector<Unit> units, int maxPointRate, std::int64_t periodNs);
    ~PipelineDeviceManager() override;

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() override;
    std::shared_ptr<PipelineDevice> live(const std::string& id) { return findController(id); }

protected:
    std::shared_ptr<PipelineDevice> createController(const PipelineDeviceInfo& info) override;
    core::StartResult startController(PipelineDevice& controller, const PipelineDeviceInfo& info) override;

private:
    std::vector<Unit> units_;
    int maxPointRate_;
    std::int64_t periodNs_;
};

// A registration whose factory makes one manager and hands it to `made`.
core::ControllerTypeRegistration pipelineDeviceRegistration(std::vector<PipelineDeviceManager::Unit> units,
                                                            int maxPointRate, std::int64_t periodNs,
                                                            std::function<void(PipelineDeviceManager*)> made);

}  // namespace orvane::bench

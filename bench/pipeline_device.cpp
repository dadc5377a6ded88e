/*
 * Plays a streaming device inside the benchmark process: a worker thread pulls points at a steady
 * rate and tells a probe when each tagged one would leave the device. The registration's factory
 * builds a manager from a fixed list of units; the manager lists them, creates a device for a
 * unit's id and starts its thread. From then on the device's run loop does the work until it is
 * stopped. Another thread steers it through the atomic drop time.
 */
#include "bench/pipeline_device.hpp"

#include <algorithm>

#include "platform/clock.hpp"

namespace orvane::bench {

// The period is held to at least 0.1 ms, so a zero or negative value can't turn the worker into a
// busy loop.
PipelineDevice::PipelineDevice(const PipelineDeviceInfo& info, std::shared_ptr<StreamProbe> probe,
                               std::int64_t periodNs)
    : probe_(std::move(probe)), periodNs_(std::max<std::int64_t>(periodNs, 100'000)) {
    setIdentity(info.id, info.displayName);
}

// The thread has to end here, before the members that run() uses are destroyed.
PipelineDevice::~PipelineDevice() { stopThread(); }

void PipelineDevice::run() {
    auto& clock = platform::steadyClock();
    setConnected(true);
    resetStreamState();
    std::int64_t next = clock.nowNs();
    std::uint64_t position = 0;
    double owed = 0.0;  // fraction of a point carried to the next period
    bool dropped = false;
    while (isRunning()) {
        const std::int64_t now = clock.nowNs();
        if (now < dropUntil_.load(std::memory_order_acquire)) {
            if (!dropped) setConnected(false);
            dropped = true;
            // Sleeps at most 20 ms at a time, so a drop time changed meanwhile is noticed soon.
            clock.sleepUntil(std::min(dropUntil_.load(std::memory_order_acquire), now + 20'000'000), stopInterrupt());
            // The plan moves along with the drop, so no missed periods are waiting when it ends.
            next = clock.nowNs();
            continue;
        }
        if (dropped) {
            dropped = false;
            setConnected(true);
            resetStreamState();
        }
        // A device that fell far behind (a stall, a drop) starts afresh
        // instead of pulling the backlog at once.
        if (now - next > 50'000'000) next = now;
        // Whole points are pulled and the rest is carried: 30,000 points per second at 0.125 ms is
        // 3.75 a period, which gives 3, 4, 4 and 4 points, 15 in four periods.
        owed += static_cast<double>(pointRate()) * static_cast<double>(periodNs_) / 1e9;
        const auto count = static_cast<std::uint64_t>(owed);
        owed -= static_cast<double>(count);
        if (count > 0) {
            core::PointFillRequest request;
            // Minimum and maximum are equal, so the request is for exactly this many points.
            request.needMin = count;
            request.needMax = count;
            request.estimatedFirstPointTime = next;
            request.streamPosition = position;
            // After a failed pull the position stays put, and its points are not owed again in the
            // next period.
            if (requestPoints(request)) {
                // The batch goes out from now on, one point after the other.
                const std::int64_t start = clock.nowNs();
                // The rate is read again and may have dropped to 0 since, so it is raised to at
                // least 1 before dividing.
                const double pointNs = 1e9 / static_cast<double>(std::max<std::uint32_t>(pointRate(), 1));
                // Untagged points are counted once per batch: this loop runs
                // on the device worker, whose CPU counts as the link's.
                std::uint64_t k = 0;
                std::uint64_t untagged = 0;
                for (const auto& p : pointBuffer()) {
                    // At 30,000 points per second the spacing is about 33,333 ns, so the point
                    // with k = 3 goes out 100,000 ns after the start.
                    const std::int64_t out = start + static_cast<std::int64_t>(static_cast<double>(k++) * pointNs);
                    // A negative result means the point carries no tag.
                    const std::int64_t tag = tagFromFloat(p);
                    if (tag >= 0) {
                        probe_->noteArrival(tag, out);
                    } else {
                        ++untagged;
                    }
                }
                probe_->noteUntagged(start, untagged);
                // Advances by what the buffer really holds, not by what was asked for.
                position += pointBuffer().size();
            }
        }
        // Steps from the plan and not from the present time, so delays don't add up: a loop that
        // took 3 ms of a 10 ms period sleeps for 7.
        next += periodNs_;
        clock.sleepUntil(next, stopInterrupt());
    }
    setConnected(false);
}

PipelineDeviceManager::PipelineDeviceManager(std::vector<Unit> units, int maxPointRate, std::int64_t periodNs)
    : ControllerManagerBase(kPipelineFamily),
      units_(std::move(units)),
      maxPointRate_(maxPointRate),
      periodNs_(periodNs) {}

// Devices are shared and may outlive the manager in other hands, so their threads are stopped here
// and not left to the last owner.
PipelineDeviceManager::~PipelineDeviceManager() {
    for (auto& [key, controller] : liveControllers(true)) controller->stopThread();
}

// Each call builds new infos from the fixed list, so a dropped device is still discovered.
std::vector<std::unique_ptr<core::ControllerInfo>> PipelineDeviceManager::discover() {
    std::vector<std::unique_ptr<core::ControllerInfo>> out;
    for (const auto& unit : units_) out.push_back(std::make_unique<PipelineDeviceInfo>(unit.id, maxPointRate_));
    return out;
}

std::shared_ptr<PipelineDevice> PipelineDeviceManager::createController(const PipelineDeviceInfo& info) {
    for (const auto& unit : units_) {
        // The probe belongs to the unit, so a device created again for the same id reports to the
        // same probe. An unknown id gives an empty pointer.
        if (unit.id == info.id) return std::make_shared<PipelineDevice>(info, unit.probe, periodNs_);
    }
    return {};
}

core::StartResult PipelineDeviceManager::startController(PipelineDevice& controller, const PipelineDeviceInfo&) {
    controller.startThread();
    return core::kStartOk;
}

core::ControllerTypeRegistration pipelineDeviceRegistration(std::vector<PipelineDeviceManager::Unit> units,
                                                            int maxPointRate, std::int64_t periodNs,
                                                            std::function<void(PipelineDeviceManager*)> made) {
    core::ControllerTypeRegistration r;
    r.typeId = "bench.pipeline-device";
    r.controllerType = kPipelineFamily;
    r.displayName = "Pipeline bench device";
    r.description = "In-process streaming device of the pipeline benchmark.";
    r.isDefault = true;
    // The lambda keeps its own units and copies them into each manager, so it can be called more
    // than once.
    r.factory = [units = std::move(units), maxPointRate, periodNs, made = std::move(made)] {
        auto manager = std::make_unique<PipelineDeviceManager>(units, maxPointRate, periodNs);
        // The callback gets a plain pointer while the caller of the factory receives ownership, so
        // the pointer is valid only as long as that manager lives.
        if (made) made(manager.get());
        return manager;
    };
    return r;
}

}  // namespace orvane::bench

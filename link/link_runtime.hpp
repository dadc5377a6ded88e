#pragma once
// LinkRuntime: the one object through which the front ends drive the engine.
// It scans the enabled controller families, links the selected controllers to
// OrvaneTargets, serves them through virtual controller hosts, updates the
// running link in place, monitors it and stops it.
//
// States (LinkState): Stopped -> Scanning -> Stopped|Failed (scan);
// Stopped|Failed -> Starting -> Running|Failed|Stopped (fresh start);
// Running -> Running|Failed|Stopped (update); Starting|Running -> Stopping
// (requestStop, stop) -> Stopped. Scan, start and stop run on the caller's
// thread; the front ends never run two at once. requestStop and snapshot may
// be called from any thread at any time.
//
// Locks: the runtime mutex is taken before a target's and the logger's locks.
// An in-place update holds it across host add, remove, stop and start calls;
// it plans the host groups (link/host_group_plan.hpp) before taking it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/laser_point.hpp"
#include "link/link_options.hpp"
#include "link/orvane_target.hpp"
#include "link/runtime_logger.hpp"
#include "platform/clock.hpp"

namespace orvane::core {
class ControllerManagerSet;
class ControllerTypeRegistry;
}  // namespace orvane::core

namespace orvane_link {

struct LinkStatus {
    std::string name;
    std::string id;
    std::string controllerType;
    std::string hostId;
    std::string hostName;
    std::string endpointName;
    std::string address;
    std::string kind;
    std::string protocol;
    std::string transport;
    std::string hostAddress;
    std::uint16_t port = 0;
    std::uint32_t channels = 0;
    std::unordered_map<std::string, std::string> properties;
    RawTargetStats stats;
    // The unit behind the target, as its controller sees it: the connection
    // is up (false while the driver reconnects), and it has had points to
    // play within the last second. A row made by hand claims nothing against
    // its unit.
    bool unitConnected = true;
    bool unitReceiving = false;
    // The controller's worker is inside a driver call that has not returned
    // for a while: nothing reaches the unit.
    bool unitStalled = false;
};

struct LinkSnapshot {
    LinkState state = LinkState::Stopped;
    std::string statusText = "Stopped";
    std::string lastError;
    std::string hostId;
    std::string hostName;
    bool cancelRequested = false;
    bool hasScanResults = false;
    std::uint64_t discoveredCount = 0;
    std::uint64_t activeLinkCount = 0;
    std::vector<DiscoveredController> controllers;
    std::vector<LinkStatus> links;
    std::vector<std::string> logLines;
};

class LinkRuntime {
public:
    // Families come from the process-wide controller-type registry.
    LinkRuntime();
    // Families come from `registry` (it must outlive the runtime).
    explicit LinkRuntime(orvane::core::ControllerTypeRegistry& registry);
    ~LinkRuntime();
    LinkRuntime(const LinkRuntime&) = delete;
    LinkRuntime& operator=(const LinkRuntime&) = delete;

    bool scan(const LinkOptions& options);
    void clearScanResults();
    // An empty selection selects every linkable controller. While Running
    // this updates the link in place.
    bool start(const LinkOptions& options, const std::set<std::string>& selectedIds);
    bool startAll(const LinkOptions& options);
    void stop();
    void requestStop();
    LinkSnapshot snapshot() const;

    void setConsoleEcho(bool on);
    const std::shared_ptr<RuntimeLogger>& logger() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Polls every manager each 200 ms until a non-empty list has stayed the same
// for 1.5 s, the timeout (0 = none) has passed, or `cancel` is raised. The
// managers are asked at the same time; a plugin call still running at the
// timeout or the cancel is left behind.
std::vector<std::unique_ptr<orvane::core::ControllerInfo>> discoverControllers(
    orvane::core::ControllerManagerSet& managers, std::uint32_t timeoutMs, const orvane::platform::Interrupt& cancel);

std::vector<DiscoveredController> buildDiscoveredControllers(
    const std::vector<std::unique_ptr<orvane::core::ControllerInfo>>& infos);

bool isLinkableController(const orvane::core::ControllerInfo& info, std::string& reason);

// "<displayName> [<controllerType>:<id>]"
std::string controllerLabel(const orvane::core::ControllerInfo& info);

}  // namespace orvane_link

#pragma once
// Plain records that go from the front ends into the link runtime, and the
// rows that describe what a discovery found. All are copied by value.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/laser_point.hpp"

namespace orvane_link {

// Per-controller host choice.
struct HostBinding {
    std::string controllerId;  // empty = ignored
    std::string hostId;        // empty = the default host
    std::string instanceKey;   // empty = derived by the runtime
    // Replaces LinkOptions::virtualControllerOptions for this controller, even when empty.
    std::unordered_map<std::string, std::string> options;
};

// Defaults are also the console program's defaults.
struct LinkOptions {
    std::uint32_t discoveryTimeoutMs = 5000;  // 0 = no limit
    std::uint64_t maxDacs = 0;                // 0 = no limit
    std::uint32_t sliceUs = 15000;
    std::uint64_t maxQueuePoints = 300000;
    std::uint32_t latencyMs = 50;
    std::uint32_t maxLatencyMs = 1500;
    bool autoLatency = true;
    std::string virtualControllerId;  // empty = the registry's default host
    std::unordered_map<std::string, std::string> virtualControllerOptions;
    std::vector<HostBinding> hostBindings;
    std::set<std::string> disabledControllerTypes{"IDN"};
    std::unordered_map<std::string, std::string> controllerDrivers;
};

// The binding that applies to a controller: the last entry naming it; entries
// with an empty id never match. Null when there is none.
const HostBinding* findHostBinding(const LinkOptions& options, std::string_view controllerId);

enum class LinkState : std::int32_t {
    Stopped = 0,
    Scanning = 1,
    Starting = 2,
    Running = 3,
    Stopping = 4,
    Failed = 5,
};

// "Stopped" ... "Failed"; "Unknown" for any other value.
const char* linkStateName(LinkState state);

// One controller of the latest discovery.
struct DiscoveredController {
    std::string name;
    std::string id;
    std::string controllerType;
    std::string typeId;
    std::int32_t maxPointRate = 0;
    std::string usage;
    bool linkable = true;
    std::string reason;   // empty when linkable
    std::string address;  // the unit's own "host:port" when it is on the network
};

// "Idle", "Active", "Busy", else "Unknown".
const char* controllerUsageText(int availability);

// A row from a description; linkability is left for the caller to decide.
DiscoveredController makeDiscoveredController(const orvane::core::ControllerInfo& info);

}  // namespace orvane_link

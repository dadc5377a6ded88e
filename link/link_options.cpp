/*
 * Finds the host binding for a controller, gives fixed words for link states and usage codes, and
 * fills a discovery row from a controller's description. It keeps no state of its own.
 */
#include "link/link_options.hpp"

namespace orvane_link {

// The result points into options.hostBindings, so it is valid only while that vector lives
// unchanged. The loop runs on after a match because a later entry replaces an earlier one.
const HostBinding* findHostBinding(const LinkOptions& options, std::string_view controllerId) {
    if (controllerId.empty()) return nullptr;
    const HostBinding* found = nullptr;
    for (const auto& binding : options.hostBindings) {
        if (!binding.controllerId.empty() && binding.controllerId == controllerId) found = &binding;
    }
    return found;
}

const char* linkStateName(LinkState state) {
    switch (state) {
        case LinkState::Stopped: return "Stopped";
        case LinkState::Scanning: return "Scanning";
        case LinkState::Starting: return "Starting";
        case LinkState::Running: return "Running";
        case LinkState::Stopping: return "Stopping";
        case LinkState::Failed: return "Failed";
    }
    return "Unknown";
}

const char* controllerUsageText(int availability) {
    switch (availability) {
        case 1: return "Idle";
        case 2: return "Active";
        case 3: return "Busy";
        default: return "Unknown";
    }
}

DiscoveredController makeDiscoveredController(const orvane::core::ControllerInfo& info) {
    DiscoveredController row;
    row.name = info.displayName;
    row.id = info.id;
    row.controllerType = info.controllerType;
    row.typeId = info.typeId;
    row.maxPointRate = info.maxPointRate;
    row.usage = controllerUsageText(info.availability);
    if (info.endpoint && !info.endpoint->host.empty()) {
        const std::string& host = info.endpoint->host;
        // A colon in the host marks an IPv6 address, which needs brackets to set the port apart:
        // "fe80::1" with port 80 gives "[fe80::1]:80". Port 0 gives the bare host, without
        // brackets.
        const bool v6 = host.find(':') != std::string::npos;
        row.address = info.endpoint->port == 0 ? host
                      : v6                     ? "[" + host + "]:" + std::to_string(info.endpoint->port)
                                               : host + ":" + std::to_string(info.endpoint->port);
    }
    return row;
}

}  // namespace orvane_link

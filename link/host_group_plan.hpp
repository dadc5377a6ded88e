#pragma once
// Host-group planning: which virtual controller host, and which instance of
// it, serves each linked target. The link runtime plans here, then starts or
// changes the hosts itself. No threads and no locks of its own: the functions
// read the process-wide host registry (which takes its own mutex) and are
// called without the runtime mutex held.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "link/link_options.hpp"
#include "link/orvane_target.hpp"
#include "virtual_controller/host.hpp"

namespace orvane_link {

// The targets one host instance is to serve.
struct LinkGroupPlan {
    virtual_controller::VirtualControllerHostInfo hostInfo;
    std::string instanceKey;
    std::unordered_map<std::string, std::string> options;
    std::vector<std::shared_ptr<OrvaneTarget>> targets;
    bool used = false;  // an update has matched a running host instance to it
};

// "Unknown virtual controller host "<id>"."
std::string unknownHostText(const std::string& id);

// The host the options name (virtualControllerId), else the registry's default.
std::optional<virtual_controller::VirtualControllerHostInfo> resolveDefaultHost(const LinkOptions& options);

// Groups targets into host instances in the order they first appear; fills
// `error` and returns nothing when a target's host is not registered.
std::optional<std::vector<LinkGroupPlan>> groupTargets(
    const std::vector<std::shared_ptr<OrvaneTarget>>& targets,
    const std::optional<virtual_controller::VirtualControllerHostInfo>& defaultHost, const LinkOptions& options,
    std::string& error);

// The first plan not yet used for that host, instance and options; null when there is none.
LinkGroupPlan* findUnusedPlan(std::vector<LinkGroupPlan>& plans, const std::string& hostId,
                              const std::string& instanceKey,
                              const std::unordered_map<std::string, std::string>& options);

}  // namespace orvane_link

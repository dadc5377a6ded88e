#pragma once
// Host-group planning: which virtual controller host, and which instance of
// it, serves each linked target, and which units a host's limit leaves out
// (decided from the units' ids and types, before any of them is connected).
// The link runtime plans here, then starts or changes the hosts itself. No threads and no locks of its own: the
// functions read the process-wide host registry (which takes its own mutex) and are called without the runtime mutex
// held.

#include <cstddef>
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
    std::vector<std::size_t> members;  // while grouping: the indexes of the entries grouped here
    bool used = false;                 // an update has matched a running host instance to it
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

// The entries (indexes, ascending) to leave out so that at most `limit` of
// `families` remain: one at a time from the family with the most entries left
// (of two as large, the one that appears later), each family its last ones.
// So a family's extra units never cost another family's.
std::vector<std::size_t> leftOutForLimit(const std::vector<std::string>& families, std::size_t limit);

// A unit as the fit sees it, before anything connects it.
struct PlannedUnit {
    std::string id;
    std::string controllerType;
};

// Which units the hosts will serve.
struct HostFit {
    std::vector<bool> served;        // one per unit
    std::vector<std::string> lines;  // one per host instance that left any out
};

// Groups `units` (in the order the operator sees them) as groupTargets
// groups targets, and leaves out of each host instance the units past its
// targetLimit, chosen by controller type as leftOutForLimit does. Each line
// names how many, of which types, and the first of their ids. Fills `error`
// and returns nothing when a unit's host is not registered.
std::optional<HostFit> fitUnitsToHosts(const std::vector<PlannedUnit>& units,
                                       const std::optional<virtual_controller::VirtualControllerHostInfo>& defaultHost,
                                       const LinkOptions& options, std::string& error);

// The first plan not yet used for that host, instance and options; null when there is none.
LinkGroupPlan* findUnusedPlan(std::vector<LinkGroupPlan>& plans, const std::string& hostId,
                              const std::string& instanceKey,
                              const std::unordered_map<std::string, std::string>& options);

}  // namespace orvane_link

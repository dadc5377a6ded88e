#include "link/host_group_plan.hpp"

#include <algorithm>

namespace orvane_link {

namespace vc = orvane_link::virtual_controller;

namespace {

// The host a target's binding names, else the default; `askedId` is the id asked for.
std::optional<vc::VirtualControllerHostInfo> hostFor(const HostBinding* binding,
                                                     const std::optional<vc::VirtualControllerHostInfo>& defaultHost,
                                                     const LinkOptions& options, std::string& askedId) {
    if (binding && !binding->hostId.empty()) {
        askedId = binding->hostId;
        return vc::findVirtualControllerHost(binding->hostId);
    }
    askedId = options.virtualControllerId;
    return defaultHost;
}

// The binding's key, else one instance per target or one per host.
std::string instanceKeyFor(const HostBinding* binding, const vc::VirtualControllerHostInfo& host,
                           const std::string& targetId) {
    if (binding && !binding->instanceKey.empty()) return binding->instanceKey;
    return host.instancePerTarget ? targetId : host.id;
}

}  // namespace

std::string unknownHostText(const std::string& id) { return "Unknown virtual controller host \"" + id + "\"."; }

std::optional<vc::VirtualControllerHostInfo> resolveDefaultHost(const LinkOptions& options) {
    if (!options.virtualControllerId.empty()) return vc::findVirtualControllerHost(options.virtualControllerId);
    return vc::defaultVirtualControllerHost();
}

std::optional<std::vector<LinkGroupPlan>> groupTargets(const std::vector<std::shared_ptr<OrvaneTarget>>& targets,
                                                       const std::optional<vc::VirtualControllerHostInfo>& defaultHost,
                                                       const LinkOptions& options, std::string& error) {
    std::vector<LinkGroupPlan> plans;
    for (const auto& target : targets) {
        const auto& id = target->info().id;
        const HostBinding* binding = findHostBinding(options, id);
        std::string askedId;
        const auto host = hostFor(binding, defaultHost, options, askedId);
        if (!host) {
            error = askedId.empty() ? "No virtual controller hosts are registered." : unknownHostText(askedId);
            return std::nullopt;
        }
        const std::string key = instanceKeyFor(binding, *host, id);
        const auto& hostOptions = binding ? binding->options : options.virtualControllerOptions;
        LinkGroupPlan* plan = findUnusedPlan(plans, host->id, key, hostOptions);
        if (!plan) plan = &plans.emplace_back(LinkGroupPlan{*host, key, hostOptions, {}, false});
        plan->targets.push_back(target);
    }
    return plans;
}

LinkGroupPlan* findUnusedPlan(std::vector<LinkGroupPlan>& plans, const std::string& hostId,
                              const std::string& instanceKey,
                              const std::unordered_map<std::string, std::string>& options) {
    auto plan = std::find_if(plans.begin(), plans.end(), [&](const LinkGroupPlan& p) {
        return !p.used && p.hostInfo.id == hostId && p.instanceKey == instanceKey && p.options == options;
    });
    return plan == plans.end() ? nullptr : &*plan;
}

}  // namespace orvane_link

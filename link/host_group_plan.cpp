/*
 * Sorts targets or planned units into host instances and picks which units stay out when an
 * instance serves only so many. groupTargets and fitUnitsToHosts both reduce their input to ids
 * and go through groupIds, so the same ids and options give the same split on either path. A
 * target's own binding comes before the default host at each choice. No state is kept between
 * calls; a host that cannot be resolved comes back as nullopt with the text in `error`.
 */
#include "link/host_group_plan.hpp"

#include <algorithm>

namespace orvane_link {

namespace vc = orvane_link::virtual_controller;

namespace {

// The host a target's binding names, else the default; `askedId` is the id asked for.
std::optional<vc::VirtualControllerHostInfo> hostFor(const HostBinding* binding,
                                                     const std::optional<vc::VirtualControllerHostInfo>& defaultHost,
                                                     const LinkOptions& options, std::string& askedId) {
    // A binding without a host id may still carry a key or options, so it falls through to the
    // default host.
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
    // Units that end with equal keys can share one instance: unbound targets "a" and "b" both get
    // the host's id, or "a" and "b" apart when the host wants an instance per target.
    if (binding && !binding->instanceKey.empty()) return binding->instanceKey;
    return host.instancePerTarget ? targetId : host.id;
}

// Groups units by id into host instances in the order they first appear;
// each plan's `members` are the units' indexes.
std::optional<std::vector<LinkGroupPlan>> groupIds(const std::vector<std::string>& ids,
                                                   const std::optional<vc::VirtualControllerHostInfo>& defaultHost,
                                                   const LinkOptions& options, std::string& error) {
    std::vector<LinkGroupPlan> plans;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const HostBinding* binding = findHostBinding(options, ids[k]);
        std::string askedId;
        const auto host = hostFor(binding, defaultHost, options, askedId);
        // One id without a host fails the whole grouping; plans built so far are dropped.
        if (!host) {
            error = askedId.empty() ? "No virtual controller hosts are registered." : unknownHostText(askedId);
            return std::nullopt;
        }
        const std::string key = instanceKeyFor(binding, *host, ids[k]);
        // A binding's options replace the general ones whole, with no merge: a bound target with
        // an empty map gets no general option.
        const auto& hostOptions = binding ? binding->options : options.virtualControllerOptions;
        // Options are part of the match, so the same host and key with different options make two
        // plans. The pointer holds only until the next emplace_back, hence a fresh search for each
        // id.
        LinkGroupPlan* plan = findUnusedPlan(plans, host->id, key, hostOptions);
        if (!plan) plan = &plans.emplace_back(LinkGroupPlan{*host, key, hostOptions, {}, {}, false});
        plan->members.push_back(k);
    }
    return plans;
}

// "<host> serves at most <limit> controllers: <n> left out (<type> <n>, ...): <ids>[ and <n> more]"
std::string leftOutLine(const std::string& hostName, std::size_t limit, const std::vector<const PlannedUnit*>& out) {
    // Enough ids to find them in the log; the count says the rest.
    constexpr std::size_t kNamedIds = 8;
    // `types` and `counts` run in parallel: the same index is the same type.
    std::vector<std::string> types;
    std::vector<std::size_t> counts;
    std::string ids;
    for (std::size_t n = 0; n < out.size(); ++n) {
        const auto at = std::find(types.begin(), types.end(), out[n]->controllerType);
        if (at == types.end()) {
            types.push_back(out[n]->controllerType);
            counts.push_back(1);
        } else {
            ++counts[static_cast<std::size_t>(at - types.begin())];
        }
        if (n < kNamedIds) ids += (n == 0 ? "" : ", ") + out[n]->id;
    }
    std::string line = hostName + " serves at most " + std::to_string(limit) +
                       " controllers: " + std::to_string(out.size()) + " left out (";
    for (std::size_t f = 0; f < types.size(); ++f) {
        line += (f == 0 ? "" : ", ") + types[f] + " " + std::to_string(counts[f]);
    }
    line += "): " + ids;
    if (out.size() > kNamedIds) line += " and " + std::to_string(out.size() - kNamedIds) + " more";
    return line;
}

}  // namespace

std::string unknownHostText(const std::string& id) { return "Unknown virtual controller host \"" + id + "\"."; }

// An id that is set but not registered gives nullopt, not the registered default. That becomes an
// error only once a target without a host of its own needs it.
std::optional<vc::VirtualControllerHostInfo> resolveDefaultHost(const LinkOptions& options) {
    if (!options.virtualControllerId.empty()) return vc::findVirtualControllerHost(options.virtualControllerId);
    return vc::defaultVirtualControllerHost();
}

std::optional<std::vector<LinkGroupPlan>> groupTargets(const std::vector<std::shared_ptr<OrvaneTarget>>& targets,
                                                       const std::optional<vc::VirtualControllerHostInfo>& defaultHost,
                                                       const LinkOptions& options, std::string& error) {
    std::vector<std::string> ids;
    ids.reserve(targets.size());
    for (const auto& target : targets) ids.push_back(target->info().id);
    auto plans = groupIds(ids, defaultHost, options, error);
    if (!plans) return std::nullopt;
    for (auto& plan : *plans) {
        // Indexes refer to the caller's vector, so they are swapped for the targets themselves and
        // cleared before the plans leave.
        for (const auto k : plan.members) plan.targets.push_back(targets[k]);
        plan.members.clear();
    }
    return plans;
}

// Takes entries one by one from whichever family is largest at that moment, so small families are
// spared. For A A A B B and limit 3, kept goes 3,2 to 2,2 to 2,1 and the result is indexes 2 and
// 4. A limit of 0 here leaves everything out.
std::vector<std::size_t> leftOutForLimit(const std::vector<std::string>& families, std::size_t limit) {
    if (families.size() <= limit) return {};
    // Families in order of first appearance, with their entries in order.
    std::vector<std::string> order;
    std::vector<std::vector<std::size_t>> members;
    for (std::size_t k = 0; k < families.size(); ++k) {
        const auto at = std::find(order.begin(), order.end(), families[k]);
        if (at == order.end()) {
            order.push_back(families[k]);
            members.push_back({k});
        } else {
            members[static_cast<std::size_t>(at - order.begin())].push_back(k);
        }
    }
    std::vector<std::size_t> kept(order.size());
    for (std::size_t f = 0; f < order.size(); ++f) kept[f] = members[f].size();
    for (std::size_t excess = families.size() - limit; excess > 0; --excess) {
        std::size_t largest = 0;
        for (std::size_t f = 1; f < kept.size(); ++f) {
            // `>=` makes the later family give way on a tie. The largest count is above zero while
            // there is excess, so the decrement cannot wrap.
            if (kept[f] >= kept[largest]) largest = f;
        }
        --kept[largest];
    }
    std::vector<std::size_t> out;
    for (std::size_t f = 0; f < order.size(); ++f) {
        // The tail of each family goes; its earliest entries stay.
        out.insert(out.end(), members[f].begin() + static_cast<std::ptrdiff_t>(kept[f]), members[f].end());
    }
    // Collected family by family, so sorting restores the input order, which the log line's first
    // ids follow.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<HostFit> fitUnitsToHosts(const std::vector<PlannedUnit>& units,
                                       const std::optional<vc::VirtualControllerHostInfo>& defaultHost,
                                       const LinkOptions& options, std::string& error) {
    std::vector<std::string> ids;
    ids.reserve(units.size());
    for (const auto& unit : units) ids.push_back(unit.id);
    const auto plans = groupIds(ids, defaultHost, options, error);
    if (!plans) return std::nullopt;
    HostFit fit;
    fit.served.assign(units.size(), true);
    for (const auto& plan : *plans) {
        // No limit function, or a result of 0, means unlimited. The plan's own options are passed,
        // so two instances of one host may have different limits.
        const std::size_t limit = plan.hostInfo.targetLimit ? plan.hostInfo.targetLimit(plan.options) : 0;
        if (limit == 0 || plan.members.size() <= limit) continue;
        std::vector<std::string> families;
        families.reserve(plan.members.size());
        for (const auto k : plan.members) families.push_back(units[k].controllerType);
        std::vector<const PlannedUnit*> out;
        for (const auto n : leftOutForLimit(families, limit)) {
            // `n` counts within this plan's members, so it goes through `members` to reach the
            // unit's index.
            fit.served[plan.members[n]] = false;
            out.push_back(&units[plan.members[n]]);
        }
        fit.lines.push_back(leftOutLine(plan.hostInfo.displayName, limit, out));
    }
    return fit;
}

// Plans marked used are passed over, so a caller that marks what it takes finds the next equal
// plan. The result points into `plans` and is lost when the vector grows; null when nothing
// matches.
LinkGroupPlan* findUnusedPlan(std::vector<LinkGroupPlan>& plans, const std::string& hostId,
                              const std::string& instanceKey,
                              const std::unordered_map<std::string, std::string>& options) {
    auto plan = std::find_if(plans.begin(), plans.end(), [&](const LinkGroupPlan& p) {
        return !p.used && p.hostInfo.id == hostId && p.instanceKey == instanceKey && p.options == options;
    });
    return plan == plans.end() ? nullptr : &*plan;
}

}  // namespace orvane_link

/*
 * Builds one manager for each enabled controller family from a registry's registrations, then
 * passes discovery, controller requests and shutdown on to those managers. The build step fills
 * managers_, which owns the managers in creation order, and managersByTypeId_, which holds plain
 * pointers to the same objects for lookup. Discovery stamps each result with its manager's typeId,
 * and getController follows that stamp back to the manager. Two thread-local pointers let code
 * deeper in a call read the bound it works under. Shutdown empties both containers, so later calls
 * find no manager.
 */
#include "core/registry/controller_manager_set.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "platform/alt_signal_stack.hpp"
#include "platform/thread_name.hpp"

namespace orvane::core {

namespace {

// Thread-local, so passes running on different threads cannot see or overwrite each other's bound.
thread_local const DiscoveryBound* tCurrentBound = nullptr;
thread_local const DiscoveryBound* tStartBound = nullptr;

// Restores the earlier pointer instead of null, so a nested pass gives the outer one its bound
// back. Only the address is kept: the bound must outlive this object.
class ScopedBound {
public:
    explicit ScopedBound(const DiscoveryBound& bound) : previous_(tCurrentBound) { tCurrentBound = &bound; }
    ~ScopedBound() { tCurrentBound = previous_; }
    ScopedBound(const ScopedBound&) = delete;
    ScopedBound& operator=(const ScopedBound&) = delete;

private:
    const DiscoveryBound* previous_;
};

}  // namespace

const DiscoveryBound* currentDiscoveryBound() { return tCurrentBound; }

const DiscoveryBound* currentStartBound() { return tStartBound; }

// Keeps the address, not a copy, so the bound must outlive this object. Destroy it on the thread
// that made it, innermost first, or the wrong pointer is restored.
ScopedStartBound::ScopedStartBound(const DiscoveryBound& bound) : previous_(tStartBound) { tStartBound = &bound; }

ScopedStartBound::~ScopedStartBound() { tStartBound = previous_; }

std::string controllerTypeClaimLine(const std::string& family, const std::vector<std::string>& typeIds,
                                    const std::string& chosen) {
    std::string names;
    for (std::size_t i = 0; i < typeIds.size(); ++i) {
        // Three ids give "a, b and c", two give "a and b": only the last one is joined with " and
        // ".
        if (i != 0) names += i + 1 == typeIds.size() ? " and " : ", ";
        names += typeIds[i];
    }
    return "Controller type \"" + family + "\" is claimed by " + names + "; " + chosen +
           " is used, another only when it is chosen as the family's driver";
}

ControllerManagerSet::ControllerManagerSet(const ControllerManagerSetConfig& config)
    : ControllerManagerSet(config, controllerTypeRegistry()) {}

ControllerManagerSet::ControllerManagerSet(const ControllerManagerSetConfig& config, ControllerTypeRegistry& registry) {
    build(config, registry);
}

ControllerManagerSet::~ControllerManagerSet() {
    if (!shutDown_) shutdownManagers();
}

void ControllerManagerSet::build(const ControllerManagerSetConfig& config, ControllerTypeRegistry& registry) {
    // The scan happens inside registrations(), before the list is read.
    const std::vector<ControllerTypeRegistration> registrations = registry.registrations();

    ControllerDriverChoices preferences = registry.storedDriverChoices();
    // An override replaces the stored choice for its family even when it names no candidate; the
    // stored choice is then not tried and selection falls to the default.
    for (const auto& [family, typeId] : config.driverOverrides) preferences[family] = typeId;

    // Candidates per family in registration order; families in name order so
    // creation (and so shutdown) order does not depend on hashing.
    std::map<std::string, std::vector<const ControllerTypeRegistration*>> candidates;
    for (const auto& registration : registrations) {
        if (!registration.factory) continue;
        if (config.disabledTypes.count(registration.controllerType) != 0) continue;
        // These pointers refer to elements of the local registrations copy, which must stay
        // unchanged until the build ends.
        candidates[registration.controllerType].push_back(&registration);
    }

    for (const auto& [family, list] : candidates) {
        const ControllerTypeRegistration* chosen = nullptr;
        bool byChoice = false;
        if (auto preferred = preferences.find(family); preferred != preferences.end()) {
            for (const auto* candidate : list) {
                if (candidate->typeId == preferred->second) {
                    chosen = candidate;
                    byChoice = true;
                    break;
                }
            }
        }
        // Also reached when a preferred typeId is not among the candidates, for example because
        // its plugin did not load.
        if (chosen == nullptr) {
            for (const auto* candidate : list) {
                if (candidate->isDefault) {
                    chosen = candidate;
                    break;
                }
            }
        }
        if (chosen == nullptr) {
            // Between registrations that are not built in, an order that does
            // not depend on which package was installed or loaded first.
            chosen = *std::min_element(list.begin(), list.end(),
                                       [](const auto* a, const auto* b) { return a->typeId < b->typeId; });
        }
        // A choice that matched no candidate leaves byChoice false, so the claim is still logged.
        // The ids are sorted to keep the text independent of load order.
        if (!byChoice && list.size() > 1) {
            std::vector<std::string> typeIds;
            for (const auto* candidate : list) typeIds.push_back(candidate->typeId);
            std::sort(typeIds.begin(), typeIds.end());
            log::logError(controllerTypeClaimLine(family, typeIds, chosen->typeId));
        }

        std::unique_ptr<AbstractControllerManager> manager = chosen->factory();
        // No other candidate is tried: the family stays without a manager.
        if (!manager) continue;
        // A manager that reports another family is shut down before its pointer goes out of scope,
        // the same order shutdownManagers keeps.
        if (manager->typeName() != family) {
            manager->shutdown();
            continue;
        }
        // Taken before the move below empties the pointer. The address stays valid when managers_
        // grows, because only the owning pointers move, not the managers.
        managersByTypeId_[chosen->typeId] = manager.get();
        managers_.push_back({chosen->typeId, std::move(manager)});
    }
}

std::vector<std::unique_ptr<ControllerInfo>> ControllerManagerSet::discoverAll(const DiscoveryBound& bound) {
    // Asked at the same time: a manager that takes its whole time (a plugin
    // whose discover hangs) delays no other family.
    std::vector<std::vector<std::unique_ptr<ControllerInfo>>> found(managers_.size());
    // Each call writes only its own slot of found, which has its full size beforehand, so the
    // threads need no lock. A manager that throws a std::exception leaves its slot empty and the
    // others unaffected.
    const auto ask = [&](std::size_t index) {
        const ManagerEntry& entry = managers_[index];
        if (!entry.manager) return;
        // Set inside ask because the pointer is per thread: a new asker thread would otherwise
        // read null.
        ScopedBound scoped(bound);
        try {
            found[index] = entry.manager->discover();
        } catch (const std::exception& e) {
            log::logErrorJoined("Discovery of", entry.typeId, "failed:", e.what());
        }
    };
    std::vector<std::thread> askers;
    // Starts at 1 because manager 0 is asked on the calling thread once the others are under way:
    // three managers need two extra threads, one needs none.
    for (std::size_t index = 1; index < managers_.size(); ++index) {
        try {
            askers.emplace_back([&ask, index] {
                platform::setCurrentThreadName("discover");
                const platform::AltSignalStack altStack;
                ask(index);
            });
        } catch (const std::system_error&) {
            ask(index);  // no thread to spare: asked on this one
        }
    }
    if (!managers_.empty()) ask(0);
    // The threads hold references to found, ask and the bound, so they must end before any of
    // these goes away.
    for (auto& asker : askers) asker.join();

    std::vector<std::unique_ptr<ControllerInfo>> all;
    // Merged by index, so the result order does not depend on which manager answered first.
    for (std::size_t index = 0; index < managers_.size(); ++index) {
        for (auto& info : found[index]) {
            if (!info) continue;
            info->typeId = managers_[index].typeId;
            all.push_back(std::move(info));
        }
    }
    return all;
}

// Relies on the typeId that discoverAll stamped: an info without one, or one whose manager is
// gone, gives an empty pointer.
std::shared_ptr<LaserController> ControllerManagerSet::getController(const ControllerInfo& info) {
    if (info.typeId.empty()) return {};
    auto it = managersByTypeId_.find(info.typeId);
    if (it == managersByTypeId_.end() || it->second == nullptr) return {};
    auto controller = it->second->getController(info);
    if (controller) controller->setIdentity(info.id, info.displayName);
    return controller;
}

void ControllerManagerSet::shutdown() {
    if (shutDown_) return;
    shutdownManagers();
}

// Every manager is shut down before the first is destroyed, and the lookup map is cleared in
// between so that it holds no pointer to a destroyed manager. Setting shutDown_ keeps the
// destructor from repeating the work.
void ControllerManagerSet::shutdownManagers() {
    for (auto it = managers_.rbegin(); it != managers_.rend(); ++it) {
        if (it->manager) it->manager->shutdown();
    }
    managersByTypeId_.clear();
    for (auto& entry : managers_) entry.manager.reset();
    managers_.clear();
    shutDown_ = true;
}

std::vector<std::string> ControllerManagerSet::managerTypeIds() const {
    std::vector<std::string> ids;
    ids.reserve(managers_.size());
    for (const auto& entry : managers_) ids.push_back(entry.typeId);
    return ids;
}

// The set keeps ownership; the pointer is valid only until shutdown.
AbstractControllerManager* ControllerManagerSet::managerFor(const std::string& typeId) const {
    auto it = managersByTypeId_.find(typeId);
    return it == managersByTypeId_.end() ? nullptr : it->second;
}

}  // namespace orvane::core

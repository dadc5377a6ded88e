#pragma once
// The live managers of one configuration: one manager per controller family
// that is not disabled, made by the registration chosen for that family.
//
// Choosing a family's registration: the driver choice (the caller's override,
// else the plugin store's) when it names one of the family's candidates; else
// the first default candidate (a built-in family keeps its type); else the
// candidate whose typeId is first in byte order. A family claimed by several
// registrations without a choice is said once per build with every typeId.
// Families are built in byte order of their names; shutdown runs in reverse.
//
// No lock: the owner serializes construction, discovery, controller requests
// and shutdown. Each manager guards its own controller registry. discoverAll
// asks every manager at once, each on a thread of its own, and joins them all.

#include "core/registry/controller_type_registry.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::platform {
class Interrupt;
}

namespace orvane::core {

// What bounds one discovery pass: a deadline on the steady clock seam (0:
// none) and a cancel flag (may be null). A manager whose discover can block
// (a plugin's) reads it through currentDiscoveryBound() and returns in time.
struct DiscoveryBound {
    std::int64_t deadlineNs = 0;
    const platform::Interrupt* cancel = nullptr;
};
// The bound of the discoverAll pass the calling thread serves; null outside one.
const DiscoveryBound* currentDiscoveryBound();
// The bound of the controller start (getController) the calling thread
// serves: a manager whose start waits for code of its own (a plugin's
// connect) returns by its deadline or its cancel; null outside one.
const DiscoveryBound* currentStartBound();
class ScopedStartBound {
public:
    explicit ScopedStartBound(const DiscoveryBound& bound);
    ~ScopedStartBound();
    ScopedStartBound(const ScopedStartBound&) = delete;
    ScopedStartBound& operator=(const ScopedStartBound&) = delete;

private:
    const DiscoveryBound* previous_;
};

// The line that names a family claimed by several registrations (built in one
// place so that it can be checked and escaped as one text).
std::string controllerTypeClaimLine(const std::string& family, const std::vector<std::string>& typeIds,
                                    const std::string& chosen);

struct ControllerManagerSetConfig {
    std::set<std::string> disabledTypes{"IDN"};  // families left out
    // The caller's driver choices (family -> typeId); they win over the store's.
    std::unordered_map<std::string, std::string> driverOverrides;
};

class ControllerManagerSet {
public:
    // Built from the process-wide registry (plugin directories scanned first).
    explicit ControllerManagerSet(const ControllerManagerSetConfig& config);
    ControllerManagerSet(const ControllerManagerSetConfig& config, ControllerTypeRegistry& registry);
    ~ControllerManagerSet();
    ControllerManagerSet(const ControllerManagerSet&) = delete;
    ControllerManagerSet& operator=(const ControllerManagerSet&) = delete;

    // Every manager's discoveries in manager order, each stamped with the
    // typeId of the manager that produced it. The managers are asked at the
    // same time, under `bound`.
    std::vector<std::unique_ptr<ControllerInfo>> discoverAll(const DiscoveryBound& bound = {});
    // The controller for an info through the manager of its typeId; empty
    // when none. Sets the controller's identity on every call.
    std::shared_ptr<LaserController> getController(const ControllerInfo& info);
    // Shuts the managers down, last created first, then destroys them. Once.
    void shutdown();

    // The typeIds of the managers in creation order.
    std::vector<std::string> managerTypeIds() const;
    AbstractControllerManager* managerFor(const std::string& typeId) const;

private:
    struct ManagerEntry {
        std::string typeId;
        std::unique_ptr<AbstractControllerManager> manager;
    };

    void build(const ControllerManagerSetConfig& config, ControllerTypeRegistry& registry);
    void shutdownManagers();

    std::vector<ManagerEntry> managers_;
    std::unordered_map<std::string, AbstractControllerManager*> managersByTypeId_;
    bool shutDown_ = false;
};

}  // namespace orvane::core

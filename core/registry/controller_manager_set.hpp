#pragma once
// The live managers of one configuration: one manager per controller family
// that is not disabled, made by the registration chosen for that family.
//
// Choosing a family's registration: the driver choice (the caller's override,
// else the plugin store's) when it names one of the family's candidates; else
// the first default candidate; else the only candidate; else no manager.
// Families are built in byte order of their names; shutdown runs in reverse.
//
// No lock: the owner serializes construction, discovery, controller requests
// and shutdown. Each manager guards its own controller registry.

#include "core/registry/controller_type_registry.hpp"

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::core {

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
    // typeId of the manager that produced it.
    std::vector<std::unique_ptr<ControllerInfo>> discoverAll();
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

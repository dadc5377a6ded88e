#include "core/registry/controller_manager_set.hpp"

#include <map>

namespace orvane::core {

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
    for (const auto& [family, typeId] : config.driverOverrides) preferences[family] = typeId;

    // Candidates per family in registration order; families in name order so
    // creation (and so shutdown) order does not depend on hashing.
    std::map<std::string, std::vector<const ControllerTypeRegistration*>> candidates;
    for (const auto& registration : registrations) {
        if (!registration.factory) continue;
        if (config.disabledTypes.count(registration.controllerType) != 0) continue;
        candidates[registration.controllerType].push_back(&registration);
    }

    for (const auto& [family, list] : candidates) {
        const ControllerTypeRegistration* chosen = nullptr;
        if (auto preferred = preferences.find(family); preferred != preferences.end()) {
            for (const auto* candidate : list) {
                if (candidate->typeId == preferred->second) {
                    chosen = candidate;
                    break;
                }
            }
        }
        if (chosen == nullptr) {
            for (const auto* candidate : list) {
                if (candidate->isDefault) {
                    chosen = candidate;
                    break;
                }
            }
        }
        if (chosen == nullptr && list.size() == 1) chosen = list.front();
        if (chosen == nullptr) continue;  // several non-default drivers and no usable choice

        std::unique_ptr<AbstractControllerManager> manager = chosen->factory();
        if (!manager) continue;
        if (manager->typeName() != family) {
            manager->shutdown();
            continue;
        }
        managersByTypeId_[chosen->typeId] = manager.get();
        managers_.push_back({chosen->typeId, std::move(manager)});
    }
}

std::vector<std::unique_ptr<ControllerInfo>> ControllerManagerSet::discoverAll() {
    std::vector<std::unique_ptr<ControllerInfo>> all;
    for (auto& entry : managers_) {
        if (!entry.manager) continue;
        auto found = entry.manager->discover();
        for (auto& info : found) {
            if (!info) continue;
            info->typeId = entry.typeId;
            all.push_back(std::move(info));
        }
    }
    return all;
}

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

AbstractControllerManager* ControllerManagerSet::managerFor(const std::string& typeId) const {
    auto it = managersByTypeId_.find(typeId);
    return it == managersByTypeId_.end() ? nullptr : it->second;
}

}  // namespace orvane::core

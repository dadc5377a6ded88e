#pragma once
// Controller managers: one per controller family. A manager discovers the
// controllers of its family and turns a discovered ControllerInfo into a
// running controller, keeping at most one live controller per key so that
// whoever asks again gets the same object while somebody still holds it.
//
// ControllerManagerBase owns the registry of live controllers (weak
// references: the registry never keeps a controller alive) and implements
// get-or-create, release and shutdown once; a family supplies discovery,
// creation and start.
//
// The registry mutex guards only the registry. controllerMatches and
// createController run with it held (they must not call back into the
// manager); start, update, stop, remove, onControllerRemoved, stopDiscovery
// and clearDiscovered run with it released and may block.

#include "core/laser_controller.hpp"
#include "core/laser_point.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace orvane::core {

class AbstractControllerManager {
public:
    virtual ~AbstractControllerManager() = default;

    // Controllers of the family visible now, each described by the family's info type.
    virtual std::vector<std::unique_ptr<ControllerInfo>> discover() = 0;
    // The family name ("EtherDream", "Helios", "IDN", ... or a plugin's controller type).
    virtual std::string_view typeName() const = 0;
    // Gets or creates (and starts) the controller for a discovered controller;
    // empty when none.
    virtual std::shared_ptr<LaserController> getController(const ControllerInfo& info) = 0;
    // Forgets a controller, stopping it when it is still alive. True only when it was.
    virtual bool releaseController(std::string_view id) = 0;
    // Stops discovery and every live controller of the family.
    virtual void shutdown() = 0;
};

// 0 started, 1 failed; any other value counts as started.
using StartResult = int;
inline constexpr StartResult kStartOk = 0;
inline constexpr StartResult kStartFailed = 1;

template <typename Controller>
struct GetOrCreateResult {
    std::shared_ptr<Controller> controller;
    bool created = false;  // true only when this call made the controller
};

template <typename Info, typename Controller, typename Key = std::string>
class ControllerManagerBase : public AbstractControllerManager {
    static_assert(std::is_base_of_v<ControllerInfo, Info>, "Info must derive from ControllerInfo");
    static_assert(std::is_base_of_v<LaserController, Controller>, "Controller must derive from LaserController");
    static_assert(std::is_same_v<Key, std::string>, "controllers are keyed by text");

public:
    using InfoType = Info;
    using ControllerType = Controller;
    using ControllerMap = std::unordered_map<std::string, std::shared_ptr<Controller>>;

    explicit ControllerManagerBase(std::string typeName) : typeName_(std::move(typeName)) {}
    // Stops nothing: a family's own destructor stops its discovery and closes
    // its live controllers first (liveControllers(true)).
    ~ControllerManagerBase() override = default;

    std::string_view typeName() const override { return typeName_; }

    std::shared_ptr<LaserController> getController(const ControllerInfo& info) override {
        const auto* familyInfo = dynamic_cast<const Info*>(&info);
        if (familyInfo == nullptr) return {};
        const std::string key = controllerKey(*familyInfo);
        GetOrCreateResult<Controller> result = getOrCreateController(key, *familyInfo);
        if (!result.controller) return {};
        if (result.created) {
            if (startController(*result.controller, *familyInfo) == kStartFailed) {
                {
                    std::lock_guard lock(registryMutex_);
                    // Only forget our own entry: a concurrent caller may
                    // already have replaced it.
                    auto it = registry_.find(key);
                    if (it != registry_.end()) {
                        auto current = it->second.lock();
                        if (!current || current == result.controller) registry_.erase(it);
                    }
                }
                return {};
            }
            return result.controller;
        }
        updateController(*result.controller, *familyInfo);
        return result.controller;
    }

    bool releaseController(std::string_view id) override {
        const std::string key(id);
        std::shared_ptr<Controller> controller;
        {
            std::lock_guard lock(registryMutex_);
            auto it = registry_.find(key);
            if (it == registry_.end()) return false;
            controller = it->second.lock();
            registry_.erase(it);
        }
        if (!controller) return false;
        removeController(key, *controller);
        return true;
    }

    void shutdown() override {
        stopDiscovery();
        ControllerMap live = liveControllers(true);
        for (auto& [key, controller] : live) {
            stopController(*controller);
            onControllerRemoved(key, *controller);
        }
        live.clear();
        clearDiscovered();
    }

protected:
    // --- registry operations ---

    GetOrCreateResult<Controller> getOrCreateController(const std::string& key, const Info& info) {
        std::lock_guard lock(registryMutex_);
        auto it = registry_.find(key);
        if (it != registry_.end()) {
            if (auto existing = it->second.lock()) {
                if (controllerMatches(*existing, info)) return {std::move(existing), false};
            }
            // Expired, or no longer matching: a live controller that does not
            // match lives on with whoever holds it; the registry forgets it.
            registry_.erase(it);
        }
        std::shared_ptr<Controller> created = createController(info);
        if (!created) return {};
        registry_.emplace(key, created);
        return {std::move(created), true};
    }

    std::shared_ptr<Controller> findController(const std::string& key) {
        std::lock_guard lock(registryMutex_);
        auto it = registry_.find(key);
        if (it == registry_.end()) return {};
        auto controller = it->second.lock();
        if (!controller) registry_.erase(it);
        return controller;
    }

    // Every live registry entry; expired entries are dropped, and with `clear`
    // the registry is emptied.
    ControllerMap liveControllers(bool clear) {
        std::lock_guard lock(registryMutex_);
        ControllerMap live;
        for (auto it = registry_.begin(); it != registry_.end();) {
            if (auto controller = it->second.lock()) {
                live.emplace(it->first, std::move(controller));
                ++it;
            } else {
                it = registry_.erase(it);
            }
        }
        if (clear) registry_.clear();
        return live;
    }

    // --- family operations ---

    virtual std::string controllerKey(const Info& info) const { return info.id; }
    virtual std::shared_ptr<Controller> createController(const Info& info) = 0;
    virtual bool controllerMatches(Controller& /*controller*/, const Info& /*info*/) { return true; }
    virtual StartResult startController(Controller& controller, const Info& info) = 0;
    virtual void updateController(Controller& /*controller*/, const Info& /*info*/) {}
    virtual void stopDiscovery() {}
    virtual void clearDiscovered() {}
    virtual void stopController(Controller& controller) { controller.stopThread(); }
    virtual void removeController(const std::string& key, Controller& controller) {
        stopController(controller);
        onControllerRemoved(key, controller);
    }
    virtual void onControllerRemoved(const std::string& /*key*/, Controller& /*controller*/) {}

private:
    std::string typeName_;
    std::mutex registryMutex_;
    std::unordered_map<std::string, std::weak_ptr<Controller>> registry_;
};

}  // namespace orvane::core

#pragma once
// HeliosManager: the "Helios" family. Discovery enumerates the Helios USB
// devices under the shared usbMutex, labels each (stored name, else cached
// label, else one built from serial or USB path), renames devices whose
// stored name is empty or duplicated, and lists devices held elsewhere as
// Busy. Controllers are keyed by USB path.
//
// Threads: discover runs on a scan or start task; the base registry is read
// only for a snapshot. Lock order: the registry mutex, then usbMutex (create);
// controllers take usbMutex only after their deviceMutex. labelCache is used
// under usbMutex, except by clearDiscovered once the controllers are stopped.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/registry/controller_manager.hpp"
#include "drivers/helios/helios_controller.hpp"
#include "drivers/helios_common/helios_points.hpp"
#include "platform/usb/usb.hpp"

namespace orvane::helios {

// The process's one libusb context (shared with the other USB family; it
// lives until the process ends), or empty (logged).
std::shared_ptr<usb::Context> createUsbContext();

// The stored string descriptor, trimmed; empty for a null handle, index 0 or a failure.
std::string readStringDescriptor(usb::DeviceHandle* handle, std::uint8_t index);

class HeliosManager : public core::ControllerManagerBase<HeliosControllerInfo, HeliosController> {
public:
    HeliosManager();
    // With a given USB stack (tests); an empty one makes an empty family.
    explicit HeliosManager(std::shared_ptr<usb::Context> usbContext);
    ~HeliosManager() override;

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() override;
    std::vector<HeliosControllerInfo> collectDiscoveredControllers(const std::set<std::string>& busyPaths);

protected:
    std::string controllerKey(const HeliosControllerInfo& info) const override { return info.usbPath; }
    std::shared_ptr<HeliosController> createController(const HeliosControllerInfo& info) override;
    bool controllerMatches(HeliosController& controller, const HeliosControllerInfo& info) override;
    core::StartResult startController(HeliosController& controller, const HeliosControllerInfo& info) override;
    void updateController(HeliosController& controller, const HeliosControllerInfo& info) override;
    void clearDiscovered() override;
    void removeController(const std::string& key, HeliosController& controller) override;
    void onControllerRemoved(const std::string& key, HeliosController& controller) override;

private:
    struct Candidate;
    std::vector<HeliosControllerInfo> labelCandidates(std::vector<Candidate>& main, std::vector<Candidate>& busy);
    void renameIfNeeded(Candidate& candidate, std::size_t index, std::string& label, bool& attempted,
                        const std::set<std::string>& usedLabels);

    std::shared_ptr<std::mutex> usbMutex_;
    std::unordered_map<std::string, std::string> labelCache_;
    std::shared_ptr<usb::Context> usbContext_;
};

}  // namespace orvane::helios

#pragma once
// LaserCubeUsbManager: the "LaserCubeUSB" family. Discovery lists every
// LaserCube with a readable serial; a device a healthy controller of ours
// holds is listed Idle without being touched, any other is probed (open,
// claim both interfaces) to tell Idle from Busy. Controllers are keyed by
// serial, connected on the thread that obtains them and then started.
//
// Threads: discover on a scan or start task (registry mutex for the snapshot
// only); controllers as in lasercube_usb_controller.hpp.

#include <memory>
#include <vector>

#include "core/registry/controller_manager.hpp"
#include "drivers/lasercubeusb/lasercube_usb_controller.hpp"
#include "drivers/lasercubeusb/lasercube_usb_info.hpp"
#include "platform/usb/usb.hpp"

namespace orvane::lasercubeusb {

// The process's one libusb context (shared with the other USB family; it
// lives until the process ends), or empty (logged).
std::shared_ptr<usb::Context> createContext();

class LaserCubeUsbManager : public core::ControllerManagerBase<LaserCubeUsbControllerInfo, LaserCubeUsbController> {
public:
    LaserCubeUsbManager();
    explicit LaserCubeUsbManager(std::shared_ptr<usb::Context> context);
    ~LaserCubeUsbManager() override;

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() override;

protected:
    std::shared_ptr<LaserCubeUsbController> createController(const LaserCubeUsbControllerInfo& info) override;
    core::StartResult startController(LaserCubeUsbController& controller,
                                      const LaserCubeUsbControllerInfo& info) override;
    void onControllerRemoved(const std::string& key, LaserCubeUsbController& controller) override;

private:
    std::shared_ptr<usb::Context> context_;
};

}  // namespace orvane::lasercubeusb

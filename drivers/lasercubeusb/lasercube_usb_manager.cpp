/*
 * Lists the LaserCubes on the bus with an availability for each, and creates, connects, starts and
 * shuts down the controllers that drive them. Discovery first notes which serials are in healthy
 * use by live controllers, so that those devices are reported without the probe's open and claims.
 * Scans and controllers share one libusb context; without it discovery returns nothing and no
 * controller is created. A controller gets its identity at creation, is connected next, and its
 * thread starts only once the connection succeeded.
 */
#include "drivers/lasercubeusb/lasercube_usb_manager.hpp"

#include <set>

#include "core/log.hpp"
#include "drivers/lasercubeusb/lasercube_usb_protocol.hpp"
#include "platform/usb/device_list.hpp"
#include "platform/usb/libusb_backend.hpp"

namespace orvane::lasercubeusb {

namespace {

// Idle when both interfaces can be claimed, Busy when another program holds it.
core::ControllerAvailability probeAvailability(usb::Device& device) {
    std::unique_ptr<usb::DeviceHandle> handle;
    const int opened = device.open(handle);
    if (opened == usb::kErrorBusy || opened == usb::kErrorAccess) return core::ControllerAvailability::Busy;
    // Other open errors do not show that somebody holds the device, so they give Unknown rather
    // than Busy.
    if (opened != usb::kSuccess || !handle) return core::ControllerAvailability::Unknown;
    const bool claimed0 = handle->claimInterface(kControlInterface) == usb::kSuccess;
    const bool claimed1 = claimed0 && handle->claimInterface(kDataInterface) == usb::kSuccess;
    // Each step runs only if the one before it succeeded. A refused alternate setting also ends as
    // Busy, although both claims went through.
    const bool alternate = claimed1 &&
                           handle->setAlternateSetting(kDataInterface, kDataAlternateSetting) == usb::kSuccess;
    // Undone in reverse order, data before control, and only what was claimed; a later connect
    // must find both interfaces free.
    if (claimed1) handle->releaseInterface(kDataInterface);
    if (claimed0) handle->releaseInterface(kControlInterface);
    return alternate ? core::ControllerAvailability::Idle : core::ControllerAvailability::Busy;
}

}  // namespace

std::shared_ptr<usb::Context> createContext() {
    int result = 0;
    auto context = usb::sharedLibusbContext(&result);
    if (!context) log::logErrorJoined("[LaserCubeUsbManager] libusb_init failed", usb::errorName(result));
    return context;
}

LaserCubeUsbManager::LaserCubeUsbManager() : LaserCubeUsbManager(createContext()) {}

LaserCubeUsbManager::LaserCubeUsbManager(std::shared_ptr<usb::Context> context)
    : ControllerManagerBase("LaserCubeUSB"), context_(std::move(context)) {}

LaserCubeUsbManager::~LaserCubeUsbManager() {
    // The thread is stopped before the close because the worker uses the USB handle that the close
    // gives up.
    for (auto& [key, controller] : liveControllers(true)) {
        controller->stopThread();
        controller->close();
    }
}

std::vector<std::unique_ptr<core::ControllerInfo>> LaserCubeUsbManager::discover() {
    std::vector<std::unique_ptr<core::ControllerInfo>> result;
    if (!context_) return result;
    std::set<std::string> held;
    for (const auto& [key, controller] : liveControllers(false)) {
        // A controller in the Error state is left out, so its device is probed like one that
        // nobody here holds.
        if (controller->healthStatus() != core::EventSeverity::Error) held.insert(key);
    }
    std::vector<usb::DeviceRef> devices;
    const std::int64_t count = usb::guardedGetDeviceList(context_.get(), &devices, "LaserCubeUsbManager::discover");
    // A negative count is a libusb error code, which is why it can be turned into an error name.
    if (count < 0) {
        log::logErrorJoined("[LaserCubeUsbManager] libusb_get_device_list failed",
                            usb::errorName(static_cast<int>(count)));
        return result;
    }
    for (const auto& device : devices) {
        if (!device) continue;
        // Reading the serial opens the device, even one that is held here. A device that refuses
        // this open is therefore not listed at all, not even as Busy.
        const auto serial = readSerialNumber(*device);
        if (!serial) continue;
        auto info = std::make_unique<LaserCubeUsbControllerInfo>(*serial);
        const auto availability = held.count(*serial) != 0 ? core::ControllerAvailability::Idle
                                                           : probeAvailability(*device);
        info->availability = static_cast<int>(availability);
        result.push_back(std::move(info));
    }
    return result;
}

std::shared_ptr<LaserCubeUsbController> LaserCubeUsbManager::createController(const LaserCubeUsbControllerInfo& info) {
    if (!context_) return {};
    auto controller = std::make_shared<LaserCubeUsbController>(context_);
    controller->setIdentity(info.id, info.displayName);
    return controller;
}

core::StartResult LaserCubeUsbManager::startController(LaserCubeUsbController& controller,
                                                       const LaserCubeUsbControllerInfo& info) {
    // A set error code means failure: the thread is not started.
    if (const std::error_code ec = controller.connect(info)) {
        log::logErrorJoined("[LaserCubeUsbManager] connect failed", ec.message());
        return core::kStartFailed;
    }
    controller.startThread();
    return core::kStartOk;
}

void LaserCubeUsbManager::onControllerRemoved(const std::string& /*key*/, LaserCubeUsbController& controller) {
    controller.close();
}

}  // namespace orvane::lasercubeusb

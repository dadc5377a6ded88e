// The LaserCube USB family's entry in the controller-type registry.

#include <memory>

#include "core/registry/controller_type_registry.hpp"
#include "drivers/lasercubeusb/lasercube_usb_manager.hpp"

namespace orvane::lasercubeusb {
namespace {

const core::ControllerTypeRegistrar registerLaserCubeUsbControllerType({
    .typeId = "orvane.builtin.lasercube-usb",
    .controllerType = "LaserCubeUSB",
    .displayName = "LaserCube USB",
    .description = "LaserCube controllers connected by USB.",
    .isDefault = true,
    .factory = []() -> std::unique_ptr<core::AbstractControllerManager> {
        return std::make_unique<LaserCubeUsbManager>();
    },
});

}  // namespace
}  // namespace orvane::lasercubeusb

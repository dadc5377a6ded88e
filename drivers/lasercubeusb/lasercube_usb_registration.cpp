// The LaserCube USB family's entry in the controller-type registry.

#include "core/registry/controller_type_registry.hpp"
#include "core/registry/static_registration.hpp"
#include "drivers/lasercubeusb/lasercube_usb_manager.hpp"

namespace orvane::lasercubeusb {
namespace {

// The second argument must equal the family name that the manager and its infos carry.
core::ControllerTypeRegistration laserCubeUsbRegistration() {
    return core::builtinControllerType<LaserCubeUsbManager>("lasercube-usb", "LaserCubeUSB", "LaserCube USB",
                                                            "LaserCube controllers connected by USB.");
}

}  // namespace

// Runs during static initialisation, so the family is in the registry before main starts and
// nothing has to call it.
ORVANE_REGISTER_BEFORE_MAIN(core::registerControllerType(laserCubeUsbRegistration()));

}  // namespace orvane::lasercubeusb

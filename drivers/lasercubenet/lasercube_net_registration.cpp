// The LaserCube network family's entry in the controller-type registry,
// registered before the program's entry.

#include "drivers/lasercubenet/lasercube_net_manager.hpp"

namespace orvane::lasercubenet {

core::ControllerTypeRegistration laserCubeNetRegistration() {
    core::ControllerTypeRegistration registration;
    registration.typeId = "orvane.builtin.lasercube-net";
    registration.controllerType = kControllerType;
    registration.displayName = "LaserCube Net";
    registration.description = "Network LaserCube controllers discovered by broadcast.";
    registration.isDefault = true;
    registration.factory = [] { return std::make_unique<LaserCubeNetManager>(); };
    return registration;
}

namespace {
const core::ControllerTypeRegistrar kRegistrar(laserCubeNetRegistration());
}  // namespace

}  // namespace orvane::lasercubenet

// The LaserCube network family's entry in the controller-type registry,
// registered before the program's entry.

#include "core/registry/static_registration.hpp"
#include "drivers/lasercubenet/lasercube_net_manager.hpp"

namespace orvane::lasercubenet {

core::ControllerTypeRegistration laserCubeNetRegistration() {
    return core::builtinControllerType<LaserCubeNetManager>("lasercube-net", kControllerType, "LaserCube Net",
                                                            "Network LaserCube controllers discovered by broadcast.");
}

ORVANE_REGISTER_BEFORE_MAIN(core::registerControllerType(laserCubeNetRegistration()));

}  // namespace orvane::lasercubenet

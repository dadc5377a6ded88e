// The Helios USB family's entry in the controller-type registry.

#include "core/registry/controller_type_registry.hpp"
#include "core/registry/static_registration.hpp"
#include "drivers/helios/helios_manager.hpp"

namespace orvane::helios {
namespace {

core::ControllerTypeRegistration heliosRegistration() {
    return core::builtinControllerType<HeliosManager>("helios", "Helios", "Helios", "Helios USB controllers.");
}

}  // namespace

ORVANE_REGISTER_BEFORE_MAIN(core::registerControllerType(heliosRegistration()));

}  // namespace orvane::helios

// The IDN network family's entry in the controller-type registry. The link
// options leave the family disabled until the user enables "IDN".

#include "core/registry/controller_type_registry.hpp"
#include "core/registry/static_registration.hpp"
#include "drivers/idn/idn_manager.hpp"

namespace orvane::idn {
namespace {

core::ControllerTypeRegistration idnRegistration() {
    return core::builtinControllerType<IdnManager>("idn", "IDN", "IDN", "Helios IDN network controllers.");
}

}  // namespace

ORVANE_REGISTER_BEFORE_MAIN(core::registerControllerType(idnRegistration()));

}  // namespace orvane::idn

// Registers the Ether Dream family with the controller-type registry.

#include "drivers/etherdream/etherdream_registration.hpp"

#include "drivers/etherdream/etherdream_manager.hpp"

namespace orvane::etherdream {

core::ControllerTypeRegistration etherDreamRegistration() {
    core::ControllerTypeRegistration r;
    r.typeId = "orvane.builtin.etherdream";
    r.controllerType = "EtherDream";
    r.displayName = "Ether Dream";
    r.description = "Network DACs discovered from Ether Dream broadcasts.";
    r.isDefault = true;
    r.factory = [] { return std::make_unique<EtherDreamManager>(); };
    return r;
}

namespace {
const core::ControllerTypeRegistrar registrar{etherDreamRegistration()};
}  // namespace

}  // namespace orvane::etherdream

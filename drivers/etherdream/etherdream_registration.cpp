// Registers the Ether Dream family with the controller-type registry.

#include "drivers/etherdream/etherdream_registration.hpp"

#include "core/registry/static_registration.hpp"
#include "drivers/etherdream/etherdream_manager.hpp"

namespace orvane::etherdream {

// Names EtherDreamManager as the type behind the family; the rest is text.
core::ControllerTypeRegistration etherDreamRegistration() {
    return core::builtinControllerType<EtherDreamManager>("etherdream", "EtherDream", "Ether Dream",
                                                          "Network DACs discovered from Ether Dream broadcasts.");
}

// Runs during static initialisation, where the order between source files is unspecified, so the
// function above must not rely on their globals.
ORVANE_REGISTER_BEFORE_MAIN(core::registerControllerType(etherDreamRegistration()));

}  // namespace orvane::etherdream

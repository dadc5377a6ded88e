// The AVB family's registration record.

#include "drivers/avb/avb_registration.hpp"

#include "drivers/avb/avb_manager.hpp"

namespace orvane::avb {

core::ControllerTypeRegistration avbRegistration() {
    core::ControllerTypeRegistration r;
    r.typeId = "orvane.builtin.avb";
    r.controllerType = "AVB";
    r.displayName = "AVB";
    r.description = "Audio interface backed AVB controller outputs.";
    r.isDefault = true;
    r.factory = [] { return std::make_unique<AvbManager>(); };
    return r;
}

}  // namespace orvane::avb

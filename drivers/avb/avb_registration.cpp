// The AVB family's registration record.

#include "drivers/avb/avb_registration.hpp"

#include "drivers/avb/avb_manager.hpp"

namespace orvane::avb {

// Names AvbManager as the family's manager type and returns the record by value, leaving
// registration to the caller.
core::ControllerTypeRegistration avbRegistration() {
    return core::builtinControllerType<AvbManager>("avb", "AVB", "AVB",
                                                   "Audio interface backed AVB controller outputs.");
}

}  // namespace orvane::avb

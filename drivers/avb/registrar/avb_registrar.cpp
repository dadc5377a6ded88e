// Registers the AVB family with the controller-type registry before main.

#include "drivers/avb/avb_registration.hpp"

namespace orvane::avb {

namespace {
const core::ControllerTypeRegistrar registerAvbControllerType{avbRegistration()};
}  // namespace

}  // namespace orvane::avb

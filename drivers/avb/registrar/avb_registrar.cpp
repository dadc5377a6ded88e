// Registers the AVB family with the controller-type registry before main.

#include "core/registry/static_registration.hpp"
#include "drivers/avb/avb_registration.hpp"

ORVANE_REGISTER_BEFORE_MAIN(orvane::core::registerControllerType(orvane::avb::avbRegistration()));

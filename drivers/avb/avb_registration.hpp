#pragma once
// The AVB family's entry in the controller-type registry. The static
// registrar that adds it before main lives in its own library
// (orvane_drv_avb_registrar), which programs link whole: the family's code
// itself is also linked plainly, by the console's settings load.

#include "core/registry/controller_type_registry.hpp"

namespace orvane::avb {

core::ControllerTypeRegistration avbRegistration();

}  // namespace orvane::avb

#pragma once
// The Ether Dream family's entry in the controller-type registry. A static
// registrar in the same file adds it before main; programs link this library
// whole (orvane_link_registrars) so the registrar is kept.

#include "core/registry/controller_type_registry.hpp"

namespace orvane::etherdream {

core::ControllerTypeRegistration etherDreamRegistration();

}  // namespace orvane::etherdream

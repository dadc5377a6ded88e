// The Helios USB family's entry in the controller-type registry.

#include <memory>

#include "core/registry/controller_type_registry.hpp"
#include "drivers/helios/helios_manager.hpp"

namespace orvane::helios {
namespace {

const core::ControllerTypeRegistrar kHeliosRegistrar({
    .typeId = "orvane.builtin.helios",
    .controllerType = "Helios",
    .displayName = "Helios",
    .description = "Helios USB controllers.",
    .isDefault = true,
    .factory = []() -> std::unique_ptr<core::AbstractControllerManager> { return std::make_unique<HeliosManager>(); },
});

}  // namespace
}  // namespace orvane::helios

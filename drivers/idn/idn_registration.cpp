// The IDN network family's entry in the controller-type registry. The link
// options leave the family disabled until the user enables "IDN".

#include <memory>

#include "core/registry/controller_type_registry.hpp"
#include "drivers/idn/idn_manager.hpp"

namespace orvane::idn {
namespace {

const core::ControllerTypeRegistrar kIdnRegistrar({
    .typeId = "orvane.builtin.idn",
    .controllerType = "IDN",
    .displayName = "IDN",
    .description = "Helios IDN network controllers.",
    .isDefault = true,
    .factory = []() -> std::unique_ptr<core::AbstractControllerManager> { return std::make_unique<IdnManager>(); },
});

}  // namespace
}  // namespace orvane::idn

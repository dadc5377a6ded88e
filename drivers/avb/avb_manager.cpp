/*
 * Forwards discovery, creation, release and shutdown to the single process-wide AvbRuntime.
 * Destroying a manager therefore also closes the streams of that shared runtime.
 */
#include "drivers/avb/avb_manager.hpp"

#include "drivers/avb/avb_runtime.hpp"

namespace orvane::avb {

AvbManager::~AvbManager() { AvbRuntime::instance().shutdown(); }

std::vector<std::unique_ptr<core::ControllerInfo>> AvbManager::discover() { return AvbRuntime::instance().discover(); }

std::string_view AvbManager::typeName() const { return kAvbControllerType; }

std::shared_ptr<core::LaserController> AvbManager::getController(const core::ControllerInfo& info) {
    // The pointer form of the cast yields null for another type instead of throwing.
    const auto* bank = dynamic_cast<const AvbControllerInfo*>(&info);
    if (bank == nullptr) return nullptr;
    return AvbRuntime::instance().createController(*bank);
}

bool AvbManager::releaseController(std::string_view id) { return AvbRuntime::instance().releaseController(id); }

void AvbManager::shutdown() { AvbRuntime::instance().shutdown(); }

}  // namespace orvane::avb

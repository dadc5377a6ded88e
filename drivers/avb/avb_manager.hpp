#pragma once
// The AVB family's manager: a stateless front over AvbRuntime::instance that
// the controller-type registry creates for the link runtime. Threads and
// locks are those of AvbRuntime.

#include <memory>
#include <string_view>
#include <vector>

#include "core/registry/controller_manager.hpp"

namespace orvane::avb {

class AvbManager final : public core::AbstractControllerManager {
public:
    AvbManager() = default;
    ~AvbManager() override;

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() override;
    std::string_view typeName() const override;
    // Empty for a description of another family.
    std::shared_ptr<core::LaserController> getController(const core::ControllerInfo& info) override;
    bool releaseController(std::string_view id) override;
    void shutdown() override;
};

}  // namespace orvane::avb

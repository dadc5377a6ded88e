#pragma once
// What the plugin controller tests feed a controller: a full batch of lit
// points on every request, and the manual clock's millisecond.

#include <cstdint>
#include <vector>

#include "core/laser_controller.hpp"

namespace orvane::plugin::lit {

constexpr std::int64_t kMs = 1'000'000;

inline core::PointCallback litPoints() {
    return [](const core::PointFillRequest& r, ::orvane::core::PointBatch& out) {
        out.assign(r.needMax, core::LaserPoint{0.1f, 0.2f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f});
    };
}

}  // namespace orvane::plugin::lit

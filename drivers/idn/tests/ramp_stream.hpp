#pragma once
// A ramp the loopback tests recognise point by point at the far end, and the
// controller set-up that streams it.

#include <cstdint>
#include <vector>

#include "core/laser_point.hpp"
#include "drivers/idn/idn_controller.hpp"

namespace orvane::idn::test_ramp {

// Point n of a ramp that repeats every `period` points (an even number).
inline core::LaserPoint rampPoint(std::uint64_t n, std::uint64_t period) {
    const std::uint64_t halfPeriod = period / 2;
    const float half = static_cast<float>(halfPeriod);
    const float v = static_cast<float>(n % period) / half - 1.0f;
    return {v, -v, 1.0f, 0.5f, 0.25f, 1.0f, 0.0f, 0.0f};
}

// Streams the ramp from its first point on at `rate`.
inline void streamRamp(IdnController& controller, std::uint32_t rate, std::uint64_t period) {
    controller.setPointRate(rate);
    controller.setPointCallback(
        [n = std::uint64_t{0}, period](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) mutable {
            for (std::uint64_t k = 0; k < request.needMax; ++k) out.push_back(rampPoint(n++, period));
        });
    controller.setOutputEnabled(true);
}

}  // namespace orvane::idn::test_ramp

/*
 * Converts float point channels to the unsigned integers devices take and scrubs non-finite values
 * from points. The converters check and clamp for themselves, so they need no earlier
 * sanitizePoint call, which leaves finite out-of-range values alone.
 */
#include "core/laser_point.hpp"

#include <algorithm>
#include <cmath>

namespace orvane::core {

const char* severityName(EventSeverity severity) {
    switch (severity) {
        case EventSeverity::None: return "none";
        case EventSeverity::Warning: return "warning";
        case EventSeverity::Error: return "error";
    }
    return "none";
}

ControllerInfo::ControllerInfo(std::string_view controllerType_, std::string id_, std::string displayName_,
                               int maxPointRate_, std::optional<NetworkEndpoint> endpoint_)
    : controllerType(controllerType_),
      id(std::move(id_)),
      displayName(std::move(displayName_)),
      maxPointRate(maxPointRate_),
      endpoint(std::move(endpoint_)) {}

int coordinateToU12(float v) {
    // Must precede the clamp: NaN passes through std::clamp unchanged, and an infinity would land
    // on an edge, not the centre.
    if (!std::isfinite(v)) v = 0.0f;
    v = std::clamp(v, -1.0f, 1.0f);
    // -1 gives 0, 1 gives 4095, and 0 gives 2047.5, which rounds to 2048.
    return static_cast<int>(std::lroundf((v * 0.5f + 0.5f) * 4095.0f));
}

int colorToU12(float v) {
    if (!std::isfinite(v)) return 0;
    v = std::clamp(v, 0.0f, 1.0f);
    return static_cast<int>(std::lroundf(v * 4095.0f));
}

int colorToU8(float v) {
    if (!std::isfinite(v)) return 0;
    v = std::clamp(v, 0.0f, 1.0f);
    return static_cast<int>(std::lroundf(v * 255.0f));
}

void sanitizePoint(LaserPoint& p) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
        // Colour and intensity go too, since zeroing only the bad coordinate could leave a lit
        // point in the wrong place.
        p = kBlankPoint;
        return;
    }
    for (float* c : {&p.r, &p.g, &p.b, &p.i, &p.u1, &p.u2}) {
        if (!std::isfinite(*c)) *c = 0.0f;
    }
}

}  // namespace orvane::core

/*
 * Turns a point rate into a frame size, normalised float points into 16-bit device records, and
 * numeric result codes into text. The conversions keep no state, so they can run on different
 * threads as long as each caller has its own output vector. Input outside the expected range is
 * replaced or clamped rather than reported.
 */
#include "drivers/helios_common/helios_points.hpp"

#include <algorithm>
#include <cmath>

namespace orvane::helios {

// The product is taken in double because a large 32-bit rate times 10 would overflow. Halves round
// up: 2050 gives 20.5, so 21 points.
std::uint64_t framePointsForRate(std::uint32_t pointsPerSecond) {
    if (pointsPerSecond == 0) return 20;
    const long long points = std::llround(static_cast<double>(pointsPerSecond) * 10.0 / 1000.0);
    return static_cast<std::uint64_t>(std::clamp<long long>(points, 20, 4095));
}

namespace {
// Maps -1..1 onto 0..65535, with 0 landing on 32768. The finite check comes first because
// std::clamp passes NaN through; infinities therefore go to the centre too, not to an edge.
std::uint16_t coordinate16(float v) {
    if (!std::isfinite(v)) v = 0.0f;
    v = std::clamp(v, -1.0f, 1.0f);
    return static_cast<std::uint16_t>(std::lroundf((v * 0.5f + 0.5f) * 65535.0f));
}

// Maps 0..1 onto 0..65535; a value that is not finite becomes 0, so a broken colour goes dark
// instead of to full output.
std::uint16_t channel16(float v) {
    if (!std::isfinite(v)) v = 0.0f;
    v = std::clamp(v, 0.0f, 1.0f);
    return static_cast<std::uint16_t>(std::lroundf(v * 65535.0f));
}
}  // namespace

std::size_t convertToHeliosPoints(std::span<const core::LaserPoint> points, std::vector<HeliosFramePoint>& out) {
    out.resize(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        const auto& p = points[k];
        out[k] = HeliosFramePoint{coordinate16(p.x),
                                  coordinate16(p.y),
                                  channel16(p.r),
                                  channel16(p.g),
                                  channel16(p.b),
                                  channel16(p.i),
                                  channel16(p.u1),
                                  channel16(p.u2),
                                  0,
                                  0};
    }
    return out.size();
}

const char* libusbErrorName(int code) {
    switch (code) {
        case 0: return "LIBUSB_SUCCESS";
        case -1: return "LIBUSB_ERROR_IO";
        case -2: return "LIBUSB_ERROR_INVALID_PARAM";
        case -3: return "LIBUSB_ERROR_ACCESS";
        case -4: return "LIBUSB_ERROR_NO_DEVICE";
        case -5: return "LIBUSB_ERROR_NOT_FOUND";
        case -6: return "LIBUSB_ERROR_BUSY";
        case -7: return "LIBUSB_ERROR_TIMEOUT";
        case -8: return "LIBUSB_ERROR_OVERFLOW";
        case -9: return "LIBUSB_ERROR_PIPE";
        case -10: return "LIBUSB_ERROR_INTERRUPTED";
        case -11: return "LIBUSB_ERROR_NO_MEM";
        case -12: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case -99: return "LIBUSB_ERROR_OTHER";
        default: return "**UNKNOWN**";
    }
}

std::string heliosErrorName(int code) {
    switch (code) {
        case -1: return "not_initialized";
        case -2: return "invalid_device_index";
        case -3:
        case -1004: return "null_points";
        case -4: return "too_many_points";
        case -5: return "pps_too_high";
        case -6: return "pps_too_low";
        case -1000: return "device_closed";
        case -1001: return "device_frame_ready";
        case -1002: return "send_control_failed";
        case -1003: return "device_result_unexpected";
        case -1005: return "signal_too_long";
        default: break;
    }
    // Codes from -5000 down carry a libusb code shifted by -5000: -5007 + 5000 = -7, the timeout.
    // Anything else without a case, success codes included, reads "unknown".
    if (code <= -5000) return std::string("libusb:") + libusbErrorName(code + 5000);
    return "unknown";
}

}  // namespace orvane::helios

#pragma once
// Helios point format and helpers shared by the Helios USB driver and the IDN
// network driver (which hands the same points to its frame writer).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/laser_point.hpp"

namespace orvane::helios {

struct HeliosFramePoint {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t r = 0;
    std::uint16_t g = 0;
    std::uint16_t b = 0;
    std::uint16_t i = 0;
    std::uint16_t user1 = 0;
    std::uint16_t user2 = 0;
    std::uint16_t reserved1 = 0;
    std::uint16_t reserved2 = 0;
};
static_assert(sizeof(HeliosFramePoint) == 20);

// Description of one Helios controller (family "Helios").
class HeliosControllerInfo : public core::ControllerInfo {
public:
    using core::ControllerInfo::ControllerInfo;
    std::string usbPath;
    bool isUsb = false;
    int firmwareVersion = 0;
};

// Points in 10 ms at `pointsPerSecond`, clamped to 20..4095 (20 for rate 0).
std::uint64_t framePointsForRate(std::uint32_t pointsPerSecond);

// Resizes `out` to the input size and fills every record.
std::size_t convertToHeliosPoints(std::span<const core::LaserPoint> points, std::vector<HeliosFramePoint>& out);

// Text for a Helios result code, for log lines.
std::string heliosErrorName(int code);

// libusb's own name of one of its error codes ("LIBUSB_ERROR_TIMEOUT", ...).
const char* libusbErrorName(int libusbCode);

}  // namespace orvane::helios

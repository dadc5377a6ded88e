#pragma once
// Description of one LaserCube on USB: named by its serial string.

#include <string>

#include "core/laser_point.hpp"

namespace orvane::lasercubeusb {

class LaserCubeUsbControllerInfo : public core::ControllerInfo {
public:
    LaserCubeUsbControllerInfo() = default;
    explicit LaserCubeUsbControllerInfo(const std::string& serialText)
        : core::ControllerInfo("LaserCubeUSB", serialText, "LaserCube USB " + serialText, 0), serial(serialText) {}

    std::string serial;
};

}  // namespace orvane::lasercubeusb

#pragma once
// Description of one discovered LaserCube on the network.

#include <cstdint>
#include <string>

#include "core/laser_point.hpp"
#include "drivers/lasercubenet/lasercube_net_protocol.hpp"

namespace orvane::lasercubenet {

inline constexpr const char* kControllerType = "LaserCubeNet";

class LaserCubeNetControllerInfo : public core::ControllerInfo {
public:
    LaserCubeNetControllerInfo() = default;
    // id = serial, display name = model name (or the serial when it is empty),
    // endpoint = the unit's address and its data port.
    explicit LaserCubeNetControllerInfo(const LaserCubeNetDeviceInfo& record,
                                        std::uint16_t dataPort = kDefaultDataPort);

    std::string ipAddress;
    std::string serial;
    LaserCubeNetDeviceInfo deviceInfo;
};

}  // namespace orvane::lasercubenet

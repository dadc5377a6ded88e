/*
 * Fills the general controller description from one discovery record and keeps a full copy of the
 * record, so that starting or updating a controller later has the unit's address and limits at
 * hand.
 */
#include "drivers/lasercubenet/lasercube_net_info.hpp"

namespace orvane::lasercubenet {

LaserCubeNetControllerInfo::LaserCubeNetControllerInfo(const LaserCubeNetDeviceInfo& record, std::uint16_t dataPort)
    : core::ControllerInfo(kControllerType, record.serial, record.modelName.empty() ? record.serial : record.modelName,
                           static_cast<int>(record.maxPointRate), core::NetworkEndpoint{record.ipAddress, dataPort}),
      ipAddress(record.ipAddress),
      serial(record.serial),
      deviceInfo(record) {
    availability = static_cast<int>(core::ControllerAvailability::Unknown);
}

}  // namespace orvane::lasercubenet

#pragma once
// Description of one Ether Dream as its broadcast announced it.

#include <cstdint>
#include <string>

#include "core/laser_point.hpp"

namespace orvane::etherdream {

class EtherDreamControllerInfo : public core::ControllerInfo {
public:
    EtherDreamControllerInfo() = default;
    EtherDreamControllerInfo(const EtherDreamControllerInfo&) = default;
    EtherDreamControllerInfo& operator=(const EtherDreamControllerInfo&) = default;
    ~EtherDreamControllerInfo() override = default;

    std::string ipAddress;
    std::uint16_t port = 0;
    int bufferCapacity = 0;
    std::string version;  // "hw<rev>-sw<rev>"; "hw0-" marks a virtual endpoint
    std::uint16_t hardwareRevision = 0;
    std::uint16_t softwareRevision = 0;
    std::string firmwareVersion;  // filled by a controller's 'v' query
};

}  // namespace orvane::etherdream

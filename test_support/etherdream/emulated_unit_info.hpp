#pragma once
// The controller description under which the driver reaches an emulated unit,
// as discovery would report it. Header only: users link the driver.

#include "drivers/etherdream/etherdream_controller_info.hpp"
#include "drivers/etherdream/etherdream_protocol.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"

namespace orvane::test {

inline etherdream::EtherDreamControllerInfo etherDreamInfoFor(const EtherDreamEmulator& unit) {
    const auto& c = unit.config();
    etherdream::EtherDreamControllerInfo info;
    info.controllerType = "EtherDream";
    info.id = etherdream::controllerIdFor(c.mac, unit.address());
    info.displayName = etherdream::displayNameFor(c.mac, unit.address());
    info.maxPointRate = static_cast<int>(c.maxPointRate);
    info.ipAddress = unit.address();
    info.port = unit.tcpPort();
    info.bufferCapacity = c.bufferCapacity;
    info.hardwareRevision = c.hardwareRevision;
    info.softwareRevision = c.softwareRevision;
    info.version = etherdream::versionTextFor(c.hardwareRevision, c.softwareRevision);
    return info;
}

}  // namespace orvane::test

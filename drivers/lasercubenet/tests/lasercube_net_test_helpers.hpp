#pragma once
// Shared pieces of the LaserCube network tests: the ramp that the tests stream
// and the controller description of an emulated unit.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/laser_point.hpp"
#include "drivers/lasercubenet/lasercube_net_info.hpp"
#include "drivers/lasercubenet/lasercube_net_protocol.hpp"
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"

namespace orvane::test {

// Point k of the test stream: positions and colours all move, so a lost,
// repeated or reordered point shows.
inline core::LaserPoint rampPoint(std::uint64_t k) {
    core::LaserPoint p;
    p.x = -1.0f + 2.0f * static_cast<float>(k % 256) / 255.0f;
    p.y = 1.0f - 2.0f * static_cast<float>((k * 3) % 256) / 255.0f;
    p.r = static_cast<float>(k % 64) / 63.0f;
    p.g = static_cast<float>((k + 21) % 64) / 63.0f;
    p.b = static_cast<float>((k + 42) % 64) / 63.0f;
    p.i = 1.0f;
    return p;
}

// A point callback that hands out the ramp, exactly as many points as asked.
inline core::PointCallback rampCallback() {
    auto next = std::make_shared<std::uint64_t>(0);
    return [next](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
        for (std::uint64_t n = 0; n < request.needMax; ++n) out.push_back(rampPoint((*next)++));
    };
}

// The description the manager would make from the unit's reply.
inline lasercubenet::LaserCubeNetControllerInfo infoFor(const LaserCubeNetEmulator& unit) {
    const auto reply = buildLaserCubeInfoReply(unit.options().identity, 0, 0);
    auto record = lasercubenet::parseLaserCubeInfo(reply.data(), reply.size());
    record->ipAddress = unit.options().address;
    return lasercubenet::LaserCubeNetControllerInfo(*record, unit.dataPort());
}

inline lasercubenet::LaserCubeNetPorts portsOf(const LaserCubeNetEmulator& unit) {
    return {unit.commandPort(), unit.dataPort()};
}

}  // namespace orvane::test

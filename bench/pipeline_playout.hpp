#pragma once
// When the emulated units put each point out. A unit with its own buffer
// receives points ahead of their play time, so the moment they arrive says
// little about latency; what the audience sees is when a point leaves the
// buffer: its arrival plus the points queued before it, at the unit's rate.

#include <cstdint>
#include <vector>

#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"

namespace orvane::bench {

struct PlayedPoint {
    std::int64_t tag = -1;  // -1: the point carries no tag
    std::int64_t playNs = 0;
};

// Play time of the point `queued` points behind the output at `startNs`.
std::int64_t playTimeNs(std::int64_t startNs, std::uint64_t queued, std::uint32_t rate);

// One emulated Ether Dream, fed every take of its records in order. Points
// that arrive while the stream is prepared wait for the begin command;
// points that never play (a stop, a new connection before the begin) are
// not reported.
class EtherDreamPlayout {
public:
    void feed(const test::EtherDreamRecords& records, std::vector<PlayedPoint>& out);
    std::size_t waiting() const { return pending_.size(); }

private:
    struct Pending {
        std::int64_t tag;
        std::uint64_t queued;  // position in the buffer
    };
    std::vector<Pending> pending_;
    std::size_t connection_ = 0;
};

// The points of a LaserCube's data packets that fit its buffer, with their
// play times; a packet that came before any rate was set plays on arrival.
void laserCubePlayout(const std::vector<test::LaserCubeNetEmulator::DataPacket>& packets,
                      std::vector<PlayedPoint>& out);

}  // namespace orvane::bench

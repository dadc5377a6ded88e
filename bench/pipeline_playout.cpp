/*
 * Turns the records that emulated units keep of received points into the tag and time at which a
 * point leaves the buffer. Both unit kinds end in the same formula, a start time plus the queue
 * position over the rate. The Ether Dream side carries prepared points from one feed to the next,
 * so batches must come in order; the LaserCube side keeps no state between calls.
 */
#include "bench/pipeline_playout.hpp"

#include "bench/pipeline_probe.hpp"

namespace orvane::bench {

namespace ed = orvane::etherdream;

std::int64_t playTimeNs(std::int64_t startNs, std::uint64_t queued, std::uint32_t rate) {
    if (rate == 0) return startNs;
    // 300 queued points at 30000 points/s give startNs plus 10 ms. The product is taken in
    // floating point, so a long queue cannot overflow it.
    return startNs + static_cast<std::int64_t>(static_cast<long double>(queued) * 1e9L / rate);
}

void EtherDreamPlayout::feed(const test::EtherDreamRecords& records, std::vector<PlayedPoint>& out) {
    std::size_t next = 0;  // first point of the next accepted data command
    for (const auto& c : records.commands) {
        if (c.connection != connection_) {
            // The unit stops when its host goes away: nothing prepared plays.
            connection_ = c.connection;
            pending_.clear();
        }
        if (!c.accepted) continue;
        switch (c.command) {
            case ed::kCmdData: {
                const std::size_t end = std::min(next + c.points, records.points.size());
                for (std::size_t k = next; k < end; ++k) {
                    const auto& p = records.points[k];
                    const std::int64_t tag = tagFrom16(p.r, p.g, p.b);
                    // With 200 points already held, the sixth point of this command (k - next = 5)
                    // sits at position 205.
                    const std::uint64_t queued = c.fullnessBefore + (k - next);
                    if (c.playbackBefore == static_cast<std::uint8_t>(ed::PlaybackState::Playing)) {
                        out.push_back({tag, playTimeNs(c.timeNs, queued, c.rateBefore)});
                    } else {
                        pending_.push_back({tag, queued});
                    }
                }
                next = end;
                break;
            }
            case ed::kCmdBegin:
                // Positions were fixed on arrival; the begin command supplies the missing start
                // time and rate.
                for (const auto& p : pending_) out.push_back({p.tag, playTimeNs(c.timeNs, p.queued, c.rate)});
                pending_.clear();
                break;
            case ed::kCmdPrepare:
            case ed::kCmdClear:
            case ed::kCmdStop: pending_.clear(); break;
            default: break;
        }
    }
}

void laserCubePlayout(const std::vector<test::LaserCubeNetEmulator::DataPacket>& packets,
                      std::vector<PlayedPoint>& out) {
    for (const auto& packet : packets) {
        // The points past the free room were dropped by the unit.
        const std::size_t kept = packet.points.size() -
                                 std::min<std::size_t>(packet.points.size(),
                                                       static_cast<std::size_t>(std::max(0, packet.overflow)));
        // Overflow is cut from the tail: 140 points with an overflow of 40 keep the first 100.
        for (std::size_t k = 0; k < kept; ++k) {
            const auto& p = packet.points[k];
            const auto queued = static_cast<std::uint64_t>(std::max(0, packet.fillBefore)) + k;
            out.push_back({tagFrom12(p.r, p.g, p.b), playTimeNs(packet.timeNs, queued, packet.rate)});
        }
    }
}

}  // namespace orvane::bench

/*
 * Decides how full the device's point buffer should be, how many points to ask for, how long to
 * wait and which command comes next. Capacity, rate and latency give a target and a refill level;
 * the gap between target and current fill gives the request size and the sleep time; a status and
 * the target give the next action. DurationRing keeps recent durations for the percentile and
 * maximum.
 */
#include "drivers/etherdream/etherdream_stream_math.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/laser_controller_streaming.hpp"

namespace orvane::etherdream {

const char* actionName(EtherDreamAction action) {
    switch (action) {
        case EtherDreamAction::Stream: return "stream";
        case EtherDreamAction::Stop: return "stop";
        case EtherDreamAction::Clear: return "clear";
        case EtherDreamAction::Prepare: return "prepare";
        case EtherDreamAction::Begin: return "begin";
    }
    return "stream";
}

int usableCapacity(int bufferCapacity) { return bufferCapacity > 0 ? bufferCapacity : 0; }

int etherDreamTargetBuffer(std::uint32_t pointRate, int capacity, std::int64_t outputLatencyMs) {
    return core::targetBufferPoints(pointRate, usableCapacity(capacity), outputLatencyMs, kTargetMinimumPoints,
                                    kTargetHeadroomPoints);
}

int etherDreamTargetBuffer(std::uint32_t pointRate, int capacity, std::int64_t outputLatencyMs,
                           std::uint16_t hardwareRevision) {
    const int floor = bufferFloor(hardwareRevision);
    const int minimum = floor > 1 ? kTargetMinimumPoints + floor : kTargetMinimumPoints;
    const int target = core::targetBufferPoints(pointRate, usableCapacity(capacity), outputLatencyMs, minimum,
                                                kTargetHeadroomPoints);
    // One slot always stays free, so a full buffer holds capacity - 1 points:
    // a target above that would never be reached and playback never begin.
    return std::min(target, std::max(0, usableCapacity(capacity) - 1));
}

namespace {
int pointsForMs(std::uint32_t rate, int ms) {
    // Rounds up: 30001 points a second for 10 ms gives 301. The product is made in 64 bits so a
    // high rate cannot overflow.
    return static_cast<int>((static_cast<std::int64_t>(rate) * ms + 999) / 1000);
}
}  // namespace

// The target starts as the largest of three wishes: latency, a minimum time and a share of the
// capacity. It then gives way so that a whole batch still fits: with 1799 usable and a batch of
// 300, target is at most 1499 and refill at most 1799. Unknown capacity leaves the default levels.
EtherDreamStreamLevels etherDreamStreamLevels(std::uint32_t pointRate, int capacity, std::int64_t outputLatencyMs,
                                              std::uint16_t hardwareRevision) {
    EtherDreamStreamLevels levels;
    const int usable = std::max(0, usableCapacity(capacity) - 1);
    if (usable == 0) return levels;
    const int device = etherDreamTargetBuffer(pointRate, capacity, outputLatencyMs, hardwareRevision);
    const int wanted = std::max({device, pointsForMs(pointRate, kTargetMinimumMs), usable / kTargetCapacityShare});
    // A batch never takes more than half of a buffer that can hold two.
    const int batch = std::min(std::max(kMinimumRequestPoints, pointsForMs(pointRate, kRefillMinimumMs)),
                               std::max(kMinimumRequestPoints, usable / 2));
    if (usable - batch >= 1) {
        // Room for a whole batch above the target.
        levels.target = std::min(wanted, usable - batch);
        levels.refill = levels.target + batch;
    } else {
        levels.target = std::min(wanted, usable);
        levels.refill = usable;
    }
    return levels;
}

std::int64_t wakeDelayNs(int fill, int target, std::uint32_t pointRate) {
    if (fill <= target) return 0;
    // Nothing drains at rate 0, and the division below needs a rate.
    if (pointRate == 0) return kMaxWakeDelayNs;
    const std::int64_t excess = static_cast<std::int64_t>(fill) - target;
    // Rounded up so that rounding never wakes early: 300 points over the target at 30000 a second
    // gives 10 ms.
    const std::int64_t ns = (excess * 1'000'000'000 + pointRate - 1) / pointRate;
    return std::min(ns, kMaxWakeDelayNs);
}

bool rateChangeNeedsRestart(std::uint32_t begunRate, std::uint32_t newRate) {
    const std::uint64_t diff = begunRate > newRate ? begunRate - newRate : newRate - begunRate;
    // True from a change of 0.1 %: from 30000, 30 points a second is enough and 29 is not. The
    // second test keeps 0 to 0 from counting as a change.
    return diff * 1000 >= begunRate && diff != 0;
}

int freeSpaceFor(int fill, int capacity) {
    if (capacity <= 0) return 0;
    const int d = capacity - std::clamp(fill, 0, capacity);
    // 1000 of 1800 leaves 799; 1799 of 1800 leaves none.
    return d >= 2 ? d - 1 : 0;
}

// starvationRiskFor carries the same 30 and 256, so keep them in step.
int bufferFloor(std::uint16_t hardwareRevision) { return hardwareRevision >= 30 ? 256 : 1; }

std::uint32_t safeMaxPointRate(int announcedMaxPointRate) {
    // Zero, negative or huge announcements are not believed and give the fixed limit.
    if (announcedMaxPointRate >= 1 && announcedMaxPointRate <= 999'999)
        return static_cast<std::uint32_t>(announcedMaxPointRate);
    return kAbsoluteMaxPointRate;
}

int paceSleepMs(int fill, int target, std::uint32_t pointRate) {
    const int excess = std::max(0, fill - target);
    const double ms = core::pointsToMilliseconds(static_cast<std::uint64_t>(excess), pointRate);
    const long long rounded = std::llround(ms);
    return static_cast<int>(std::clamp<long long>(rounded, kMinPaceMs, kMaxPaceMs));
}

FillRequestSize sizeFillRequest(int fill, int target, int capacity) {
    FillRequestSize size;
    size.fill = fill;
    size.freeSpace = freeSpaceFor(fill, capacity);
    const int maxPoints = std::min(size.freeSpace, static_cast<int>(kMaxPointsPerData));
    const int need = std::max(0, target - fill);
    // Capped so needMin never exceeds needMax. Fill 1000, target 1200 and capacity 1800 give 200
    // and 799.
    size.needMin = std::min(need, maxPoints);
    size.needMax = maxPoints;
    return size;
}

bool shouldRequestPoints(const EtherDreamStatus& last, int fill, int target, const FillRequestSize& size,
                         std::uint16_t hardwareRevision) {
    const bool ready = lightEngineReady(last);
    if (ready && last.playbackState == static_cast<std::uint8_t>(PlaybackState::Prepared) &&
        static_cast<int>(last.bufferFullness) < target) {
        // Any shortfall counts: begin waits for the target, so holding out for a minimum batch
        // could leave the last few points unsent and playback never started.
        return size.needMin > 0;
    }
    if (ready && isPlaying(last) && fill < bufferFloor(hardwareRevision)) {
        return size.needMax > 0;
    }
    return size.needMin >= kMinimumRequestPoints;
}

EtherDreamAction nextActionForStatus(const EtherDreamStatus& s, int target) {
    // The light engine comes first: until it is ready, the playback state is not looked at.
    switch (s.lightEngineState) {
        case static_cast<std::uint8_t>(LightEngineState::Ready): break;
        case static_cast<std::uint8_t>(LightEngineState::EmergencyStop): return EtherDreamAction::Clear;
        default:  // warmup, cooldown, unknown: keep pinging until ready
            return EtherDreamAction::Stream;
    }
    switch (s.playbackState) {
        case static_cast<std::uint8_t>(PlaybackState::Idle): return EtherDreamAction::Prepare;
        case static_cast<std::uint8_t>(PlaybackState::Prepared):
            // A target of 0, as with unknown capacity, would otherwise begin with an empty buffer.
            if (target > 0 && static_cast<int>(s.bufferFullness) >= target) return EtherDreamAction::Begin;
            return EtherDreamAction::Stream;
        case static_cast<std::uint8_t>(PlaybackState::Playing): return EtherDreamAction::Stream;
        default:  // paused or anything unknown
            return EtherDreamAction::Stop;
    }
}

bool starvationRiskFor(bool requested, bool playing, int target, int fill, std::uint16_t hardwareRevision,
                       std::uint32_t pointRate, double requestDurationMs) {
    if (!requested || !playing || target < 1) return false;
    const bool modern = hardwareRevision >= 30;
    const int floor = modern ? 256 : 1;
    if (fill < floor) return true;
    // Points that can drain before the fill drops below the floor: fill 555 on revision 30 gives
    // 300, or 10 ms at 30000 a second, so a request that takes 12 ms is a risk and one of 8 ms is
    // not.
    const int spare = modern ? fill - 255 : fill;
    if (spare <= 0) return true;
    const double spareMs = core::pointsToMilliseconds(static_cast<std::uint64_t>(spare), pointRate);
    return spareMs > 0.0 && spareMs <= requestDurationMs;
}

int lowBufferThreshold(int target) { return std::max(target / 2, 256); }

void DurationRing::push(double ms) {
    values[static_cast<std::size_t>(next)] = ms;
    // Wraps, so a full ring overwrites its oldest value.
    next = (next + 1) % kSize;
    if (count < kSize) ++count;
}

// The old values stay in place; count hides them from the readers.
void DurationRing::clear() {
    next = 0;
    count = 0;
}

double percentileOfRing(const DurationRing& ring, double p) {
    if (ring.count <= 0) return 0.0;
    // Works on a copy, as sorting the ring would lose the push order. Values fill from slot 0, so
    // the first count slots are the used ones.
    std::vector<double> sorted(ring.values.begin(), ring.values.begin() + ring.count);
    std::sort(sorted.begin(), sorted.end());
    p = std::clamp(p, 0.0, 1.0);
    // Interpolates between neighbours: 1, 2, 3, 4 at p 0.5 give rank 1.5 and so 2.5.
    const double rank = static_cast<double>(ring.count - 1) * p;
    const auto lo = static_cast<std::size_t>(std::floor(rank));
    const auto hi = static_cast<std::size_t>(std::ceil(rank));
    if (lo == hi) return sorted[lo];
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
}

double maxOfRing(const DurationRing& ring) {
    if (ring.count <= 0) return 0.0;
    return *std::max_element(ring.values.begin(), ring.values.begin() + ring.count);
}

double roundTenth(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace orvane::etherdream

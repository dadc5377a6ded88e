#pragma once
// The buffer arithmetic of one Ether Dream streaming step, as free functions:
// the fill the controller aims for, the free space it may write into, how long
// it sleeps, how many points it asks for and whether it asks at all, and the
// next action a reply's status leads to. The controller feeds these with its
// live values; tests feed them the numbers directly.

#include <array>
#include <cstdint>

#include "drivers/etherdream/etherdream_protocol.hpp"

namespace orvane::etherdream {

// The device-facing state machine: what the session loop sends next.
//   Stream  - keep the buffer filled ('d', or '?' while not ready)
//   Stop    - 's'      Clear - 'c'      Prepare - 'p'      Begin - 'b'
enum class EtherDreamAction : int { Stream = 0, Stop = 1, Clear = 2, Prepare = 3, Begin = 4 };
const char* actionName(EtherDreamAction action);

inline constexpr int kTargetMinimumPoints = 256;
inline constexpr int kTargetHeadroomPoints = 512;
inline constexpr int kMinimumRequestPoints = 150;
inline constexpr int kMinPaceMs = 1;
inline constexpr int kMaxPaceMs = 50;
inline constexpr std::uint32_t kAbsoluteMaxPointRate = 1'000'000;
// A playing unit is topped up when its buffer falls to at least this much
// play time (or this share of its buffer, when that is more), and by at
// least this much more play time per data command: a worker woken a few
// milliseconds late must still find points left.
inline constexpr int kTargetMinimumMs = 10;
inline constexpr int kTargetCapacityShare = 4;
inline constexpr int kRefillMinimumMs = 4;
// Longest single wait of a streaming step, so a stop or a rate change is
// seen in time.
inline constexpr std::int64_t kMaxWakeDelayNs = 50'000'000;

// The info's capacity, 0 when not positive.
int usableCapacity(int bufferCapacity);

// Fill the controller aims for: the output latency in points, at least 256
// (within the capacity) and never within 512 points of a full buffer.
int etherDreamTargetBuffer(std::uint32_t pointRate, int capacity, std::int64_t outputLatencyMs);
// The same for a given device: units that run dry below a 256-point floor
// (hardware revision 30 and later) aim at least 256 points above that floor,
// so a buffer kept at its target is never one that is about to starve; and
// the target stays within what a buffer with one free slot can hold.
int etherDreamTargetBuffer(std::uint32_t pointRate, int capacity, std::int64_t outputLatencyMs,
                           std::uint16_t hardwareRevision);

// The two fill levels of a stream: the worker wakes when the buffer is due
// to fall to `target` and tops a playing unit up to `refill` (a prepared one
// is primed to the target, then begun). The target is the largest of the
// device target above, kTargetMinimumMs of points at the rate and a quarter
// of the buffer; refill lies max(150 points, kRefillMinimumMs of points)
// higher. Both stay within what a buffer with one free slot holds; where
// that is too small for both, the target gives way.
struct EtherDreamStreamLevels {
    int target = 0;
    int refill = 0;
};
EtherDreamStreamLevels etherDreamStreamLevels(std::uint32_t pointRate, int capacity, std::int64_t outputLatencyMs,
                                              std::uint16_t hardwareRevision);

// Nanoseconds until a buffer of `fill` points playing at `pointRate` falls
// to `target` (0 when it is there already), at most kMaxWakeDelayNs.
std::int64_t wakeDelayNs(int fill, int target, std::uint32_t pointRate);

// A new rate that differs from the begun one by less than 0.1 % keeps the
// begun rate: no restart for a rounding difference.
bool rateChangeNeedsRestart(std::uint32_t begunRate, std::uint32_t newRate);

// Space the next 'd' may use; one slot always stays free.
int freeSpaceFor(int fill, int capacity);

// Fill below which a playing device is about to run dry: 256 on hardware
// revision 30 and later, 1 before.
int bufferFloor(std::uint16_t hardwareRevision);

// Highest rate the controller will ask for: the announced maximum when it is
// plausible (1..999,999), else 1,000,000.
std::uint32_t safeMaxPointRate(int announcedMaxPointRate);

// Sleep before sizing a request: the time the fill above the target lasts,
// clamped to 1..50 ms.
int paceSleepMs(int fill, int target, std::uint32_t pointRate);

struct FillRequestSize {
    int fill = 0;
    int freeSpace = 0;
    int needMin = 0;
    int needMax = 0;
};
FillRequestSize sizeFillRequest(int fill, int target, int capacity);

// Whether the streaming step asks the point source at all (see the step's
// three cases: priming a prepared device, rescuing a nearly dry playing one,
// otherwise batches of at least 150 points).
bool shouldRequestPoints(const EtherDreamStatus& lastStatus, int fill, int target, const FillRequestSize& size,
                         std::uint16_t hardwareRevision);

// The next action a reply's status leads to (before the override rules).
EtherDreamAction nextActionForStatus(const EtherDreamStatus& status, int target);

// The buffer above the floor would drain before another request of the same
// duration could complete.
bool starvationRiskFor(bool requested, bool playing, int target, int fill, std::uint16_t hardwareRevision,
                       std::uint32_t pointRate, double requestDurationMs);

// Fill at or below which an acknowledgement counts as a low-buffer event.
int lowBufferThreshold(int target);

// A fixed ring of the last 256 durations in milliseconds.
struct DurationRing {
    static constexpr int kSize = 256;
    std::array<double, kSize> values{};
    int next = 0;
    int count = 0;

    void push(double ms);
    void clear();
};
double percentileOfRing(const DurationRing& ring, double p);
double maxOfRing(const DurationRing& ring);

// Rounded to one decimal place, as the health and starvation lines show it.
double roundTenth(double value);

}  // namespace orvane::etherdream

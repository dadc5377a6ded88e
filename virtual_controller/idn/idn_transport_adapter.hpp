#pragma once
// The adapter between one IDN service and its link target, and the
// conversions from decoded IDN samples to the target's points.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/laser_point.hpp"
#include "platform/clock.hpp"
#include "virtual_controller/idn_server/lapro_adapter.hpp"
#include "virtual_controller/target_sink.hpp"

namespace orvane_link::virtual_controller {

// One decoded sample as a point; colours drive the intensity when the
// stream sends none.
orvane::core::LaserPoint idnSampleToLaserPoint(const LaproSample& sample);

// A slice as one continuous chunk; the point rate follows from its duration.
PointChunk idnSliceToPointChunk(const TimeSlice& slice);

// The slices of a frame, front to back, as one frame submission.
FrameSubmission idnSlicesToFrame(const TimeSliceQueue& slices, bool clearPrefetch);

// The point rate of one IDN stream, steady for a steady sender. It comes from
// running totals of sample intervals and durations over the last second, so
// the rounding of single chunks never moves it. A real change (beyond one
// point a second plus 0.01 %) restarts the totals and shows once they span
// the settling time again. The first rate shows after the settling time.
class SteadyPointRate {
public:
    static constexpr std::uint64_t kWindowUs = 1'000'000;
    static constexpr std::uint64_t kSettleUs = 100'000;
    // A whole frame is measured end to end: 20 ms of them settle a rate.
    static constexpr std::uint64_t kFrameSettleUs = 20'000;
    static constexpr std::size_t kMaxEntries = 4096;

    SteadyPointRate() = default;
    // For whole frames: each is measured end to end, so the one that shows a
    // change already starts the new totals.
    static SteadyPointRate forFrames() { return SteadyPointRate(kFrameSettleUs, true); }

    // Adds `intervals` sample intervals over `durationUs` and returns the
    // rate to declare: 0 until the first estimate has settled.
    std::uint32_t add(std::uint64_t intervals, std::uint64_t durationUs);
    std::uint32_t rate() const { return rate_; }
    void reset();

private:
    struct Entry {
        std::uint64_t intervals;
        std::uint64_t durationUs;
    };
    SteadyPointRate(std::uint64_t settleUs, bool wholeEntries) : settleUs_(settleUs), wholeEntries_(wholeEntries) {}
    std::uint32_t settle();

    std::uint64_t settleUs_ = kSettleUs;
    // A wave slice that shows a change may straddle it; a frame cannot.
    bool wholeEntries_ = false;
    std::deque<Entry> window_;
    std::uint64_t intervals_ = 0;
    std::uint64_t durationUs_ = 0;
    std::uint32_t rate_ = 0;
    bool settling_ = true;
};

// The feeder loop of one service, until `running` clears: takes the
// adapter's slices and hands them to the target, each wave slice as one
// continuous chunk, each frame once, whole, marked to be repeated by the
// target until a newer frame comes (not a frame marked "once"). Both carry a
// steady rate: wave slices count every sample, a frame the intervals after
// its start point. Until it settles, a wave slice declares its own rate and
// a frame the rate of its own intervals: the target must buffer and limit
// its queue by the stream's rate from the first slice on. A new sender's
// stream settles afresh, also one that attached while the last one flushed.
// A close ends the target's repeats (the frame playing ends whole); wave
// slices left at a close go out with the stream's rate.
// Between those it blocks on the adapter's wake signal (clock seam), so an
// idle feeder costs no wake-ups. To stop it: clear `running`, then raise
// adapter.wakeSignal().
void runIdnFeeder(DACHWInterface& adapter, TargetSink& target, std::uint32_t sliceUs, const std::atomic<bool>& running);

// The IDN service name of a target: "OL " and the target's name (its id when
// the name is empty), fitted to the 20-byte name field of IDN-Hello. A longer
// name keeps its head and its end (where a unit's number is) with "~" in
// place of the middle; a name that would still equal one in `taken` ends in
// "#" and the service id instead.
std::string idnServiceName(const TargetInfo& info, std::uint8_t serviceId, const std::vector<std::string>& taken);
inline constexpr std::size_t kIdnServiceNameBytes = 20;

class IdnTransportAdapter : public DACHWInterface {
public:
    IdnTransportAdapter(std::shared_ptr<TargetSink> target, std::string serviceName);

    void getName(char* text, std::size_t size) override;
    int submitSlice(const TimeSlice& slice, std::uint32_t durationUs) override;
    std::vector<std::uint8_t> copySliceData(const std::vector<LaproSample>& samples) override;
    std::uint32_t sampleSize() const override { return kLaproSampleSize; }
    std::uint32_t maxSliceBytes() const override { return 0x16000; }
    std::uint32_t pointRate() const override { return pointRate_.load(std::memory_order_relaxed); }
    void setPointRate(std::uint32_t rate) override;

private:
    std::shared_ptr<TargetSink> target_;
    std::string serviceName_;
    std::atomic<std::uint32_t> pointRate_;
};

}  // namespace orvane_link::virtual_controller

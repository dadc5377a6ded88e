#pragma once
// The adapter between one IDN service and its link target, and the
// conversions from decoded IDN samples to the target's points.

#include <atomic>
#include <cstdint>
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

// The feeder loop of one service, until `running` clears: takes the
// adapter's slices and hands them to the target, each wave slice as one
// continuous chunk, the newest frame whole and again every frame duration.
// Between those it blocks on the adapter's wake signal (clock seam), so an
// idle feeder costs no wake-ups. To stop it: clear `running`, then raise
// adapter.wakeSignal().
void runIdnFeeder(DACHWInterface& adapter, TargetSink& target, std::uint32_t sliceUs,
                  const std::atomic<bool>& running);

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

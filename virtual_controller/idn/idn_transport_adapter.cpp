#include "virtual_controller/idn/idn_transport_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/clock.hpp"

namespace orvane_link::virtual_controller {

namespace {
float unit(std::uint16_t v) { return std::clamp(static_cast<float>(v) / 65535.0f, 0.0f, 1.0f); }
float position(std::uint16_t v) {
    return std::clamp(2.0f * (static_cast<float>(v) / 65535.0f) - 1.0f, -1.0f, 1.0f);
}
}  // namespace

orvane::core::LaserPoint idnSampleToLaserPoint(const LaproSample& sample) {
    orvane::core::LaserPoint p;
    p.x = position(sample.x);
    p.y = position(sample.y);
    p.r = unit(sample.red);
    p.g = unit(sample.green);
    p.b = unit(sample.blue);
    p.i = unit(sample.intensity);
    if (p.i <= 0.0f) {
        const float m = std::max({p.r, p.g, p.b});
        if (m > 0.0f) p.i = m;
        if (p.i <= 0.0f) p.r = p.g = p.b = p.i = 0.0f;
    }
    p.u1 = unit(sample.deepBlue);
    p.u2 = unit(sample.yellow);
    return p;
}

PointChunk idnSliceToPointChunk(const TimeSlice& slice) {
    PointChunk chunk;
    const std::size_t count = slice.samples.size() / sizeof(LaproSample);
    chunk.points.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        LaproSample sample;
        std::memcpy(&sample, slice.samples.data() + k * sizeof(LaproSample), sizeof sample);
        chunk.points.push_back(idnSampleToLaserPoint(sample));
    }
    chunk.durationUs = slice.durationUs;
    if (slice.durationUs > 0) {
        const double rate = std::round(static_cast<double>(count) * 1'000'000.0 / slice.durationUs);
        if (std::isfinite(rate) && rate > 0.0 && rate <= 4294967295.0) chunk.pointRate = static_cast<std::uint32_t>(rate);
    }
    return chunk;
}

FrameSubmission idnSlicesToFrame(const TimeSliceQueue& slices, bool clearPrefetch) {
    FrameSubmission frame;
    frame.slices.reserve(slices.size());
    for (const auto& slice : slices) {
        if (slice) frame.slices.push_back(idnSliceToPointChunk(*slice));
    }
    frame.clearPrefetch = clearPrefetch;
    return frame;
}

IdnTransportAdapter::IdnTransportAdapter(std::shared_ptr<TargetSink> target, std::string serviceName)
    : target_(std::move(target)), serviceName_(std::move(serviceName)) {
    const std::uint32_t max = target_ ? target_->info().maxPointRate : 0;
    pointRate_.store(max != 0 ? max : 100000);
}

void IdnTransportAdapter::getName(char* text, std::size_t size) {
    if (text == nullptr || size == 0) return;
    std::snprintf(text, size, "%s", serviceName_.c_str());
}

int IdnTransportAdapter::submitSlice(const TimeSlice& slice, std::uint32_t /*durationUs*/) {
    if (!target_) return -1;
    return target_->submitContinuous(idnSliceToPointChunk(slice)).accepted ? 0 : -1;
}

std::vector<std::uint8_t> IdnTransportAdapter::copySliceData(const std::vector<LaproSample>& samples) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(samples.data());
    return std::vector<std::uint8_t>(begin, begin + samples.size() * sizeof(LaproSample));
}

void IdnTransportAdapter::setPointRate(std::uint32_t rate) {
    pointRate_.store(std::max<std::uint32_t>(rate, 1000), std::memory_order_relaxed);
}

namespace {
// The feeder waits on the adapter's wake signal; this timeout only bounds a
// wait whose signal went astray.
constexpr std::int64_t kIdleWaitNs = 200'000'000;
// A sender's frame of a few microseconds would otherwise make the feeder
// resubmit it without pause.
constexpr std::uint64_t kMinFrameRepeatUs = 1000;

std::int64_t frameDurationNs(const TimeSliceQueue& slices) {
    std::uint64_t frameUs = 0;
    for (const auto& slice : slices)
        if (slice) frameUs += slice->durationUs;
    if (frameUs < kMinFrameRepeatUs) frameUs = kMinFrameRepeatUs;
    return static_cast<std::int64_t>(frameUs) * 1000;
}
}  // namespace

void runIdnFeeder(DACHWInterface& adapter, TargetSink& target, std::uint32_t sliceUs,
                  const std::atomic<bool>& running) {
    auto& clock = orvane::platform::steadyClock();
    orvane::platform::Interrupt& signal = adapter.wakeSignal();
    SliceBuilderState state(static_cast<double>(sliceUs));
    int mode = DACHWInterface::NoData;
    auto held = std::make_shared<TimeSliceQueue>();
    std::int64_t dueNs = 0;
    bool hasDue = false;
    bool fresh = false;

    for (;;) {
        // Cleared before the queue and the running flag are read: a push or
        // stop after this point leaves the signal raised and the wait below
        // returns at once.
        signal.clear();
        if (!running.load()) break;
        auto slices = adapter.getTimeSlices(state, mode);
        if (!slices->empty()) {
            held = std::move(slices);
            if (mode == DACHWInterface::Frame) {
                dueNs = clock.nowNs();
                hasDue = true;
                fresh = true;
            }
        }
        if (held->empty()) {
            clock.sleepUntil(clock.nowNs() + kIdleWaitNs, &signal);
            continue;
        }
        if (mode == DACHWInterface::Frame) {
            const std::int64_t now = clock.nowNs();
            if (hasDue && dueNs > now) {
                // Until the repeat is due, or a newer frame or a close comes.
                clock.sleepUntil(dueNs, &signal);
                continue;
            }
            target.replaceFrame(idnSlicesToFrame(*held, fresh));
            fresh = false;
            const std::int64_t frameNs = frameDurationNs(*held);
            // Repeats keep their own beat; a feeder that fell a frame or
            // more behind starts a new one instead of catching up.
            dueNs = (hasDue && now - dueNs < frameNs) ? dueNs + frameNs : now + frameNs;
            hasDue = true;
            continue;
        }
        // Wave data, or what is left after the output closed.
        const std::size_t count = held->size();
        for (std::size_t k = 0; k < count && running.load(); ++k) {
            auto slice = std::move(held->front());
            held->pop_front();
            if (slice) target.submitContinuous(idnSliceToPointChunk(*slice));
        }
        hasDue = false;
    }
}

}  // namespace orvane_link::virtual_controller

#include "virtual_controller/idn/idn_transport_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"

namespace orvane_link::virtual_controller {

namespace {
float unit(std::uint16_t v) { return std::clamp(static_cast<float>(v) / 65535.0f, 0.0f, 1.0f); }
float position(std::uint16_t v) { return std::clamp(2.0f * (static_cast<float>(v) / 65535.0f) - 1.0f, -1.0f, 1.0f); }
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
        if (std::isfinite(rate) && rate > 0.0 && rate <= 4294967295.0)
            chunk.pointRate = static_cast<std::uint32_t>(rate);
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

std::uint32_t SteadyPointRate::add(std::uint64_t intervals, std::uint64_t durationUs) {
    if (intervals == 0 || durationUs == 0) return rate_;
    window_.push_back({intervals, durationUs});
    intervals_ += intervals;
    durationUs_ += durationUs;
    while (window_.size() > 1 &&
           (durationUs_ - window_.front().durationUs >= kWindowUs || window_.size() > kMaxEntries)) {
        intervals_ -= window_.front().intervals;
        durationUs_ -= window_.front().durationUs;
        window_.pop_front();
    }
    if (durationUs_ < settleUs_) return rate_;
    const double estimate = static_cast<double>(intervals_) * 1'000'000.0 / static_cast<double>(durationUs_);
    if (!std::isfinite(estimate) || estimate < 1.0) return rate_;
    if (settling_) {
        rate_ = estimate >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(std::llround(estimate));
        settling_ = false;
        return rate_;
    }
    // Rounding of chunk ends (two microseconds over the window), one point a
    // second and 0.01 % of drift make no change.
    const double band = 1.0 + rate_ * 1e-4 + rate_ * 2.0 / static_cast<double>(durationUs_);
    if (std::abs(estimate - rate_) <= band) return rate_;
    // A real change: the older entries would only blur the new rate.
    const Entry last = window_.back();
    window_.clear();
    intervals_ = 0;
    durationUs_ = 0;
    settling_ = true;
    return wholeEntries_ ? add(last.intervals, last.durationUs) : rate_;
}

void SteadyPointRate::reset() {
    window_.clear();
    intervals_ = 0;
    durationUs_ = 0;
    rate_ = 0;
    settling_ = true;
}

namespace {
bool utf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Head and end of `name` around "~", `bytes` long, cut on character starts.
std::string shortenMiddle(std::string_view name, std::size_t bytes) {
    if (name.size() <= bytes) return std::string(name);
    const std::size_t room = bytes - 1;
    std::size_t head = room / 2 - 1;
    while (head > 0 && utf8Continuation(name[head])) --head;
    std::size_t tail = name.size() - (room - head);
    while (tail < name.size() && utf8Continuation(name[tail])) ++tail;
    std::string out(name.substr(0, head));
    out += '~';
    out += name.substr(tail);
    return out;
}
}  // namespace

std::string idnServiceName(const TargetInfo& info, std::uint8_t serviceId, const std::vector<std::string>& taken) {
    const std::string full = "OL " + (info.name.empty() ? info.id : info.name);
    std::string name = shortenMiddle(full, kIdnServiceNameBytes);
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
    const std::string mark = "#" + std::to_string(serviceId);
    std::size_t keep = std::min(name.size(), kIdnServiceNameBytes - mark.size());
    while (keep > 0 && keep < name.size() && utf8Continuation(name[keep])) --keep;
    return name.substr(0, keep) + mark;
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

std::uint64_t frameDurationUs(const TimeSliceQueue& slices) {
    std::uint64_t frameUs = 0;
    for (const auto& slice : slices)
        if (slice) frameUs += slice->durationUs;
    return frameUs;
}

// The first sample of a frame is its start point: the duration spans the
// intervals after it.
std::uint64_t frameIntervals(const TimeSliceQueue& slices) {
    std::uint64_t samples = 0;
    for (const auto& slice : slices)
        if (slice) samples += slice->samples.size() / sizeof(LaproSample);
    return samples > 0 ? samples - 1 : 0;
}

// The rate of one frame's intervals; 0 when it has none.
std::uint32_t frameIntervalRate(const TimeSliceQueue& slices) {
    const std::uint64_t durationUs = frameDurationUs(slices);
    const std::uint64_t intervals = frameIntervals(slices);
    if (durationUs == 0 || intervals == 0) return 0;
    const double rate = std::round(static_cast<double>(intervals) * 1'000'000.0 / static_cast<double>(durationUs));
    return rate >= 1.0 && rate <= 4294967295.0 ? static_cast<std::uint32_t>(rate) : 0;
}
}  // namespace

namespace {
// One feeder's state between passes: the slices it holds and the rates it
// declares. Lives on the feeder thread only.
class IdnFeeder {
public:
    IdnFeeder(DACHWInterface& adapter, TargetSink& target, std::uint32_t sliceUs)
        : adapter_(adapter),
          target_(target),
          clock_(orvane::platform::steadyClock()),
          signal_(adapter.wakeSignal()),
          state_(static_cast<double>(sliceUs)) {}

    void run(const std::atomic<bool>& running) {
        for (;;) {
            // Cleared before the queue and the running flag are read: a push or
            // stop after this point leaves the signal raised and the wait below
            // returns at once.
            signal_.clear();
            if (!running.load()) break;
            takeSlices();
            if (held_->empty()) {
                clock_.sleepUntil(clock_.nowNs() + kIdleWaitNs, &signal_);
                continue;
            }
            if (mode_ == DACHWInterface::Frame) {
                playFrame();
            } else {
                playWave(running);
            }
        }
    }

private:
    void takeSlices() {
        const int before = mode_;
        auto slices = adapter_.getTimeSlices(state_, mode_);
        if (mode_ != before) {
            // The target repeats a frame until told otherwise: a close, or
            // the same client in wave mode, ends that.
            if (repeating_) target_.endFrameRepeats();
            repeating_ = false;
            // A new stream, or the same client in another mode. After a
            // close the slices left keep the stream's rate: a rate taken
            // from its last, odd slices would restart the unit.
            if (mode_ != DACHWInterface::NoData) {
                waveRate_.reset();
                frameRate_.reset();
            }
        }
        if (state_.streamStarted) {
            // A new sender in the same mode (it attached before the feeder
            // saw the last one close): its rate owes nothing to the last one.
            state_.streamStarted = false;
            waveRate_.reset();
            frameRate_.reset();
        }
        if (slices->empty()) return;
        held_ = std::move(slices);
        if (mode_ == DACHWInterface::Frame) heldRate_ = frameRate_.add(frameIntervals(*held_), frameDurationUs(*held_));
    }

    // A new frame goes to the target once. Unless it is marked "once", the
    // target plays it again, whole, for as long as no newer frame comes:
    // only the target knows when its controller needs more points.
    void playFrame() {
        FrameSubmission frame = idnSlicesToFrame(*held_, true);
        // Until the stream's rate settles the frame's own intervals stand
        // for it: a declared 0 would leave the target at whatever rate it
        // had, and the frame's length counts its start point once too many.
        const std::uint32_t rate = heldRate_ != 0 ? heldRate_ : frameIntervalRate(*held_);
        if (rate != 0) frame.pointRate = rate;
        frame.repeat = !state_.frameOnce;
        target_.replaceFrame(std::move(frame));
        repeating_ = !state_.frameOnce;
        held_->clear();
    }

    // Wave data, or what is left of it after the output closed.
    void playWave(const std::atomic<bool>& running) {
        const std::size_t count = held_->size();
        for (std::size_t k = 0; k < count && running.load(); ++k) {
            auto slice = std::move(held_->front());
            held_->pop_front();
            if (!slice) continue;
            PointChunk chunk = idnSliceToPointChunk(*slice);
            // Until the stream's rate settles each slice declares its own. A
            // target left at its earlier rate would end buffering and limit
            // its queue by that rate, and stay short of the latency for good.
            if (const std::uint32_t steady = waveRate_.add(chunk.points.size(), slice->durationUs); steady != 0)
                chunk.pointRate = steady;
            target_.submitContinuous(std::move(chunk));
        }
    }

    DACHWInterface& adapter_;
    TargetSink& target_;
    orvane::platform::Clock& clock_;
    orvane::platform::Interrupt& signal_;
    SliceBuilderState state_;
    int mode_ = DACHWInterface::NoData;
    std::shared_ptr<TimeSliceQueue> held_ = std::make_shared<TimeSliceQueue>();
    SteadyPointRate waveRate_;
    SteadyPointRate frameRate_ = SteadyPointRate::forFrames();
    std::uint32_t heldRate_ = 0;
    // The target repeats the last frame handed over.
    bool repeating_ = false;
};
}  // namespace

void runIdnFeeder(DACHWInterface& adapter, TargetSink& target, std::uint32_t sliceUs,
                  const std::atomic<bool>& running) {
    IdnFeeder(adapter, target, sliceUs).run(running);
}

}  // namespace orvane_link::virtual_controller

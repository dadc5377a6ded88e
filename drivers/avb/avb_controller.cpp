/*
 * Turns laser points into interleaved audio samples for one bank of channels. On a render call it
 * asks the base class for one point per frame, reads them from the point buffer, scales and limits
 * them, and advances the stream position. Connection state and point rate come from outside
 * through the mark methods.
 */
#include "drivers/avb/avb_controller.hpp"

#include <algorithm>
#include <cmath>

#include "platform/clock.hpp"

namespace orvane::avb {

namespace {

constexpr std::uint32_t kBankChannels = 8;
constexpr std::int64_t kIdleStepNs = 100'000'000;

// Non-finite values (scaled or not) never reach the audio stream.
inline float limited(float v, float lo, float hi) {
    // std::clamp would pass a NaN through, so non-finite values become 0 first.
    if (!std::isfinite(v)) return 0.0f;
    return std::clamp(v, lo, hi);
}

}  // namespace

AvbController::AvbController(std::string bankId, std::string deviceId, std::uint32_t firstChannel,
                             std::uint32_t channelCount)
    : bankId_(std::move(bankId)),
      deviceId_(std::move(deviceId)),
      firstChannel_(firstChannel),
      channelCount_(channelCount) {
    setConnected(false);
}

AvbController::~AvbController() {
    stopThread();
    setConnected(false);
}

// Left empty so that outside requests change nothing; markConnected reaches the base version by
// its qualified name.
void AvbController::setPointRate(std::uint32_t) {}

void AvbController::markConnected(std::uint32_t rate) {
    if (rate != 0) LaserControllerStreaming::setPointRate(rate);
    setConnected(true);
}

void AvbController::markDisconnected() { setConnected(false); }

void AvbController::render(float* samples, std::uint32_t frames, std::uint32_t channels,
                           std::int64_t firstFrameTimeNs) {
    if (samples == nullptr || frames == 0 || channels == 0) return;
    if (channelCount_ < kBankChannels) return;
    // Added in 64 bits so that a large first channel cannot wrap round and pass the check.
    if (static_cast<std::uint64_t>(firstChannel_) + channelCount_ > channels) return;

    core::PointFillRequest request;
    request.needMin = frames;
    request.needMax = frames;
    request.estimatedFirstPointTime = firstFrameTimeNs;
    request.streamPosition = streamPosition_.load(std::memory_order_relaxed);
    request.allowShortRead = false;
    if (!requestPoints(request)) return;

    const auto& points = pointBuffer();
    const std::size_t n = std::min<std::size_t>(frames, points.size());
    const float scale = halfXy_.load(std::memory_order_relaxed) ? 0.5f : 1.0f;
    // With first channel 8 in a 16-channel buffer, frame 2 starts at samples[2 * 16 + 8], which is
    // samples[40].
    float* out = samples + firstChannel_;
    for (std::size_t k = 0; k < n; ++k, out += channels) {
        const core::LaserPoint& p = points[k];
        out[0] = limited(scale * p.x, -1.0f, 1.0f);
        out[1] = limited(scale * p.y, -1.0f, 1.0f);
        out[2] = limited(p.r, 0.0f, 1.0f);
        out[3] = limited(p.g, 0.0f, 1.0f);
        out[4] = limited(p.b, 0.0f, 1.0f);
        out[5] = limited(p.i, 0.0f, 1.0f);
        out[6] = limited(p.u1, 0.0f, 1.0f);
        out[7] = limited(p.u2, 0.0f, 1.0f);
    }
    // Advances by points written, not frames asked for; frames past n keep what the buffer held.
    streamPosition_.fetch_add(n, std::memory_order_relaxed);
}

void AvbController::run() {
    auto& clock = platform::steadyClock();
    while (isRunning()) {
        clock.sleepUntil(clock.nowNs() + kIdleStepNs, stopInterrupt());
    }
}

}  // namespace orvane::avb

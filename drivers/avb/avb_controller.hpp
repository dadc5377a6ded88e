#pragma once
// AvbController: one bank of eight output channels of an audio interface as a
// laser controller. Its points are pulled by the audio stream's render
// callback (render), one point per audio frame written as eight float
// samples (x, y, r, g, b, i, u1, u2); no worker thread of its own runs.
//
// Threads: render runs on the audio back end's thread; markConnected,
// markDisconnected and setHalfXy come from the link tasks and the GUI thread,
// so the flags they touch are atomic. render takes no lock of its own; the
// point callback it calls takes the link target's mutex.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/laser_controller.hpp"

namespace orvane::avb {

class AvbController final : public core::LaserController {
public:
    AvbController(std::string bankId, std::string deviceId, std::uint32_t firstChannel, std::uint32_t channelCount);
    ~AvbController() override;

    // The bank's rate is its audio stream's rate: it changes only through
    // markConnected, never through the link target.
    void setPointRate(std::uint32_t rate) override;

    // Writes this bank's samples for `frames` frames of an interleaved buffer
    // of `channels` channels whose first frame plays at `firstFrameTimeNs`.
    void render(float* samples, std::uint32_t frames, std::uint32_t channels, std::int64_t firstFrameTimeNs);

    void setHalfXy(bool on) { halfXy_.store(on, std::memory_order_relaxed); }
    bool halfXy() const { return halfXy_.load(std::memory_order_relaxed); }

    // A non-zero rate becomes the point rate; the bank is then connected.
    void markConnected(std::uint32_t rate);
    void markDisconnected();

    const std::string& bankId() const { return bankId_; }
    const std::string& deviceId() const { return deviceId_; }
    std::uint32_t firstChannel() const { return firstChannel_; }
    std::uint32_t channelCount() const { return channelCount_; }
    std::uint64_t streamPosition() const { return streamPosition_.load(std::memory_order_relaxed); }

protected:
    // Produces nothing: the family never starts the worker.
    void run() override;

private:
    const std::string bankId_;
    const std::string deviceId_;
    const std::uint32_t firstChannel_;
    const std::uint32_t channelCount_;
    std::atomic<std::uint64_t> streamPosition_{0};
    std::atomic<bool> halfXy_{false};
};

}  // namespace orvane::avb

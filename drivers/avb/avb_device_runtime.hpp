#pragma once
// AvbDeviceRuntime: one audio interface opened as one output stream at one
// rate, shared by every bank of that interface. Its render callback pulls
// points from every attached bank into the bank's own eight channels.
//
// States: Closed (no stream, rate 0) -> Open at R (open); Open at R -> Open
// at R' through Closed (open at another rate; a failed reopen stays Closed);
// Open -> Closed (close, destructor). Banks may be attached in either state.
//
// Threads and locks: the mutex guards the bank map only and is released
// before any call into a bank (render, markConnected, markDisconnected), so
// the link target's lock is never taken under it. open and close change the
// stream without a lock and must not overlap (the AVB runtime's callers make
// them from one thread at a time); the render callback never reads them.
// The render scratch list belongs to the render thread alone.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "drivers/avb/audio_host.hpp"
#include "drivers/avb/avb_controller.hpp"

namespace orvane::avb {

class AvbDeviceRuntime {
public:
    AvbDeviceRuntime(std::shared_ptr<detail::AudioHost> host, detail::AudioDeviceInfo device);
    ~AvbDeviceRuntime();
    AvbDeviceRuntime(const AvbDeviceRuntime&) = delete;
    AvbDeviceRuntime& operator=(const AvbDeviceRuntime&) = delete;

    // Makes sure the stream runs at `rate` (or at the rate the stream
    // reports); false leaves the runtime closed (unchanged for rate 0).
    bool open(std::uint32_t rate);
    void close();

    // Registers a bank under its first channel, replacing any other; an open
    // runtime marks it connected at once. The map keeps it weakly.
    void attach(std::uint32_t firstChannel, const std::shared_ptr<AvbController>& controller);
    void detach(std::uint32_t firstChannel);
    // True once one bank is alive; expired entries are dropped on the way.
    bool hasLiveBanks();
    void markAllConnected(std::uint32_t rate);
    void markAllDisconnected();

    // The render callback's body: zeroes the buffer, then lets every live
    // bank write its channels.
    void renderAudio(float* samples, std::uint32_t frames, std::uint32_t channels, std::int64_t delayNs);

    bool isOpen() const { return stream_ != nullptr; }
    std::uint32_t currentRate() const { return rate_; }
    const detail::AudioDeviceInfo& device() const { return device_; }

private:
    std::vector<std::shared_ptr<AvbController>> liveBanks();

    const std::shared_ptr<detail::AudioHost> host_;
    const detail::AudioDeviceInfo device_;
    std::unique_ptr<detail::AudioStream> stream_;
    std::uint32_t rate_ = 0;

    std::mutex mutex_;
    std::map<std::uint32_t, std::weak_ptr<AvbController>> banks_;

    // Reused by every callback so that streaming does not allocate.
    std::vector<std::shared_ptr<AvbController>> renderScratch_;
};

}  // namespace orvane::avb

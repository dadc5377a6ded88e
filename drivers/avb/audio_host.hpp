#pragma once
// What the AVB family needs of an audio back end: list the output devices and
// open one as an output stream whose render callback fills interleaved 32-bit
// float frames. The only back end built in is NullAudioHost (no devices), so
// everything above runs without audio hardware; tests install their own host
// through audioHostFactoryStorage before the AVB runtime is first used.
//
// Threads: listOutputDevices and open are called from the link's tasks and
// the GUI thread; a stream calls its render callback on the back end's own
// thread, and never again once AudioStream::stop has returned.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::avb::detail {

struct AudioDeviceInfo {
    std::string id;  // stable; devices with an empty id are ignored
    std::string name;
    std::uint32_t outputChannels = 0;
    std::uint32_t defaultRate = 0;  // 0 = none
    bool rateSelectable = false;
    std::vector<std::uint32_t> supportedRates;  // empty = any rate
};

// (samples, frames, channels, delay until the first frame plays in ns). The
// sample of channel c in frame f is samples[f * channels + c].
using AudioRenderCallback = std::function<void(float*, std::uint32_t, std::uint32_t, std::int64_t)>;

class AudioStream {
public:
    virtual ~AudioStream() = default;
    // Starts calling the render callback; false when the stream cannot run.
    virtual bool start() = 0;
    // Once this returns the render callback is not called again.
    virtual void stop() = 0;
    // The rate the stream really runs at; 0 = unknown.
    virtual std::uint32_t sampleRate() const = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    virtual std::vector<AudioDeviceInfo> listOutputDevices() = 0;
    // A stream for the device (found by its id) at the rate, not yet started;
    // null when the device cannot be opened at that rate.
    virtual std::unique_ptr<AudioStream> open(const AudioDeviceInfo& device, std::uint32_t rate,
                                              AudioRenderCallback callback) = 0;
};

class NullAudioHost final : public AudioHost {
public:
    std::vector<AudioDeviceInfo> listOutputDevices() override { return {}; }
    std::unique_ptr<AudioStream> open(const AudioDeviceInfo&, std::uint32_t, AudioRenderCallback) override {
        return nullptr;
    }
};

// The system's own host: a NullAudioHost.
std::shared_ptr<AudioHost> createAudioHost();

using AudioHostFactory = std::function<std::shared_ptr<AudioHost>()>;
// The process-wide factory slot, createAudioHost until replaced. The AVB
// runtime calls it once, when it is constructed.
AudioHostFactory& audioHostFactoryStorage();

}  // namespace orvane::avb::detail

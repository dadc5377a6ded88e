#pragma once
// FakeAudioHost: an audio back end in miniature for the AVB family. Its
// device list can change at any time, opening or starting a device can be
// made to fail, a stream can report another rate than the one asked for, and
// a running stream's render callback is called only when the test pumps it
// (from whichever thread the test chooses). As a real back end, no callback
// runs once a stream's stop has returned: pumps and stops share the stream's
// call mutex.
//
// Locks: the host mutex (lists, knobs, streams) is never held while a
// callback runs; a stream's call mutex is held for the whole callback.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drivers/avb/audio_host.hpp"

namespace orvane::test {

class FakeAudioHost final : public avb::detail::AudioHost {
public:
    struct StreamState;

    // --- devices ---
    void setDevices(std::vector<avb::detail::AudioDeviceInfo> devices);
    void addDevice(avb::detail::AudioDeviceInfo device);
    void removeDevice(const std::string& id);

    // --- failures on demand ---
    void setOpenFails(const std::string& id, bool fails);
    void setStartFails(const std::string& id, bool fails);
    // The rate the device's next streams report (0: the rate asked for).
    void setReportedRate(const std::string& id, std::uint32_t rate);

    // --- streams ---
    bool running(const std::string& id) const;
    // The running stream's rate; 0 when none runs.
    std::uint32_t runningRate(const std::string& id) const;
    int opens(const std::string& id) const;
    // "open <id> <rate>", "start <id>", "stop <id>", in call order.
    std::vector<std::string> journal() const;
    void clearJournal();

    // Calls the device's running stream once with a buffer of `frames` frames
    // of the device's channel count and returns it; empty when none runs.
    std::vector<float> pump(const std::string& id, std::uint32_t frames, std::int64_t delayNs = 0);
    // The same into the caller's buffer (frames x channels floats), without
    // allocating. False when no stream runs.
    bool pumpInto(const std::string& id, float* samples, std::uint32_t frames, std::uint32_t channels,
                  std::int64_t delayNs = 0);

    // Forgets devices, knobs, streams and the journal.
    void reset();

    // AudioHost
    std::vector<avb::detail::AudioDeviceInfo> listOutputDevices() override;
    std::unique_ptr<avb::detail::AudioStream> open(const avb::detail::AudioDeviceInfo& device, std::uint32_t rate,
                                                   avb::detail::AudioRenderCallback callback) override;

    void note(std::string line);

private:
    std::shared_ptr<StreamState> current(const std::string& id) const;

    mutable std::mutex mutex_;
    std::vector<avb::detail::AudioDeviceInfo> devices_;
    std::set<std::string> openFails_;
    std::set<std::string> startFails_;
    std::map<std::string, std::uint32_t> reportedRates_;
    std::map<std::string, int> opens_;
    std::map<std::string, std::shared_ptr<StreamState>> streams_;  // the latest stream of each device
    std::vector<std::string> journal_;
};

// The process-wide fake host, installed as the audio host factory on the
// first call. Call it before anything uses the AVB runtime, which asks the
// factory once.
std::shared_ptr<FakeAudioHost> installFakeAudioHost();

// A device record for tests.
avb::detail::AudioDeviceInfo fakeAudioDevice(std::string id, std::string name, std::uint32_t channels,
                                             std::uint32_t defaultRate, std::vector<std::uint32_t> supported = {});

}  // namespace orvane::test

/*
 * Simulates audio output devices whose streams produce samples only on request. Opening a listed
 * device creates a state record shared by the returned stream object and the host's per-device
 * map: the owner starts and stops through the object, while tests pump and query by device id
 * through the map. Where both locks are needed, a stream's call mutex is taken before the host
 * mutex, and lookups release the host mutex before a stream is locked, so the two are not taken in
 * opposite orders.
 */
#include "test_support/avb/fake_audio_host.hpp"

#include <algorithm>

namespace orvane::test {

using avb::detail::AudioDeviceInfo;
using avb::detail::AudioRenderCallback;
using avb::detail::AudioStream;

// Shared ownership lets a pump that has already looked the state up finish even if the stream
// object is destroyed meanwhile. Everything except `running` is set in open() before the state is
// shared and does not change afterwards, so it can be read without the lock.
struct FakeAudioHost::StreamState {
    std::string id;
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    bool startFails = false;
    std::mutex callMutex;  // held for a whole callback and by stop
    AudioRenderCallback callback;
    bool running = false;  // guarded by callMutex
};

namespace {

class FakeAudioStream final : public AudioStream {
public:
    FakeAudioStream(FakeAudioHost& host, std::shared_ptr<FakeAudioHost::StreamState> state)
        : host_(host), state_(std::move(state)) {}
    // Waits for a callback in progress, so none runs once the stream is gone. The host is held by
    // reference and must outlive the stream, as this may still write to its journal.
    ~FakeAudioStream() override { stop(); }

    bool start() override {
        host_.note("start " + state_->id);
        // The attempt is already in the journal, so a refused start leaves a "start" line but does
        // not set `running`.
        if (state_->startFails) return false;
        std::lock_guard lock(state_->callMutex);
        state_->running = true;
        return true;
    }
    void stop() override {
        std::lock_guard lock(state_->callMutex);
        // Makes a repeated stop silent: an explicit stop followed by the destructor gives one
        // "stop" line.
        if (!state_->running) return;
        state_->running = false;
        host_.note("stop " + state_->id);
    }
    std::uint32_t sampleRate() const override { return state_->rate; }

private:
    FakeAudioHost& host_;
    std::shared_ptr<FakeAudioHost::StreamState> state_;
};

}  // namespace

void FakeAudioHost::setDevices(std::vector<AudioDeviceInfo> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void FakeAudioHost::addDevice(AudioDeviceInfo device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

void FakeAudioHost::removeDevice(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const AudioDeviceInfo& d) { return d.id == id; });
}

void FakeAudioHost::setOpenFails(const std::string& id, bool fails) {
    std::lock_guard lock(mutex_);
    if (fails)
        openFails_.insert(id);
    else
        openFails_.erase(id);
}

void FakeAudioHost::setStartFails(const std::string& id, bool fails) {
    std::lock_guard lock(mutex_);
    if (fails)
        startFails_.insert(id);
    else
        startFails_.erase(id);
}

void FakeAudioHost::setReportedRate(const std::string& id, std::uint32_t rate) {
    std::lock_guard lock(mutex_);
    reportedRates_[id] = rate;
}

std::shared_ptr<FakeAudioHost::StreamState> FakeAudioHost::current(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

bool FakeAudioHost::running(const std::string& id) const {
    auto state = current(id);
    if (!state) return false;
    std::lock_guard lock(state->callMutex);
    return state->running;
}

std::uint32_t FakeAudioHost::runningRate(const std::string& id) const {
    auto state = current(id);
    if (!state) return 0;
    std::lock_guard lock(state->callMutex);
    return state->running ? state->rate : 0;
}

int FakeAudioHost::opens(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = opens_.find(id);
    return it == opens_.end() ? 0 : it->second;
}

std::vector<std::string> FakeAudioHost::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

void FakeAudioHost::clearJournal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
}

void FakeAudioHost::note(std::string line) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(line));
}

std::vector<float> FakeAudioHost::pump(const std::string& id, std::uint32_t frames, std::int64_t delayNs) {
    auto state = current(id);
    if (!state) return {};
    // Samples the callback leaves unwritten still read -9. With 4 frames of 2 channels the buffer
    // holds 8 floats; the channel count that sized it is passed on, so it fits even if another
    // stream has replaced this one since the lookup.
    std::vector<float> samples(static_cast<std::size_t>(frames) * state->channels, -9.0f);
    if (!pumpInto(id, samples.data(), frames, state->channels, delayNs)) return {};
    return samples;
}

bool FakeAudioHost::pumpInto(const std::string& id, float* samples, std::uint32_t frames, std::uint32_t channels,
                             std::int64_t delayNs) {
    auto state = current(id);
    if (!state) return false;
    // The mutex is not recursive, so a callback must not stop its own stream or call running() for
    // it.
    std::lock_guard lock(state->callMutex);
    if (!state->running) return false;
    state->callback(samples, frames, channels, delayNs);
    return true;
}

void FakeAudioHost::reset() {
    std::lock_guard lock(mutex_);
    devices_.clear();
    openFails_.clear();
    startFails_.clear();
    reportedRates_.clear();
    opens_.clear();
    // Streams their owners still hold are not stopped; they just can no longer be found by id.
    // Stopping one later still adds a line to the emptied journal.
    streams_.clear();
    journal_.clear();
}

std::vector<AudioDeviceInfo> FakeAudioHost::listOutputDevices() {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::unique_ptr<AudioStream> FakeAudioHost::open(const AudioDeviceInfo& device, std::uint32_t rate,
                                                 AudioRenderCallback callback) {
    std::lock_guard lock(mutex_);
    // Pushed directly, because note() would lock the mutex already held here. Journal and count
    // come before the checks, so failed opens show in both.
    journal_.push_back("open " + device.id + " " + std::to_string(rate));
    ++opens_[device.id];
    const auto listed = std::find_if(devices_.begin(), devices_.end(),
                                     [&](const auto& d) { return d.id == device.id; });
    if (listed == devices_.end() || openFails_.count(device.id) != 0) return nullptr;
    auto state = std::make_shared<StreamState>();
    state->id = device.id;
    state->channels = listed->outputChannels;
    const auto reported = reportedRates_.find(device.id);
    // Asked for 48000 with a reported rate of 44100, the stream says 44100 while the journal line
    // keeps 48000; a stored 0 gives 48000.
    state->rate = reported != reportedRates_.end() && reported->second != 0 ? reported->second : rate;
    // Copied at opening, so a later setStartFails affects only streams opened after it.
    state->startFails = startFails_.count(device.id) != 0;
    state->callback = std::move(callback);
    streams_[device.id] = state;
    return std::make_unique<FakeAudioStream>(*this, std::move(state));
}

std::shared_ptr<FakeAudioHost> installFakeAudioHost() {
    // Initialised once even if several threads make the first call. The factory captures this same
    // pointer, so tests and the code under test share one host.
    static const std::shared_ptr<FakeAudioHost> host = [] {
        auto h = std::make_shared<FakeAudioHost>();
        avb::detail::audioHostFactoryStorage() = [h] { return std::static_pointer_cast<avb::detail::AudioHost>(h); };
        return h;
    }();
    return host;
}

AudioDeviceInfo fakeAudioDevice(std::string id, std::string name, std::uint32_t channels, std::uint32_t defaultRate,
                                std::vector<std::uint32_t> supported) {
    AudioDeviceInfo d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.outputChannels = channels;
    d.defaultRate = defaultRate;
    // Has to be read before the move below takes the list's contents.
    d.rateSelectable = !supported.empty();
    d.supportedRates = std::move(supported);
    return d;
}

}  // namespace orvane::test

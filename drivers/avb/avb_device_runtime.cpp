/*
 * Runs one audio stream and shares it among banks of eight channels. Opening starts the stream and
 * marks the attached banks connected; from then on the audio thread calls renderAudio, which
 * collects the banks still alive and has them write into the same buffer. Closing stops the stream
 * first and then marks the banks disconnected. Banks are held weakly, so their owners decide how
 * long they live.
 */
#include "drivers/avb/avb_device_runtime.hpp"

#include <algorithm>

#include "platform/clock.hpp"

namespace orvane::avb {

AvbDeviceRuntime::AvbDeviceRuntime(std::shared_ptr<detail::AudioHost> host, detail::AudioDeviceInfo device)
    : host_(std::move(host)), device_(std::move(device)) {
    // One slot per possible bank: the render thread then never grows it.
    renderScratch_.reserve(std::max<std::uint32_t>(1, device_.outputChannels / 8));
}

AvbDeviceRuntime::~AvbDeviceRuntime() { close(); }

bool AvbDeviceRuntime::open(std::uint32_t rate) {
    if (!host_ || rate == 0) return false;
    if (stream_ && rate_ == rate) return true;
    if (stream_) close();

    // The callback refers to this runtime without owning it: the stream is
    // stopped before the runtime goes away.
    auto stream = host_->open(device_, rate,
                              [this](float* samples, std::uint32_t frames, std::uint32_t channels,
                                     std::int64_t delayNs) { renderAudio(samples, frames, channels, delayNs); });
    if (!stream) return false;
    // On failure the local stream is destroyed here and the members still describe a closed
    // runtime.
    if (!stream->start()) return false;
    const std::uint32_t actual = stream->sampleRate();
    stream_ = std::move(stream);
    // The reported rate wins: asking for 48000 and getting 44100 stores 44100, which is also the
    // rate the banks receive.
    rate_ = actual != 0 ? actual : rate;
    markAllConnected(rate_);
    return true;
}

void AvbDeviceRuntime::close() {
    const bool wasOpen = stream_ != nullptr;
    if (stream_) {
        // Stopped before it is destroyed, because the callback uses this object.
        stream_->stop();
        stream_.reset();
    }
    rate_ = 0;
    if (wasOpen) markAllDisconnected();
}

void AvbDeviceRuntime::attach(std::uint32_t firstChannel, const std::shared_ptr<AvbController>& controller) {
    if (!controller) return;
    {
        std::lock_guard lock(mutex_);
        banks_[firstChannel] = controller;
    }
    if (stream_) controller->markConnected(rate_);
}

void AvbDeviceRuntime::detach(std::uint32_t firstChannel) {
    std::shared_ptr<AvbController> controller;
    {
        std::lock_guard lock(mutex_);
        auto it = banks_.find(firstChannel);
        if (it == banks_.end()) return;
        // Locked before the entry goes, so the bank can still be told once the mutex is free.
        controller = it->second.lock();
        banks_.erase(it);
    }
    if (controller) controller->markDisconnected();
}

bool AvbDeviceRuntime::hasLiveBanks() {
    std::lock_guard lock(mutex_);
    for (auto it = banks_.begin(); it != banks_.end();) {
        // Stops at the first live bank, so expired entries after it stay for a later pass.
        if (!it->second.expired()) return true;
        it = banks_.erase(it);
    }
    return false;
}

std::vector<std::shared_ptr<AvbController>> AvbDeviceRuntime::liveBanks() {
    std::vector<std::shared_ptr<AvbController>> live;
    std::lock_guard lock(mutex_);
    for (const auto& [channel, weak] : banks_) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    return live;
}

void AvbDeviceRuntime::markAllConnected(std::uint32_t rate) {
    for (const auto& c : liveBanks()) c->markConnected(rate);
}

void AvbDeviceRuntime::markAllDisconnected() {
    for (const auto& c : liveBanks()) c->markDisconnected();
}

void AvbDeviceRuntime::renderAudio(float* samples, std::uint32_t frames, std::uint32_t channels, std::int64_t delayNs) {
    if (samples == nullptr || frames == 0 || channels == 0) return;
    // Banks write only their own channels and may write nothing, so whatever they skip plays as
    // zero.
    std::fill_n(samples, static_cast<std::size_t>(frames) * channels, 0.0f);
    {
        std::lock_guard lock(mutex_);
        for (auto it = banks_.begin(); it != banks_.end();) {
            if (auto c = it->second.lock()) {
                // The strong reference keeps the bank alive while it renders outside the mutex.
                renderScratch_.push_back(std::move(c));
                ++it;
            } else {
                it = banks_.erase(it);
            }
        }
    }
    // Taken once so that the banks all get the same start time for this buffer.
    const std::int64_t firstFrameTime = platform::steadyClock().nowNs() + delayNs;
    for (const auto& bank : renderScratch_) bank->render(samples, frames, channels, firstFrameTime);
    // Dropped here, not kept to the next call: the runtime never keeps a bank alive.
    renderScratch_.clear();
}

}  // namespace orvane::avb

#pragma once
// A sample decoder shared by a channel's inlet and every buffer queued with
// it. Never changed after configuration, so the feeder may decode while the
// network thread holds further references.

#include <atomic>
#include <cstdint>

struct LaproSample;

class DecoderBase {
public:
    DecoderBase() = default;
    DecoderBase(const DecoderBase&) = delete;
    DecoderBase& operator=(const DecoderBase&) = delete;
    virtual ~DecoderBase() = default;

    // A count at the maximum stays there.
    std::uint32_t addRef() {
        std::uint32_t c = refs_.load(std::memory_order_relaxed);
        while (c != UINT32_MAX && !refs_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
        }
        return c == UINT32_MAX ? c : c + 1;
    }
    // The last reference destroys the decoder.
    void release() {
        std::uint32_t c = refs_.load(std::memory_order_acquire);
        for (;;) {
            if (c < 2) {
                delete this;
                return;
            }
            if (refs_.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return;
        }
    }
    std::uint32_t refCount() const { return refs_.load(std::memory_order_relaxed); }

    virtual std::uint32_t inputSampleSize() const = 0;
    virtual void decodeSamples(LaproSample* out, const std::uint8_t* in, std::uint32_t count) const = 0;
    virtual void decodeSample(LaproSample* out, const std::uint8_t* in) const = 0;

private:
    std::atomic<std::uint32_t> refs_{1};
};

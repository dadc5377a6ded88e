#pragma once
// Tagged points for the pipeline benchmark. Every point a sender writes
// carries its stream sequence number in the red and green channels (12 bits
// each, so it survives every device's colour resolution) and full blue as the
// mark; blank and padding points have no blue and so never count. A
// StreamProbe per controller keeps the send time of each chunk and, on the
// device side, turns arriving points back into latencies.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/laser_point.hpp"

namespace orvane::bench {

inline constexpr std::uint32_t kTagBits = 24;
inline constexpr std::uint64_t kTagMask = (1u << kTagBits) - 1;

// Colour values of a tag, 12 bits each (0..4095).
struct TagColour {
    std::uint16_t hi = 0;
    std::uint16_t lo = 0;
};
inline TagColour tagColour(std::uint64_t sequence) {
    const auto t = static_cast<std::uint32_t>(sequence & kTagMask);
    return {static_cast<std::uint16_t>(t >> 12), static_cast<std::uint16_t>(t & 0xFFF)};
}
// A 12-bit value on a 16-bit channel (and back: the top 12 bits, which also
// undoes a plain v * 65535 scaling).
inline std::uint16_t widen12(std::uint16_t v) { return static_cast<std::uint16_t>(std::lround(v * 65535.0 / 4095.0)); }
inline std::uint16_t narrow16(std::uint16_t v) { return static_cast<std::uint16_t>(v >> 4); }

// Reading a tag back: -1 when the point carries none.
inline std::int64_t tagFromFloat(const core::LaserPoint& p) {
    if (!(p.b > 0.99f)) return -1;
    const auto hi = static_cast<std::int64_t>(std::lround(p.r * 4095.0f));
    const auto lo = static_cast<std::int64_t>(std::lround(p.g * 4095.0f));
    return (hi << 12) | lo;
}
inline std::int64_t tagFrom12(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    if (b < 4000) return -1;
    return (static_cast<std::int64_t>(r & 0xFFF) << 12) | (g & 0xFFF);
}
inline std::int64_t tagFrom16(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    return tagFrom12(narrow16(r), narrow16(g), narrow16(b));
}

// Latency histogram: 20 us steps to 200 ms, then 1 ms steps to 10 s. One
// writer at a time (a device thread); read after the window closed.
class LatencyHistogram {
public:
    static constexpr std::int64_t kFineStepNs = 20'000;
    static constexpr std::size_t kFine = 10'000;
    static constexpr std::int64_t kCoarseStepNs = 1'000'000;
    static constexpr std::size_t kCoarse = 10'000;

    LatencyHistogram() : buckets_(kFine + kCoarse) {}
    void add(std::int64_t ns, std::uint64_t count = 1);
    void merge(const LatencyHistogram& other);
    void clear();
    std::uint64_t count() const { return total_.load(std::memory_order_relaxed); }
    std::int64_t maxNs() const { return max_.load(std::memory_order_relaxed); }
    // Upper edge of the bucket holding quantile q (0..1).
    double quantileMs(double q) const;

private:
    std::vector<std::atomic<std::uint64_t>> buckets_;
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::int64_t> max_{0};
};

// The window in which a run measures, shared by every probe.
struct MeasureWindow {
    std::atomic<std::int64_t> startNs{INT64_MAX};
    std::atomic<std::int64_t> endNs{INT64_MAX};
    bool contains(std::int64_t t) const {
        return t >= startNs.load(std::memory_order_relaxed) && t < endNs.load(std::memory_order_relaxed);
    }
};

class StreamProbe {
public:
    static constexpr std::size_t kRing = 8192;  // chunks remembered (seconds at 1 ms chunks)

    // A point's own send time is its chunk's plus its place in the chunk at
    // `rate`: a sender that writes ahead in long chunks sends each point
    // before its time, and its latency counts from that time.
    StreamProbe(const MeasureWindow& window, std::uint32_t chunkPoints, std::uint32_t rate);

    // --- sender side (one sender at a time) ---
    std::uint32_t chunkPoints() const { return chunk_; }
    // Sequence of the next chunk's first point; noteSent stamps it.
    std::uint64_t nextSequence() const { return nextSeq_.load(std::memory_order_relaxed); }
    void noteSent(std::int64_t sentNs);

    // --- device side (one device thread at a time) ---
    // Arrival of one tagged point (its 24-bit tag) at `arrivalNs`.
    void noteArrival(std::int64_t tag, std::int64_t arrivalNs);
    // A point without a tag reached the device while the window was open.
    void noteUntagged(std::int64_t arrivalNs, std::uint64_t count = 1) {
        if (count > 0 && window_.contains(arrivalNs)) untagged_.fetch_add(count, std::memory_order_relaxed);
    }

    std::uint64_t sentInWindow() const { return sent_.load(std::memory_order_relaxed); }
    std::uint64_t deliveredInWindow() const { return delivered_.load(std::memory_order_relaxed); }
    std::uint64_t untaggedInWindow() const { return untagged_.load(std::memory_order_relaxed); }
    std::uint64_t unmatched() const { return unmatched_.load(std::memory_order_relaxed); }
    const LatencyHistogram& latency() const { return latency_; }
    void resetCounters();

private:
    const MeasureWindow& window_;
    const std::uint32_t chunk_;
    const double pointNs_;
    std::atomic<std::uint64_t> nextSeq_{0};
    // Per slot: the chunk number it holds, then its send time.
    std::array<std::atomic<std::uint64_t>, kRing> chunkOf_{};
    std::array<std::atomic<std::int64_t>, kRing> sentAt_{};
    std::atomic<std::uint64_t> lastSeen_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> untagged_{0};
    std::atomic<std::uint64_t> unmatched_{0};
    LatencyHistogram latency_;
};

}  // namespace orvane::bench

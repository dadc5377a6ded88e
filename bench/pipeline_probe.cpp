/*
 * Matches the tags of arriving points to the times their chunks were sent and collects the
 * differences in a histogram. The sender stamps a ring of chunk times, and the device side unwraps
 * a tag to its full sequence number and looks up the slot. The two sides meet in atomics, where
 * the chunk number vouches for the time stored beside it.
 */
#include "bench/pipeline_probe.hpp"

#include <algorithm>

namespace orvane::bench {

void LatencyHistogram::add(std::int64_t ns, std::uint64_t count) {
    if (ns < 0) ns = 0;
    std::size_t index;
    if (ns < static_cast<std::int64_t>(kFine) * kFineStepNs) {
        // A latency of 50 us lands in bucket 2, which covers 40 up to 60 us.
        index = static_cast<std::size_t>(ns / kFineStepNs);
    } else {
        const auto coarse = static_cast<std::size_t>(ns / kCoarseStepNs);
        index = kFine + std::min(coarse, kCoarse - 1);
    }
    buckets_[index].fetch_add(count, std::memory_order_relaxed);
    total_.fetch_add(count, std::memory_order_relaxed);
    std::int64_t seen = max_.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once a value at least as large is stored.
    while (ns > seen && !max_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (std::size_t k = 0; k < buckets_.size(); ++k) {
        buckets_[k].fetch_add(other.buckets_[k].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    total_.fetch_add(other.count(), std::memory_order_relaxed);
    if (other.maxNs() > maxNs()) max_.store(other.maxNs(), std::memory_order_relaxed);
}

void LatencyHistogram::clear() {
    for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
    total_.store(0, std::memory_order_relaxed);
    max_.store(0, std::memory_order_relaxed);
}

double LatencyHistogram::quantileMs(double q) const {
    const std::uint64_t total = count();
    if (total == 0) return 0.0;
    q = std::clamp(q, 0.0, 1.0);
    // The rank counts samples from 1: the median of 5 samples is ceil(2.5), the third.
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (std::size_t k = 0; k < buckets_.size(); ++k) {
        seen += buckets_[k].load(std::memory_order_relaxed);
        if (seen >= std::max<std::uint64_t>(rank, 1)) {
            const double edgeNs = k < kFine ? static_cast<double>((k + 1) * kFineStepNs)
                                            : static_cast<double>(kFine * kFineStepNs) +
                                                  static_cast<double>((k - kFine + 1) * kCoarseStepNs);
            // The cap keeps a lone 50 us sample from being reported as its bucket's 60 us edge.
            return std::min(edgeNs, static_cast<double>(maxNs())) / 1e6;
        }
    }
    return static_cast<double>(maxNs()) / 1e6;
}

StreamProbe::StreamProbe(const MeasureWindow& window, std::uint32_t chunkPoints, std::uint32_t rate)
    : window_(window),
      chunk_(std::max<std::uint32_t>(chunkPoints, 1)),
      pointNs_(1e9 / static_cast<double>(std::max<std::uint32_t>(rate, 1))) {}

void StreamProbe::noteSent(std::int64_t sentNs) {
    const std::uint64_t seq = nextSeq_.load(std::memory_order_relaxed);
    const std::uint64_t chunk = seq / chunk_;
    const std::size_t slot = chunk % kRing;
    // Mark the slot stale while its time changes, so a reader never pairs an
    // old chunk number with a new time.
    chunkOf_[slot].store(0, std::memory_order_release);
    sentAt_[slot].store(sentNs, std::memory_order_release);
    // The number is stored plus one, so 0 can mean an empty or changing slot even though chunks
    // count from 0.
    chunkOf_[slot].store(chunk + 1, std::memory_order_release);
    nextSeq_.store(seq + chunk_, std::memory_order_relaxed);
    if (window_.contains(sentNs)) sent_.fetch_add(chunk_, std::memory_order_relaxed);
}

void StreamProbe::noteArrival(std::int64_t tag, std::int64_t arrivalNs) {
    // Unwrap the 24-bit tag next to the last sequence seen.
    constexpr std::int64_t kSpan = std::int64_t{1} << kTagBits;
    const auto last = static_cast<std::int64_t>(lastSeen_.load(std::memory_order_relaxed));
    std::int64_t seq = (last & ~static_cast<std::int64_t>(kTagMask)) | tag;
    // With last at 16777210, tag 3 first gives 3, more than half a span behind, and becomes
    // 16777219. The next line handles the reverse, a late tag from before the wrap.
    if (seq < last - kSpan / 2) seq += kSpan;
    if (seq > last + kSpan / 2 && seq >= kSpan) seq -= kSpan;
    if (seq > last) lastSeen_.store(static_cast<std::uint64_t>(seq), std::memory_order_relaxed);

    const auto chunk = static_cast<std::uint64_t>(seq) / chunk_;
    const std::size_t slot = chunk % kRing;
    const std::uint64_t held = chunkOf_[slot].load(std::memory_order_acquire);
    const std::int64_t sentNs = sentAt_[slot].load(std::memory_order_acquire);
    // The second read catches a sender that reused the slot while the time was being read.
    if (held != chunk + 1 || chunkOf_[slot].load(std::memory_order_acquire) != held) {
        unmatched_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (window_.contains(arrivalNs)) delivered_.fetch_add(1, std::memory_order_relaxed);
    if (!window_.contains(sentNs)) return;
    // In a chunk of 30 at 30000 points/s, point 15 is due 500 us after the chunk's send time.
    const auto offset = static_cast<std::int64_t>(static_cast<double>(static_cast<std::uint64_t>(seq) % chunk_) *
                                                  pointNs_);
    latency_.add(arrivalNs - (sentNs + offset));
}

// The ring and the sequence numbers stay, so points in flight still find their send times.
void StreamProbe::resetCounters() {
    sent_.store(0, std::memory_order_relaxed);
    delivered_.store(0, std::memory_order_relaxed);
    untagged_.store(0, std::memory_order_relaxed);
    unmatched_.store(0, std::memory_order_relaxed);
    latency_.clear();
}

}  // namespace orvane::bench

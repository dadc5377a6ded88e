/*
 * Implements a ring of points and the arithmetic that decides how full it may get. The content
 * starts at head_ and may run past the end of storage_ back to index 0, so copies are made in up
 * to two runs. The free functions keep no state: a rate and a latency give a target in points, a
 * target gives a live limit, and dropPolicyCount measures a queue against a limit without changing
 * it.
 */
#include "link/target_queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace orvane_link {

using orvane::core::LaserPoint;

// Doubles from at least 1024 until the need fits: from 1024, a need of 3000 gives 4096. The
// content is laid out from index 0 in the new storage.
void PointQueue::grow(std::size_t needed) {
    if (needed <= storage_.size()) return;
    std::size_t capacity = std::max<std::size_t>(storage_.size() * 2, 1024);
    while (capacity < needed) capacity *= 2;
    std::vector<LaserPoint> fresh(capacity);
    // With 1024 slots, head_ 1000 and 100 points, 24 lie before the end and 76 at the start.
    const std::size_t first = std::min(size_, storage_.size() - head_);
    if (size_ > 0) {
        std::memcpy(fresh.data(), storage_.data() + head_, first * sizeof(LaserPoint));
        std::memcpy(fresh.data() + first, storage_.data(), (size_ - first) * sizeof(LaserPoint));
    }
    storage_ = std::move(fresh);
    head_ = 0;
}

void PointQueue::append(std::span<const LaserPoint> points) {
    if (points.empty()) return;
    // Must come before the tail is worked out, since growing moves the content and resets head_.
    grow(size_ + points.size());
    const std::size_t tail = wrap(head_ + size_);
    const std::size_t first = std::min(points.size(), storage_.size() - tail);
    std::memcpy(storage_.data() + tail, points.data(), first * sizeof(LaserPoint));
    std::memcpy(storage_.data(), points.data() + first, (points.size() - first) * sizeof(LaserPoint));
    size_ += points.size();
}

void PointQueue::dropFront(std::size_t count) {
    count = std::min(count, size_);
    size_ -= count;
    // An emptied queue restarts at 0, so the next append is not split needlessly.
    head_ = size_ == 0 ? 0 : wrap(head_ + count);
}

void PointQueue::dropBack(std::size_t count) {
    size_ -= std::min(count, size_);
    if (size_ == 0) head_ = 0;
}

void PointQueue::assign(std::vector<LaserPoint>&& points) {
    const std::size_t n = points.size();
    // Content that fits is copied, keeping the larger ring; otherwise the vector's own buffer
    // becomes the ring, exactly full.
    if (n <= storage_.size()) {
        std::memcpy(storage_.data(), points.data(), n * sizeof(LaserPoint));
    } else {
        storage_ = std::move(points);
    }
    head_ = 0;
    size_ = n;
}

void PointQueue::swap(PointQueue& other) noexcept {
    storage_.swap(other.storage_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
}

std::uint64_t countLitPoints(std::span<const LaserPoint> points) {
    std::uint64_t lit = 0;
    for (const auto& p : points) lit += isLitPoint(p) ? 1 : 0;
    return lit;
}

std::uint32_t pointsPerSecond(std::uint64_t count, std::uint64_t durationUs) {
    if (count == 0 || durationUs == 0) return 0;
    const double x = static_cast<double>(count) * 1000000.0 / static_cast<double>(durationUs);
    if (!std::isfinite(x) || x <= 0.0) return 0;
    const double rounded = std::round(x);
    // Converting a double beyond the range of the integer type is undefined, so the value is
    // capped first.
    if (rounded >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rounded);
}

std::uint64_t targetLatencyPoints(std::uint32_t latencyMs, std::uint32_t pointRate, std::uint64_t queueCapacity) {
    // 100 ms at 30000 points per second is 3000 points; a capacity of 2000 would cut that to 1999.
    const double e = std::round(static_cast<double>(latencyMs) * static_cast<double>(pointRate) / 1000.0);
    const std::uint64_t hi = std::max<std::uint64_t>(queueCapacity > 0 ? queueCapacity - 1 : 0, 1000);
    if (e > static_cast<double>(hi)) return hi;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(e), 1000);
}

std::uint64_t liveLimit(std::uint64_t targetPoints, std::uint64_t queueCapacity, std::uint32_t pointRate,
                        std::uint64_t m, double s) {
    const std::uint64_t mm = std::max<std::uint64_t>(m, 1);
    // Comparing by division avoids overflow in the product. A target of 3000 with m = 2 and
    // capacity 10000 gives 6000.
    std::uint64_t g = targetPoints > queueCapacity / mm ? queueCapacity : targetPoints * mm;
    const std::uint64_t floor = pointRate != 0
                                    ? static_cast<std::uint64_t>(std::llround(static_cast<double>(pointRate) * s))
                                    : 3000;
    g = std::max(g, floor);
    // The capacity wins over the minimum of 1000 when it is smaller.
    return g > queueCapacity ? queueCapacity : std::max<std::uint64_t>(g, 1000);
}

// With ten points, a limit of 6 and blanks at 3 to 5, the excess is 4. The search passes the
// blanks and returns 6, so the queue would start on a drawn point with 4 left.
std::size_t dropPolicyCount(const PointQueue& queue, std::uint64_t live) {
    const std::size_t d = queue.size();
    if (d <= live) return 0;
    const std::size_t excess = d - static_cast<std::size_t>(live);
    const std::size_t start = std::min(std::max<std::size_t>(excess, 1), d);
    // Length of the blank run that ends right before `start`, counted back
    // towards the queue head, then carried forward as the search advances.
    std::size_t run = 0;
    // Counting back lets a blank run that straddles the earliest cut count in full.
    for (std::size_t k = start; k > 0 && isDropBlank(queue[k - 1]); --k) ++run;
    for (std::size_t n = start; n < d; ++n) {
        const auto& p = queue[n];
        if (!isDropBlank(p)) {
            if (run >= 2) return n;
            run = 0;
        } else {
            ++run;
        }
    }
    // No suitable blank run was found, so the cut may fall inside a drawn stretch.
    return excess;
}

}  // namespace orvane_link

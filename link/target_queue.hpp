#pragma once
// The point queue of a link target and the pure sizing rules around it: rate
// from a chunk, target latency in points, the live limit of a submission and
// the drop policy that trims an overfull queue at a blank move.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/laser_point.hpp"

namespace orvane_link {

// A double-ended queue of points in one ring of storage: appends and removals
// at the ends copy whole runs and allocate only when the ring must grow.
class PointQueue {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const orvane::core::LaserPoint& operator[](std::size_t index) const { return storage_[wrap(head_ + index)]; }

    void append(std::span<const orvane::core::LaserPoint> points);
    // Moves up to `count` points from the front to the end of `out`; returns how many.
    // `out` is a vector of points or a PointBatch.
    template <class Points>
    std::size_t popFrontInto(Points& out, std::size_t count) {
        count = std::min(count, size_);
        if (count == 0) return 0;
        const std::size_t first = std::min(count, storage_.size() - head_);
        out.insert(out.end(), storage_.begin() + static_cast<std::ptrdiff_t>(head_),
                   storage_.begin() + static_cast<std::ptrdiff_t>(head_ + first));
        out.insert(out.end(), storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(count - first));
        dropFront(count);
        return count;
    }
    void dropFront(std::size_t count);
    void dropBack(std::size_t count);
    void clear() {
        head_ = 0;
        size_ = 0;
    }
    // Takes over `points` as the whole content.
    void assign(std::vector<orvane::core::LaserPoint>&& points);
    void swap(PointQueue& other) noexcept;

private:
    std::size_t wrap(std::size_t index) const { return index >= storage_.size() ? index - storage_.size() : index; }
    void grow(std::size_t needed);

    std::vector<orvane::core::LaserPoint> storage_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// `i` above 0 and at least one colour above 0.
inline bool isLitPoint(const orvane::core::LaserPoint& p) {
    return p.i > 0.0f && (p.r > 0.0f || p.g > 0.0f || p.b > 0.0f);
}
// Blank for the drop policy: the colours sum below 0.01; intensity plays no part.
inline bool isDropBlank(const orvane::core::LaserPoint& p) { return p.r + p.g + p.b < 0.01f; }

std::uint64_t countLitPoints(std::span<const orvane::core::LaserPoint> points);

// Points per second of `count` points over `durationUs`; 0 when either is 0.
std::uint32_t pointsPerSecond(std::uint64_t count, std::uint64_t durationUs);

// The target latency in points: latency at the rate, between 1000 and the
// capacity less one (never below 1000).
std::uint64_t targetLatencyPoints(std::uint32_t latencyMs, std::uint32_t pointRate, std::uint64_t queueCapacity);

// The most points a submission may leave queued: `m` times the target latency,
// at least `s` seconds of points, within 1000 and the capacity.
std::uint64_t liveLimit(std::uint64_t targetPoints, std::uint64_t queueCapacity, std::uint32_t pointRate,
                        std::uint64_t m, double s);

// How many of the oldest points to drop so that the queue fits `live`. The cut
// moves forward to the start of a drawn stretch that follows a blank run of at
// least two points, else it removes exactly the excess.
std::size_t dropPolicyCount(const PointQueue& queue, std::uint64_t live);

}  // namespace orvane_link

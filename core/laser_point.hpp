#pragma once
// Plain records exchanged across the engine: points, point and frame requests,
// status records and the description of one discovered controller.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::core {

struct LaserPoint {
    float x = 0.0f;
    float y = 0.0f;
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float i = 0.0f;
    float u1 = 0.0f;
    float u2 = 0.0f;

    friend bool operator==(const LaserPoint&, const LaserPoint&) = default;
};
static_assert(sizeof(LaserPoint) == 8 * sizeof(float));

// All eight channels 0.
inline constexpr LaserPoint kBlankPoint{};
// All 0 except intensity 1.0: pads short batches and primes the colour delay.
inline constexpr LaserPoint kPaddingPoint{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};

struct PointFillRequest {
    std::uint64_t needMin = 0;
    std::uint64_t needMax = 0;
    std::int64_t estimatedFirstPointTime = 0;  // steady ns; 0 = unknown
    std::uint64_t streamPosition = 0;
    bool allowShortRead = false;
    // The unit was away before this request (the controller's verdict, see
    // unitWasAway): what was queued for it before has gone stale.
    bool unitReturned = false;
};

// Points [begin, end) of a batch or frame that the link added where no sender
// drew (blank fill, padding): the colour delay hands them no sender's colour.
struct FillRun {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The points a point source hands its controller. The source appends its own
// fill last, with appendFill, so that it is told from the sender's points by
// where it comes from: a sender's dark point at the centre equals the fill in
// value and is still the sender's. It holds its points rather than being a
// vector, so that no way of emptying or shrinking it keeps a stale fill mark.
class PointBatch {
public:
    using value_type = LaserPoint;
    using iterator = std::vector<LaserPoint>::iterator;
    using const_iterator = std::vector<LaserPoint>::const_iterator;

    PointBatch() = default;
    PointBatch(std::initializer_list<LaserPoint> points) : points_(points) {}
    PointBatch(std::size_t count, const LaserPoint& point) : points_(count, point) {}
    explicit PointBatch(std::vector<LaserPoint> points) : points_(std::move(points)) {}
    // These points, none of them fill.
    PointBatch& operator=(std::vector<LaserPoint> points) {
        points_ = std::move(points);
        fillFrom_ = kNoFill;
        return *this;
    }
    void assign(std::size_t count, const LaserPoint& point) {
        points_.assign(count, point);
        fillFrom_ = kNoFill;
    }
    // Trades points with `other`; what comes in is no fill.
    void swap(std::vector<LaserPoint>& other) {
        points_.swap(other);
        fillFrom_ = kNoFill;
    }
    template <class Iterator>
    void assign(Iterator first, Iterator last) {
        points_.assign(first, last);
        fillFrom_ = kNoFill;
    }

    void appendFill(std::size_t count, const LaserPoint& point) {
        fillFrom_ = std::min(fillFrom_, points_.size());
        points_.insert(points_.end(), count, point);
    }
    // Where the fill begins; size() without fill.
    std::size_t fillFrom() const { return std::min(fillFrom_, points_.size()); }
    // Empty, with no fill.
    void clear() {
        points_.clear();
        fillFrom_ = kNoFill;
    }

    const std::vector<LaserPoint>& points() const { return points_; }
    // The points to change in place (never to add or take away).
    std::span<LaserPoint> span() { return points_; }
    std::size_t size() const { return points_.size(); }
    bool empty() const { return points_.empty(); }
    std::size_t capacity() const { return points_.capacity(); }
    void reserve(std::size_t count) { points_.reserve(count); }
    // Cut (or padded with blank sender points) to `count`.
    void resize(std::size_t count) { points_.resize(count); }
    // The sender's points go before any fill.
    void push_back(const LaserPoint& point) { points_.push_back(point); }
    template <class... Args>
    LaserPoint& emplace_back(Args&&... args) {
        return points_.emplace_back(std::forward<Args>(args)...);
    }
    template <class... Args>
    iterator insert(const_iterator at, Args&&... args) {
        return points_.insert(at, std::forward<Args>(args)...);
    }
    LaserPoint& operator[](std::size_t k) { return points_[k]; }
    const LaserPoint& operator[](std::size_t k) const { return points_[k]; }
    LaserPoint& front() { return points_.front(); }
    const LaserPoint& front() const { return points_.front(); }
    LaserPoint& back() { return points_.back(); }
    const LaserPoint& back() const { return points_.back(); }
    LaserPoint* data() { return points_.data(); }
    const LaserPoint* data() const { return points_.data(); }
    iterator begin() { return points_.begin(); }
    iterator end() { return points_.end(); }
    const_iterator begin() const { return points_.begin(); }
    const_iterator end() const { return points_.end(); }

    friend bool operator==(const PointBatch& a, const PointBatch& b) { return a.points_ == b.points_; }

private:
    static constexpr std::size_t kNoFill = static_cast<std::size_t>(-1);
    std::vector<LaserPoint> points_;
    std::size_t fillFrom_ = kNoFill;
};

// Runs on the controller's worker thread, appending a batch to the (empty)
// one given. It may be called while the controller's segmenter lock is held,
// so it must take none of the controller's own locks.
using PointCallback = std::function<void(const PointFillRequest&, PointBatch&)>;

struct LaserFrame {
    std::vector<LaserPoint> points;
    std::vector<FillRun> fill;  // in order, apart
    std::int64_t dueTime = 0;   // steady ns; 0 = none
    std::uint64_t playCount = 0;
    std::uint64_t cursor = 0;
    std::int64_t firstPlayTime = 0;
};

struct FrameRequest {
    std::uint64_t maxPoints = 0;
    std::uint64_t preferredPoints = 0;
    std::uint64_t minPoints = 0;
    std::int64_t startTime = 0;  // steady ns; 0 = now
    std::uint64_t streamPosition = 0;
    bool ignoreDueTimes = false;
    bool repeatLastFrame = false;
};

struct BufferStatus {
    int fill = 0;
    int capacity = 0;
    friend bool operator==(const BufferStatus&, const BufferStatus&) = default;
};

struct LatencyStats {
    double p50 = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
    double max = 0.0;
    std::uint64_t sampleCount = 0;
};

struct RequestStats {
    bool served = false;
    std::uint64_t needMin = 0;
    std::uint64_t needMax = 0;
    std::uint64_t produced = 0;
    std::uint64_t delivered = 0;
    std::uint64_t padded = 0;
    std::uint64_t clamped = 0;
};

struct DownstreamStatus {
    std::uint64_t devicePoints = 0;
    std::uint64_t segmenterPoints = 0;
    std::uint64_t totalPoints = 0;
    bool valid = false;
};

enum class EventSeverity : int { None = 0, Warning = 1, Error = 2 };
const char* severityName(EventSeverity severity);

enum class ControllerAvailability : int { Unknown = 0, Idle = 1, Active = 2, Busy = 3 };

struct NetworkEndpoint {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const NetworkEndpoint&, const NetworkEndpoint&) = default;
};

class ControllerInfo {
public:
    ControllerInfo() = default;
    ControllerInfo(std::string_view controllerType, std::string id, std::string displayName, int maxPointRate,
                   std::optional<NetworkEndpoint> endpoint = std::nullopt);
    ControllerInfo(const ControllerInfo&) = default;
    ControllerInfo(ControllerInfo&&) = default;
    ControllerInfo& operator=(const ControllerInfo&) = default;
    ControllerInfo& operator=(ControllerInfo&&) = default;
    virtual ~ControllerInfo() = default;

    std::string controllerType;
    std::string typeId;
    std::string id;
    std::string displayName;
    int maxPointRate = 0;
    std::optional<NetworkEndpoint> endpoint;
    int availability = static_cast<int>(ControllerAvailability::Unknown);
};

// Device integer conversions. Non-finite input counts as 0 (centre for
// coordinates), values are clamped, halves round away from zero.
int coordinateToU12(float v);
int colorToU12(float v);
int colorToU8(float v);

// Scrubs non-finite values: a non-finite x or y blanks the whole point, any
// other non-finite channel becomes 0.
void sanitizePoint(LaserPoint& point);

}  // namespace orvane::core

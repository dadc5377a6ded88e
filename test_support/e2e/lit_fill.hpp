#pragma once
// What the whole-program tests of lit fill share: a unit a late test thread
// cannot starve, the points a unit got in its own coordinates, and a verdict
// on them: every lit point sits where the sender drew, none elsewhere (the
// link's blank fill, at the centre, is dark).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/wait.hpp"

namespace orvane::test {

// A sanitizer build runs the link several times slower: the unit holds, and
// the link keeps, that many times more.
inline constexpr int kLitFillBufferFactor = static_cast<int>(kSanitizerTimeFactor);

// `config` as a unit that a late test thread cannot starve.
inline EtherDreamEmulatorConfig steadyEtherDream(EtherDreamEmulatorConfig config) {
    config.judgeAtArrival = true;
    config.raisePriority = true;
    config.bufferCapacity = static_cast<std::uint16_t>(1800 * kLitFillBufferFactor);
    return config;
}

// A point as a unit got it, in the unit's own coordinates.
struct UnitPoint {
    int x = 0;
    int y = 0;
    bool lit = false;
};

inline std::vector<UnitPoint> etherDreamView(const std::vector<etherdream::EtherDreamPoint>& points) {
    std::vector<UnitPoint> view;
    view.reserve(points.size());
    for (const auto& p : points) view.push_back({p.x, p.y, p.r != 0 || p.g != 0 || p.b != 0});
    return view;
}

inline std::size_t litCount(const std::vector<UnitPoint>& points) {
    return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), [](const auto& p) { return p.lit; }));
}

// The positions the sender drew, in a unit's coordinates, and whether a point
// the unit got is one of them (give or take the rounding on the way).
class SentPositions {
public:
    SentPositions(const std::vector<std::pair<int, int>>& positions, UnitPoint centre, int tolerance)
        : positions_(positions.begin(), positions.end()), centre_(centre), tolerance_(tolerance) {}
    bool has(const UnitPoint& p) const {
        return near(p, [&](int x, int y) { return positions_.count({x, y}) != 0; });
    }
    bool atCentre(const UnitPoint& p) const {
        return near(p, [&](int x, int y) { return x == centre_.x && y == centre_.y; });
    }

private:
    template <typename Match>
    bool near(const UnitPoint& p, Match match) const {
        for (int dx = -tolerance_; dx <= tolerance_; ++dx) {
            for (int dy = -tolerance_; dy <= tolerance_; ++dy) {
                if (match(p.x + dx, p.y + dy)) return true;
            }
        }
        return false;
    }
    std::set<std::pair<int, int>> positions_;
    UnitPoint centre_;
    int tolerance_;
};

inline SentPositions etherDreamPositions(const std::vector<PatternPoint>& pattern) {
    std::vector<std::pair<int, int>> positions;
    positions.reserve(pattern.size());
    for (const auto& p : pattern) positions.emplace_back(p.x, p.y);
    return SentPositions(positions, UnitPoint{}, 2);
}

// Lit points where the sender drew, and elsewhere (at the centre, or not).
struct LitVerdict {
    std::size_t onPattern = 0;
    std::size_t elsewhere = 0;
    std::size_t atCentre = 0;
    std::size_t jumps = 0;  // runs of lit points elsewhere
    std::string first;      // the first few of them
};

// The verdict on points [from, to) of what a unit got.
inline LitVerdict judgeLit(const std::vector<UnitPoint>& points, const SentPositions& sent, std::size_t from = 0,
                           std::size_t to = static_cast<std::size_t>(-1)) {
    LitVerdict v;
    bool inRun = false;
    for (std::size_t k = from; k < std::min(to, points.size()); ++k) {
        const auto& p = points[k];
        const bool stray = p.lit && !sent.has(p);
        if (p.lit && !stray) ++v.onPattern;
        if (stray) {
            ++v.elsewhere;
            if (sent.atCentre(p)) ++v.atCentre;
            if (!inRun) ++v.jumps;
            if (v.elsewhere <= 6) {
                v.first += " #" + std::to_string(k) + " (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
            }
        }
        inRun = stray;
    }
    return v;
}

inline std::string describeLit(const LitVerdict& v) {
    return "lit points on the pattern " + std::to_string(v.onPattern) + ", lit where nothing was sent " +
           std::to_string(v.elsewhere) + " (" + std::to_string(v.atCentre) + " at the centre, in " +
           std::to_string(v.jumps) + " runs)";
}

// The last stream has played out: more lit points than `litBefore`, and the
// last `tail` points are dark.
inline bool playedOutAfter(const std::vector<UnitPoint>& points, std::size_t litBefore, std::size_t tail) {
    return points.size() >= tail && litCount(points) > litBefore &&
           std::none_of(points.end() - static_cast<std::ptrdiff_t>(tail), points.end(),
                        [](const auto& p) { return p.lit; });
}

// Dark points that show a stream ended and its fill followed (20 ms at
// 30,000 points/s; the fill comes right after the last point).
inline constexpr std::size_t kDarkTail = 600;

// A stream of the pattern that ends on a lit point.
inline PatternStream shortLitStream() {
    PatternStream stream;
    stream.duration = std::chrono::milliseconds(700);
    return stream;
}

// One short stream of `pattern` to IDN service `serviceId`, and `unit`
// playing it out; false, with what went wrong in `error`, otherwise.
inline bool playOutIdnStream(const EtherDreamEmulator& unit, std::uint8_t serviceId,
                             const std::vector<PatternPoint>& pattern, std::string& error) {
    const std::size_t litBefore = litCount(etherDreamView(unit.playedPoints()));
    if (!sendPatternOverIdn(7255, serviceId, pattern, shortLitStream(), error)) return false;
    if (waitUntil([&] { return playedOutAfter(etherDreamView(unit.playedPoints()), litBefore, kDarkTail); },
                  std::chrono::seconds(10))) {
        return true;
    }
    error = "the unit did not play the stream out";
    return false;
}

}  // namespace orvane::test

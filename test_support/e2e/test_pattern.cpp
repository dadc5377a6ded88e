/*
 * Builds a square outline in one colour and measures how much of it came back in a list of
 * received points. Each lit point is looked up in the pattern by position and colour, within
 * tolerances, and the indices found are joined into runs that show where the order broke. The
 * report holds bare counts; the text made from it goes through the received points again for a
 * sample.
 */
#include "test_support/e2e/test_pattern.hpp"

#include <cstdlib>
#include <sstream>

namespace orvane::test {

namespace {

// Positions and colours pass through float conversions on the way.
constexpr int kPositionTolerance = 8;
// Leaves room for a lost low byte: 0xFFFF cut to 0xFF00 is 255 off, and 0x8080 cut to 0x8000 is
// 128 off.
constexpr int kColourTolerance = 400;

constexpr std::uint16_t kRed = 0xFFFF;
constexpr std::uint16_t kGreen = 0;
constexpr std::uint16_t kBlue = 0x8080;

bool near(int a, int b, int tolerance) { return std::abs(a - b) <= tolerance; }

bool lit(const etherdream::EtherDreamPoint& p) { return p.r != 0 || p.g != 0 || p.b != 0; }

// The pattern index at the point's position in the pattern's colour, or -1.
long indexOf(const etherdream::EtherDreamPoint& p, const std::vector<PatternPoint>& pattern) {
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        const auto& q = pattern[k];
        if (near(p.x, q.x, kPositionTolerance) && near(p.y, q.y, kPositionTolerance) &&
            near(p.r, q.r, kColourTolerance) && near(p.g, q.g, kColourTolerance) && near(p.b, q.b, kColourTolerance)) {
            return static_cast<long>(k);
        }
    }
    return -1;
}

}  // namespace

std::vector<PatternPoint> squarePattern(std::size_t pointsPerSide) {
    constexpr int kHalf = 16000;
    const int n = static_cast<int>(pointsPerSide == 0 ? 1 : pointsPerSide);
    const int corners[5][2] = {{-kHalf, -kHalf}, {kHalf, -kHalf}, {kHalf, kHalf}, {-kHalf, kHalf}, {-kHalf, -kHalf}};
    std::vector<PatternPoint> points;
    points.reserve(4 * static_cast<std::size_t>(n));
    for (int side = 0; side < 4; ++side) {
        const int* from = corners[side];
        const int* to = corners[side + 1];
        for (int k = 0; k < n; ++k) {
            PatternPoint p;
            // Multiplies before dividing, to keep the fraction: with n = 75, k = 1 on the first
            // side gives -16000 + 32000 / 75 = -15574. k stops short of n, so the end corner comes
            // from the next side and is not doubled.
            p.x = static_cast<std::int16_t>(from[0] + (to[0] - from[0]) * k / n);
            p.y = static_cast<std::int16_t>(from[1] + (to[1] - from[1]) * k / n);
            p.r = kRed;
            p.g = kGreen;
            p.b = kBlue;
            points.push_back(p);
        }
    }
    return points;
}

PatternReport analysePattern(const std::vector<etherdream::EtherDreamPoint>& received,
                             const std::vector<PatternPoint>& pattern) {
    PatternReport report;
    report.received = received.size();
    if (pattern.empty()) return report;
    long previous = -1;
    std::size_t run = 0;
    for (const auto& p : received) {
        // Blank points leave `previous` alone, so blanking in the middle does not end a run.
        if (!lit(p)) continue;
        ++report.lit;
        const long index = indexOf(p, pattern);
        if (index < 0) {
            previous = -1;
            run = 0;
            continue;
        }
        ++report.matching;
        // The pattern is a closed loop, so its first point follows its last. Indices 298, 299, 0,
        // 0, 1 of 300 make two runs, the longest 3, because a repeated point does not follow
        // itself.
        const bool follows = previous >= 0 && static_cast<std::size_t>(index) ==
                                                  (static_cast<std::size_t>(previous) + 1) % pattern.size();
        if (!follows) ++report.runs;
        run = follows ? run + 1 : 1;
        if (run > report.longestRun) report.longestRun = run;
        previous = index;
    }
    return report;
}

std::string describePattern(const PatternReport& report, const std::vector<etherdream::EtherDreamPoint>& received,
                            std::size_t firstLit) {
    std::ostringstream out;
    out << "points received: " << report.received << "\n"
        << "lit points: " << report.lit << " (" << report.matching << " on the test pattern)\n"
        << "in pattern order: " << report.runs << (report.runs == 1 ? " run" : " runs")
        << " (a new run starts where points were cut or lost), the longest " << report.longestRun << " points\n";
    std::size_t shown = 0;
    for (const auto& p : received) {
        if (shown == firstLit) break;
        if (!lit(p)) continue;
        if (shown == 0) out << "first lit points (x y r g b i):\n";
        out << "  " << p.x << " " << p.y << " " << p.r << " " << p.g << " " << p.b << " " << p.i << "\n";
        ++shown;
    }
    return out.str();
}

}  // namespace orvane::test

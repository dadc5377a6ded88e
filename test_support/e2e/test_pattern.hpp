#pragma once
// The known picture of the whole-program runs: a square outline traced
// corner to corner in one colour (full red, half blue). What an emulated
// unit received can then be told apart from blank fill and checked for
// position, colour and order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/etherdream/etherdream_protocol.hpp"

namespace orvane::test {

struct PatternPoint {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t r = 0;
    std::uint16_t g = 0;
    std::uint16_t b = 0;
};

// 4 × `pointsPerSide` points, every position distinct. The colour survives
// 8-bit senders unchanged (0xFF and 0x80 in the high bytes).
std::vector<PatternPoint> squarePattern(std::size_t pointsPerSide = 75);

struct PatternReport {
    std::size_t received = 0;  // points the unit accepted
    std::size_t lit = 0;       // with any colour on
    std::size_t matching = 0;  // lit, at a pattern position, in the pattern's colour
    // A run: on-pattern points that follow the pattern point after point. A
    // new run starts wherever points were cut or lost on the way.
    std::size_t runs = 0;
    std::size_t longestRun = 0;  // points in the longest run
};

PatternReport analysePattern(const std::vector<etherdream::EtherDreamPoint>& received,
                             const std::vector<PatternPoint>& pattern);

// A few lines for people: the counts, the runs and the first `firstLit` lit points.
std::string describePattern(const PatternReport& report, const std::vector<etherdream::EtherDreamPoint>& received,
                            std::size_t firstLit = 5);

}  // namespace orvane::test

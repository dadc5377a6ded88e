#pragma once
// Whole-program time bounds ("ends within 3 s of SIGINT") are proven in the
// plain build. A sanitizer build runs the same code several times slower, so
// the bound a test waits for is the plain one times the factor that build
// states (ORVANE_SANITIZER_TIME_FACTOR, set by the build; 1 without one).

#include <chrono>

#ifndef ORVANE_SANITIZER_TIME_FACTOR
#define ORVANE_SANITIZER_TIME_FACTOR 1
#endif

namespace orvane::test {

inline constexpr double kSanitizerTimeFactor = ORVANE_SANITIZER_TIME_FACTOR;

template <class Rep, class Period>
std::chrono::milliseconds programBound(std::chrono::duration<Rep, Period> plain) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(plain).count();
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms) * kSanitizerTimeFactor));
}

}  // namespace orvane::test

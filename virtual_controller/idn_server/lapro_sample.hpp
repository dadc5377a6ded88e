#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// The decoded sample every IDN-Stream layout is turned into: eleven unsigned
// 16-bit channels in host order, 22 bytes.

#include <cstdint>

struct LaproSample {
    std::uint16_t x;  // offset form: 0 most negative, 32768 centre
    std::uint16_t y;
    std::uint16_t red;        // 638 nm
    std::uint16_t green;      // 532 nm
    std::uint16_t blue;       // 460 nm
    std::uint16_t intensity;  // 65535 unless draw control shifts it down
    std::uint16_t reserved1;
    std::uint16_t deepBlue;  // 445 nm
    std::uint16_t yellow;    // 577 nm
    std::uint16_t cyan;      // 488 nm
    std::uint16_t reserved2;
};
static_assert(sizeof(LaproSample) == 22);

inline constexpr unsigned kLaproSampleSize = 22;

#pragma once
// Fixed-width field access for packets: little-endian for the USB and
// Ether Dream devices, big-endian (network order) for IDN and the Orvane
// protocol. Readers and writers work on raw pointers; the appenders grow a
// byte vector. Callers check the length before they read or write.

#include <cstdint>
#include <vector>

namespace orvane::net {

inline std::uint16_t read_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::uint32_t read_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void write_u16_le(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void write_u32_le(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF);
}

inline std::uint16_t read_u16_be(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

// IDN sample chunk durations are 24 bits wide.
inline std::uint32_t read_u24_be(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
}

inline std::uint32_t read_u32_be(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

inline std::uint64_t read_u64_be(const std::uint8_t* p) {
    return (static_cast<std::uint64_t>(read_u32_be(p)) << 32) | read_u32_be(p + 4);
}

inline void write_u16_be(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void write_u32_be(std::uint8_t* p, std::uint32_t v) {
    write_u16_be(p, static_cast<std::uint16_t>(v >> 16));
    write_u16_be(p + 2, static_cast<std::uint16_t>(v));
}

inline void append_u16_be(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void append_u24_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    append_u16_be(out, static_cast<std::uint16_t>(v));
}

inline void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    append_u16_be(out, static_cast<std::uint16_t>(v >> 16));
    append_u16_be(out, static_cast<std::uint16_t>(v));
}

inline void append_u64_be(std::vector<std::uint8_t>& out, std::uint64_t v) {
    append_u32_be(out, static_cast<std::uint32_t>(v >> 32));
    append_u32_be(out, static_cast<std::uint32_t>(v));
}

}  // namespace orvane::net

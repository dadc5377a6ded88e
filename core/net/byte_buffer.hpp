#pragma once
// A growable byte vector with little-endian appenders for device packets.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::net {

class ByteBuffer {
public:
    // Room for the largest device packets up front, so building them does not reallocate.
    static constexpr std::size_t kInitialCapacity = 32768;

    ByteBuffer() { bytes.reserve(kInitialCapacity); }

    void append_u8(std::uint8_t v) { bytes.push_back(v); }
    void append_u16_le(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFFu));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void append_u32_le(std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFFu));
    }
    // Size 0; the capacity stays.
    void clear() { bytes.clear(); }

    const std::uint8_t* data() const { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }

    std::vector<std::uint8_t> bytes;
};

}  // namespace orvane::net

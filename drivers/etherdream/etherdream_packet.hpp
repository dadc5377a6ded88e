#pragma once
// The command packet writer: one per controller, reused for every command.
// It keeps the bytes of the command being sent and its command letter, which
// the sender logs and matches the reply's echoed byte against.

#include <cstddef>
#include <cstdint>

#include "core/laser_point.hpp"
#include "core/net/byte_buffer.hpp"

namespace orvane::etherdream {

class EtherDreamPacket {
public:
    EtherDreamPacket();

    // Empty buffer (capacity kept), command byte 0.
    void clear();
    // A single-letter command ('?', 'c', 'p', 's').
    void setCommand(std::uint8_t command);
    // 'b', low-water mark 0, rate.
    void setBegin(std::uint32_t rate);
    // 'd' and the point count; the points follow through appendPoint.
    void setDataHeader(std::uint16_t count);
    // One 18-byte point with control 0.
    void appendPoint(const core::LaserPoint& point);

    std::uint8_t command() const { return command_; }
    const std::uint8_t* data() const { return buffer_.data(); }
    std::size_t size() const { return buffer_.size(); }
    const net::ByteBuffer& bytes() const { return buffer_; }

private:
    net::ByteBuffer buffer_;
    std::uint8_t command_ = 0;
};

}  // namespace orvane::etherdream

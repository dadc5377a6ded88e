/*
 * Builds each outgoing command in one reused buffer: the setters start over with a letter and its
 * fields, and points are appended after a data header.
 */
#include "drivers/etherdream/etherdream_packet.hpp"

#include "drivers/etherdream/etherdream_protocol.hpp"

namespace orvane::etherdream {

// Holds a data header and 1820 points before the buffer has to grow.
EtherDreamPacket::EtherDreamPacket() { buffer_.bytes.reserve(32768); }

void EtherDreamPacket::clear() {
    buffer_.clear();
    command_ = 0;
}

void EtherDreamPacket::setCommand(std::uint8_t command) {
    buffer_.clear();
    buffer_.append_u8(command);
    command_ = command;
}

void EtherDreamPacket::setBegin(std::uint32_t rate) {
    buffer_.clear();
    buffer_.append_u8(kCmdBegin);
    buffer_.append_u16_le(0);
    buffer_.append_u32_le(rate);
    command_ = kCmdBegin;
}

void EtherDreamPacket::setDataHeader(std::uint16_t count) {
    buffer_.clear();
    buffer_.append_u8(kCmdData);
    buffer_.append_u16_le(count);
    command_ = kCmdData;
}

void EtherDreamPacket::appendPoint(const core::LaserPoint& point) {
    // An offset, not a pointer, because resize may move the bytes.
    const std::size_t at = buffer_.bytes.size();
    buffer_.bytes.resize(at + kPointSize);
    writeEtherDreamPoint(toEtherDreamPoint(point), buffer_.bytes.data() + at);
}

}  // namespace orvane::etherdream

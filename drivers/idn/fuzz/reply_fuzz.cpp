// Every reply parser of the IDN family on arbitrary bytes: none may read out
// of bounds, and what they accept must be self-consistent.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "drivers/idn/idn_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> packet(data, size);
    orvane::idn::parseHelloHeader(packet);
    if (const auto scan = orvane::idn::parseScanReply(packet)) {
        if (scan->hostName.size() > 20) std::abort();
        if (orvane::idn::unitIdHex(scan->unitId).size() != 32) std::abort();
    }
    if (const auto map = orvane::idn::parseServiceMapReply(packet)) {
        if (map->services.size() > 255) std::abort();
        for (const auto& s : map->services) {
            if (s.name.size() > 20) std::abort();
        }
    }
    const int firmware = orvane::idn::parseFirmwareReply(packet);
    if (firmware < 0 && firmware != orvane::idn::kFirmwareReplyInvalid) std::abort();
    if (size >= 4) orvane::idn::isPingReply(packet, static_cast<std::uint16_t>((data[2] << 8) | data[3]));
    return 0;
}

// Feeds arbitrary datagrams to the info and acknowledgement parsers. Both must
// read only inside the given bytes and keep their documented shape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/lasercubenet/lasercube_net_protocol.hpp"

namespace lc = orvane::lasercubenet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = lc::parseLaserCubeInfo(data, size);
    const bool shouldParse = size >= lc::kInfoReplySize && data[2] == 0;
    if (info.has_value() != shouldParse) std::abort();
    if (info) {
        if (info->serial.size() != 12) std::abort();
        if (info->modelName.size() > lc::kInfoReplySize - lc::kModelNameOffset) std::abort();
        if (info->flagsHigh > 15) std::abort();
    }

    const auto ack = lc::parseAck(data, size);
    if (ack.result == lc::AckParse::Ok && (size != lc::kAckSize || data[0] != lc::kAckCode)) std::abort();
    if (size == lc::kAckSize && data[0] == lc::kAckCode && ack.result != lc::AckParse::Ok) std::abort();
    return 0;
}

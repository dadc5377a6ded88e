// Feeds arbitrary bytes to the reply, status and broadcast parsers and to the
// texts built from what they decode: none may crash, read out of bounds or
// disagree with its own encoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/etherdream/etherdream_manager.hpp"
#include "drivers/etherdream/etherdream_protocol.hpp"

using namespace orvane::etherdream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto r = parseEtherDreamResponse(data, size)) {
        const auto bytes = encodeEtherDreamResponse(*r);
        for (std::size_t k = 0; k < kResponseSize; ++k)
            if (bytes[k] != data[k]) std::abort();
        (void)etherDreamStatusText(r->status);
        (void)hexBytes(data, kResponseSize);
        (void)playbackUnderflow(r->status);
        (void)nextActionForStatus(r->status, 256);
    }
    if (const auto s = parseEtherDreamStatus(data, size)) (void)etherDreamStatusText(*s);
    if (const auto b = parseEtherDreamBroadcast(data, size)) {
        const auto bytes = encodeEtherDreamBroadcast(*b);
        for (std::size_t k = 0; k < kBroadcastSize; ++k)
            if (bytes[k] != data[k]) std::abort();
        const auto info = controllerInfoFromBroadcast(*b, "127.0.0.1");
        if (info.id.empty() || info.maxPointRate < 0) std::abort();
    }
    (void)cleanVersionReply(data, size < kVersionReplySize ? size : kVersionReplySize);
    (void)hexBytes(data, size < 64 ? size : 64);
    return 0;
}

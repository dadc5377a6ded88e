// Feeds arbitrary bytes through the record decoders: the framing header, then
// the payload after it through every payload decoder. No input may crash,
// read out of bounds or throw.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "virtual_controller/orvane/protocol_codec.hpp"

using namespace orvane_link::virtual_controller::orvane_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    RecordHeader header;
    if (!decodeRecordHeader(data, size, header, error)) return 0;
    const std::uint8_t* payload = data + kRecordHeaderSize;
    const std::size_t available = size - kRecordHeaderSize;
    // A header may announce more than arrived: decode only what is there.
    const std::size_t length = header.length < available ? header.length : available;

    Hello hello;
    decodeHello(payload, length, hello, error);
    FrameMarker marker;
    decodeFrameMarker(payload, length, marker, error);
    StreamConfig config;
    decodeStreamConfig(payload, length, config, error);
    ScannerSync sync;
    decodeScannerSync(payload, length, sync, error);

    // The flags field picks the channel count so every stride is reached.
    const auto channels = static_cast<std::uint8_t>(header.flags & 0xFF);
    std::vector<ProtocolPoint> points;
    if (decodePointData(payload, length, channels, points, error)) {
        const auto converted = protocolPointsToLaserPoints(points);
        std::vector<orvane::core::LaserPoint> fused;
        if (!decodePointDataToLaserPoints(payload, length, channels, fused, error) || fused != converted) {
            __builtin_trap();  // the two point paths must agree
        }
        for (const auto& p : fused) {
            if (!(p.x >= -1.0f && p.x <= 1.0f && p.y >= -1.0f && p.y <= 1.0f)) __builtin_trap();
        }
    }
    return 0;
}

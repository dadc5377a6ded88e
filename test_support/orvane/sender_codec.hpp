#pragma once
// The sender's side of the Orvane protocol wire formats: the payloads a
// sender writes and the host records it reads back. Built on the host codec's
// framing and integer helpers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "virtual_controller/orvane/protocol_codec.hpp"

namespace orvane::test {

namespace orvane_wire = orvane_link::virtual_controller::orvane_protocol;

orvane_wire::Bytes encodeHelloPayload(const orvane_wire::Hello& hello);
// Writes exactly `userChannels` channel values per point (missing ones as 0).
orvane_wire::Bytes encodePointDataPayload(const std::vector<orvane_wire::ProtocolPoint>& points,
                                          std::uint8_t userChannels);
orvane_wire::Bytes encodeFrameMarkerPayload(const orvane_wire::FrameMarker& marker);
orvane_wire::Bytes encodeStreamConfigPayload(const orvane_wire::StreamConfig& config);
orvane_wire::Bytes encodeScannerSyncPayload(const orvane_wire::ScannerSync& sync);
orvane_wire::Bytes encodeClockValue(std::uint64_t value);

bool decodeWelcomePayload(const std::vector<std::uint8_t>& payload, orvane_wire::Welcome& out);
bool decodeRejectPayload(const std::vector<std::uint8_t>& payload, orvane_wire::Reject& out);
bool decodeAnnounceDatagram(const std::uint8_t* data, std::size_t size, orvane_wire::Announce& out);

// Deterministic points covering the whole value range of every field.
std::vector<orvane_wire::ProtocolPoint> makeTestPoints(std::size_t count, std::uint8_t userChannels,
                                                       std::uint32_t seed = 1);

}  // namespace orvane::test

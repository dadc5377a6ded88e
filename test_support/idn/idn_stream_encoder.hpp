#pragma once
// An IDN-Hello / IDN-Stream encoder for tests and emulators: channel messages
// with configuration and descriptor tags, wave chunks, whole and fragmented
// frames, and the IDN-Hello requests; plus parsers for the server's replies.
// Plain C++ with no test-framework dependency.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/net/idn_hello_commands.hpp"

namespace orvane::test::idn {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- numbers

inline constexpr std::uint16_t kIdnPort = 7255;

// The IDN-Hello command codes are orvane::idn::kCmd* (core/net/idn_hello_commands.hpp).

enum ChunkType : std::uint8_t {
    kChunkVoid = 0x00,
    kChunkWave = 0x01,
    kChunkFrame = 0x02,
    kChunkFrameFirstFragment = 0x03,
    kChunkFrameSequel = 0xC0,
};

enum ServiceMode : std::uint8_t { kModeVoid = 0, kModeContinuous = 1, kModeDiscrete = 2 };

// Descriptor tags.
inline constexpr std::uint16_t kTagNop = 0x0000;
inline constexpr std::uint16_t kTagVoid = 0x4000;
inline constexpr std::uint16_t kTagPrecision16 = 0x4010;
inline constexpr std::uint16_t kTagDrawControl0 = 0x4100;
inline constexpr std::uint16_t kTagDrawControl1 = 0x4101;
inline constexpr std::uint16_t kTagX = 0x4200;
inline constexpr std::uint16_t kTagY = 0x4210;
inline constexpr std::uint16_t kTagZ = 0x4220;
inline constexpr std::uint16_t kTagRed = 0x5000 | 638;
inline constexpr std::uint16_t kTagGreen = 0x5000 | 532;
inline constexpr std::uint16_t kTagBlue = 0x5000 | 460;
inline constexpr std::uint16_t kTagDeepBlue = 0x5000 | 445;
inline constexpr std::uint16_t kTagYellow = 0x5000 | 577;
inline constexpr std::uint16_t kTagCyan = 0x5000 | 488;

// ---------------------------------------------------------------- samples

// One sample before packing: positions signed (-32768..32767, 0 centre),
// colours 0..65535 (an 8-bit field sends the high byte), draw control byte.
struct TestSample {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t red = 0;
    std::uint16_t green = 0;
    std::uint16_t blue = 0;
    std::uint16_t deepBlue = 0;
    std::uint16_t yellow = 0;
    std::uint16_t cyan = 0;
    std::uint8_t drawControl = 0;
};

// A sample layout: the descriptor tags (a whole number of 32-bit words) and
// the packed size of one sample.
struct SampleLayout {
    std::vector<std::uint16_t> tags;
    std::size_t sampleBytes() const;
    std::uint8_t wordCount() const { return static_cast<std::uint8_t>((tags.size() + 1) / 2); }
};

// X16 Y16 R8 G8 B8 (7 bytes), the common compact layout.
SampleLayout layoutXY16RGB8();
// X16 Y16 R16 G16 B16 (10 bytes).
SampleLayout layoutXY16RGB16();
// Any tag list; padded with a 0x0000 tag to a whole word.
SampleLayout layoutFromTags(std::vector<std::uint16_t> tags);

// Packs samples by the layout's X, Y, colour, draw-control, void and
// precision tags (parameter tags of 0x0xxx are skipped).
Bytes packSamples(const SampleLayout& layout, const std::vector<TestSample>& samples);

// ---------------------------------------------------------------- IDN-Stream

struct ChannelConfig {
    std::uint8_t serviceId = 0;  // 0 = the default service for the mode
    std::uint8_t serviceMode = kModeContinuous;
    bool routing = true;
    bool closeChannel = false;
    std::uint8_t serviceDataMatch = 0;  // bits 4-5 of the flags
    std::vector<std::uint16_t> tags;    // descriptors; padded to whole words
};

// A channel message: header (total size, content ID, timestamp), the
// configuration when given (sets CCLF), then `payload`.
Bytes channelMessage(std::uint8_t channel, std::uint8_t chunkType, std::uint32_t timestamp, const ChannelConfig* config,
                     const Bytes& payload, bool cclf = false);

// Sample chunk header: flags byte, 24-bit duration.
Bytes sampleChunkHeader(std::uint8_t flags, std::uint32_t durationUs);

Bytes waveChunk(std::uint8_t channel, std::uint32_t timestamp, std::uint32_t durationUs, const Bytes& samples,
                const ChannelConfig* config = nullptr, std::uint8_t chunkFlags = 0);
Bytes frameChunk(std::uint8_t channel, std::uint32_t timestamp, std::uint32_t durationUs, const Bytes& samples,
                 const ChannelConfig* config = nullptr, bool once = false, std::uint8_t chunkFlags = 0);
// A frame split into a first fragment (timestamp T) and sequels numbered
// T + 1, T + 2, ...; the last sequel carries CCLF. Each message's sample
// bytes are at most `maxSampleBytesPerMessage`.
std::vector<Bytes> fragmentedFrame(std::uint8_t channel, std::uint32_t timestamp, std::uint32_t durationUs,
                                   const Bytes& samples, std::size_t maxSampleBytesPerMessage,
                                   const ChannelConfig* config = nullptr, bool once = false);
Bytes frameSequel(std::uint8_t channel, std::uint32_t sequence, const Bytes& bytes, bool last);
Bytes voidChunk(std::uint8_t channel, std::uint32_t timestamp, const ChannelConfig* config = nullptr);

// ---------------------------------------------------------------- IDN-Hello

Bytes helloHeader(std::uint8_t command, std::uint8_t flags, std::uint16_t sequence);
Bytes pingRequest(std::uint16_t sequence, const Bytes& payload = {}, std::uint8_t flags = 0);
// Group request with a structure of `structSize` bytes (size byte, operation,
// then zeros); no structure when structSize is 0.
Bytes groupRequest(std::uint16_t sequence, std::uint8_t structSize = 16, std::uint8_t operation = 1,
                   std::uint8_t flags = 0);
Bytes scanRequest(std::uint16_t sequence, std::uint8_t flags = 0);
Bytes serviceMapRequest(std::uint16_t sequence, std::uint8_t flags = 0);
// Real-time packet (0x40, 0x41, 0x44, 0x45) carrying `message` (may be empty).
Bytes rtPacket(std::uint8_t command, std::uint8_t clientGroup, std::uint16_t sequence, const Bytes& message = {});
Bytes abortRequest(std::uint8_t clientGroup, std::uint16_t sequence);

// ---------------------------------------------------------------- replies

struct ScanReply {
    std::uint8_t status = 0;
    std::uint8_t protocolVersion = 0;
    std::uint8_t unitId[16] = {};
    std::string hostName;
};
std::optional<ScanReply> parseScanReply(const Bytes& packet);

struct ServiceEntry {
    std::uint8_t serviceId = 0;
    std::uint8_t serviceType = 0;
    std::uint8_t flags = 0;
    std::uint8_t relay = 0;
    std::string name;
};
std::optional<std::vector<ServiceEntry>> parseServiceMapReply(const Bytes& packet);

struct RtAck {
    std::uint16_t sequence = 0;
    std::uint8_t result = 0;
    std::uint16_t inputEvents = 0;
    std::uint16_t pipelineEvents = 0;
    std::uint8_t status = 0;
    std::uint32_t latencyUs = 0;
};
std::optional<RtAck> parseAck(const Bytes& packet);

// ---------------------------------------------------------------- streaming

// Builds the real-time packets of one client stream: sequence numbers,
// wave timestamps that follow on (T += duration) and the channel
// configuration on the first message of the channel (and when asked).
class StreamWriter {
public:
    StreamWriter(std::uint8_t channel, SampleLayout layout, std::uint8_t serviceId = 0, std::uint8_t clientGroup = 0);

    Bytes wave(const std::vector<TestSample>& samples, std::uint32_t durationUs, bool ack = false);
    Bytes frame(const std::vector<TestSample>& samples, std::uint32_t durationUs, bool ack = false, bool once = false);
    std::vector<Bytes> fragmentedFrame(const std::vector<TestSample>& samples, std::uint32_t durationUs,
                                       std::size_t maxSampleBytesPerMessage);
    // Closes the connection (0x44 / 0x45) with a void message that closes the channel.
    Bytes close(bool ack = false);
    // Any message wrapped as the next real-time packet.
    Bytes packet(const Bytes& message, bool ack = false);

    void resendConfig() { configSent_ = false; }
    void setTimestamp(std::uint32_t t) { timestamp_ = t; }
    std::uint32_t timestamp() const { return timestamp_; }
    std::uint16_t nextSequence() const { return sequence_; }
    const SampleLayout& layout() const { return layout_; }

private:
    ChannelConfig configFor(std::uint8_t mode);

    std::uint8_t channel_;
    SampleLayout layout_;
    std::uint8_t serviceId_;
    std::uint8_t clientGroup_;
    std::uint16_t sequence_ = 0;
    std::uint32_t timestamp_ = 1000;
    std::uint8_t configuredMode_ = 0xFF;
    bool configSent_ = false;
};

}  // namespace orvane::test::idn

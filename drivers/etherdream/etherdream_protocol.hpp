#pragma once
// Ether Dream wire format: the 36-byte discovery broadcast, the 20-byte status,
// the 22-byte reply, the 18-byte point and the text renderings that log lines
// embed. Pure functions: no sockets, threads or clocks. Every multi-byte
// integer on the wire is little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/laser_point.hpp"

namespace orvane::etherdream {

inline constexpr std::uint16_t kDefaultBroadcastPort = 7654;
inline constexpr std::uint16_t kDefaultDevicePort = 7765;

inline constexpr std::size_t kStatusSize = 20;
inline constexpr std::size_t kResponseSize = 22;
inline constexpr std::size_t kBroadcastSize = 36;
inline constexpr std::size_t kBroadcastReadSize = 128;
inline constexpr std::size_t kPointSize = 18;
inline constexpr std::size_t kDataHeaderSize = 3;
inline constexpr std::size_t kBeginSize = 7;
inline constexpr std::size_t kVersionReplySize = 32;
inline constexpr std::size_t kMaxPointsPerData = 3640;

// Command letters.
inline constexpr std::uint8_t kCmdPing = '?';
inline constexpr std::uint8_t kCmdClear = 'c';
inline constexpr std::uint8_t kCmdPrepare = 'p';
inline constexpr std::uint8_t kCmdStop = 's';
inline constexpr std::uint8_t kCmdBegin = 'b';
inline constexpr std::uint8_t kCmdData = 'd';
inline constexpr std::uint8_t kCmdVersion = 'v';

// Reply bytes.
inline constexpr std::uint8_t kRespAck = 'a';
inline constexpr std::uint8_t kRespFull = 'F';
inline constexpr std::uint8_t kRespInvalid = 'I';
inline constexpr std::uint8_t kRespStop = '!';

enum class LightEngineState : std::uint8_t { Ready = 0, Warmup = 1, Cooldown = 2, EmergencyStop = 3 };
enum class PlaybackState : std::uint8_t { Idle = 0, Prepared = 1, Playing = 2, Paused = 3 };

inline constexpr std::uint16_t kPlaybackFlagUnderflow = 0x0002;

struct EtherDreamStatus {
    std::uint8_t protocol = 0;
    std::uint8_t lightEngineState = 0;
    std::uint8_t playbackState = 0;
    std::uint8_t source = 0;
    std::uint16_t lightEngineFlags = 0;
    std::uint16_t playbackFlags = 0;
    std::uint16_t sourceFlags = 0;
    std::uint16_t bufferFullness = 0;
    std::uint32_t pointRate = 0;
    std::uint32_t pointCount = 0;

    friend bool operator==(const EtherDreamStatus&, const EtherDreamStatus&) = default;
};

struct EtherDreamResponse {
    std::uint8_t response = 0;
    std::uint8_t command = 0;
    EtherDreamStatus status;

    friend bool operator==(const EtherDreamResponse&, const EtherDreamResponse&) = default;
};

struct EtherDreamBroadcast {
    std::array<std::uint8_t, 6> mac{};
    std::uint16_t hardwareRevision = 0;
    std::uint16_t softwareRevision = 0;
    std::uint16_t bufferCapacity = 0;
    std::uint32_t maxPointRate = 0;
    EtherDreamStatus status;

    friend bool operator==(const EtherDreamBroadcast&, const EtherDreamBroadcast&) = default;
};

// Decoding. Each returns nothing for a null pointer or a short buffer; bytes
// beyond the record are ignored.
std::optional<EtherDreamStatus> parseEtherDreamStatus(const std::uint8_t* data, std::size_t length);
std::optional<EtherDreamResponse> parseEtherDreamResponse(const std::uint8_t* data, std::size_t length);
std::optional<EtherDreamBroadcast> parseEtherDreamBroadcast(const std::uint8_t* data, std::size_t length);

// Encoding (the device side; the emulator and the tests build replies with it).
void writeEtherDreamStatus(const EtherDreamStatus& status, std::uint8_t* out);  // kStatusSize bytes
std::array<std::uint8_t, kResponseSize> encodeEtherDreamResponse(const EtherDreamResponse& response);
std::array<std::uint8_t, kBroadcastSize> encodeEtherDreamBroadcast(const EtherDreamBroadcast& broadcast);

// Status helpers.
bool playbackUnderflow(const EtherDreamStatus& status);
bool lightEngineReady(const EtherDreamStatus& status);
bool isPlaying(const EtherDreamStatus& status);
std::string etherDreamStatusText(const EtherDreamStatus& status);

// Point conversion.
std::int16_t coordinateToI16(float v);
std::uint16_t colorToU16(float v);

// The device's 18-byte point, as integers.
struct EtherDreamPoint {
    std::uint16_t control = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t r = 0;
    std::uint16_t g = 0;
    std::uint16_t b = 0;
    std::uint16_t i = 0;
    std::uint16_t u1 = 0;
    std::uint16_t u2 = 0;

    friend bool operator==(const EtherDreamPoint&, const EtherDreamPoint&) = default;
};

EtherDreamPoint toEtherDreamPoint(const core::LaserPoint& point);
void writeEtherDreamPoint(const EtherDreamPoint& point, std::uint8_t* out);  // kPointSize bytes
EtherDreamPoint readEtherDreamPoint(const std::uint8_t* in);                 // kPointSize bytes

// Two lower-case hex digits per byte, separated by single spaces.
std::string hexBytes(const std::uint8_t* data, std::size_t length);

// The 'v' reply: non-printable bytes and NULs become spaces, then the text is
// trimmed.
std::string cleanVersionReply(const std::uint8_t* data, std::size_t length);

// Discovery helpers.
std::uint16_t devicePortFor(std::uint16_t hardwareRevision, std::uint16_t softwareRevision,
                            std::uint16_t basePort = kDefaultDevicePort);
core::ControllerAvailability availabilityFor(std::uint8_t playbackState);
bool macIsZero(const std::array<std::uint8_t, 6>& mac);
std::string controllerIdFor(const std::array<std::uint8_t, 6>& mac, std::string_view senderAddress);
std::string displayNameFor(const std::array<std::uint8_t, 6>& mac, std::string_view senderAddress);
std::string versionTextFor(std::uint16_t hardwareRevision, std::uint16_t softwareRevision);

}  // namespace orvane::etherdream

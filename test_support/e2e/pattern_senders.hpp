#pragma once
// Laser software in miniature: streams the test pattern to this system over
// the Orvane protocol or as IDN-Stream wave data, paced at the point rate on
// the process clock. Both talk to 127.0.0.1 only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support/e2e/test_pattern.hpp"

namespace orvane::test {

struct PatternStream {
    std::uint32_t pointRate = 30000;
    std::size_t pointsPerPacket = 300;
    std::chrono::milliseconds duration{1000};
    // Sent at once before pacing starts, so the link's buffer fills.
    std::chrono::milliseconds lead{100};
    // Ends the stream before its duration has passed once this holds
    // (asked before each packet).
    std::function<bool()> stopWhen;
};

// A UDP socket connected to `port` on loopback; -1 with `error` on failure.
int connectLoopbackUdp(std::uint16_t port, std::string& error);
// Sends one datagram on such a socket; a refusal left by an earlier one is
// passed over.
bool sendDatagram(int fd, const std::vector<std::uint8_t>& datagram);
void closeLoopbackUdp(int fd);

// Connects to the Orvane endpoint at 127.0.0.1:`port`, performs the raw-mode
// handshake at the stream's point rate, sends the pattern over and over for
// the stream's duration and closes the session.
bool sendPatternOverOrvane(std::uint16_t port, const std::vector<PatternPoint>& pattern, const PatternStream& stream,
                           std::string& error);

// Sends the pattern as wave chunks (X16 Y16 R8 G8 B8) to service `serviceId`
// of the IDN server at 127.0.0.1:`port`, then closes the channel.
bool sendPatternOverIdn(std::uint16_t port, std::uint8_t serviceId, const std::vector<PatternPoint>& pattern,
                        const PatternStream& stream, std::string& error);

// Discrete IDN frames: `frames` of `pointsPerFrame` samples, `framesPerSecond`
// of them a second on the process clock. Frame f point k sits at
// framePointX(k, pointsPerFrame), framePointY(f), lit red, so a receiver can
// tell frames and their order apart. The first sample of each frame is its
// start point.
struct FrameStream {
    std::size_t frames = 0;
    std::size_t pointsPerFrame = 0;
    double framesPerSecond = 30.0;
    // Each frame lasts its intervals at this rate; 0: one frame period.
    std::uint32_t pointRate = 0;
    bool once = false;  // frames marked "once": scanned once, not repeated
    // Pause between the last frame and the close.
    std::chrono::milliseconds closeAfter{0};
};

// Sends the frames to service `serviceId` at 127.0.0.1:`port`, then closes
// the channel. `sentAtNs`, when given, receives each frame's send time on the
// process clock, so a caller can tell a late sender.
bool sendFramesOverIdn(std::uint16_t port, std::uint8_t serviceId, const FrameStream& stream, std::string& error,
                       std::vector<std::int64_t>* sentAtNs = nullptr);
// The same with each frame lasting one frame period.
bool sendFramesOverIdn(std::uint16_t port, std::uint8_t serviceId, std::size_t frames, std::size_t pointsPerFrame,
                       double framesPerSecond, std::string& error, std::vector<std::int64_t>* sentAtNs = nullptr);
// Frame points lie this far apart in x: 29 up to 2001 points a frame.
std::int16_t framePointStep(std::size_t pointsPerFrame);
std::int16_t framePointX(std::size_t k, std::size_t pointsPerFrame = 2001);
std::int16_t framePointY(std::size_t f);

}  // namespace orvane::test

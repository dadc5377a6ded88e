/*
 * Streams laser points to a server on loopback, either as a repeating pattern or as separate
 * numbered frames. Both pattern senders reject an empty pattern, open their connection, then let
 * one pacing loop decide when each packet leaves while a helper cuts that packet out of the
 * endless pattern. The frame sender has its own loop, because it must not catch up in bursts as
 * the pattern loop does. The IDN senders share the loopback socket helpers and send a channel
 * close only after every earlier send succeeded. Failures come back as false with a text in
 * `error`.
 */
#include "test_support/e2e/pattern_senders.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/clock.hpp"
#include "test_support/idn/idn_stream_encoder.hpp"
#include "test_support/orvane/orvane_sender.hpp"

namespace orvane::test {

namespace {

// Calls `sendPacket(k)` for packet k = 0, 1, ... at its due time until the
// stream's duration has passed (or its stopWhen holds); false as soon as a
// send fails.
template <typename Send>
bool paced(const PatternStream& stream, Send sendPacket) {
    // Deadlines count from one fixed start, so a slow send doesn't shift later packets; those
    // overdue go out back to back. With the default 300 points at 30000 a second a packet lasts 10
    // ms, so one second takes packets 0 to 99. The 100 ms lead puts packets 0 to 10 at or before
    // the start, so these 11 leave at once and later ones stay 100 ms early.
    auto& clock = platform::steadyClock();
    // A packet size of 0 would give a period of 0, and the loop below would never reach its end; a
    // rate of 0 would divide by zero. Both count as 1 here.
    const std::size_t perPacket = stream.pointsPerPacket == 0 ? 1 : stream.pointsPerPacket;
    const std::uint32_t rate = stream.pointRate == 0 ? 1 : stream.pointRate;
    const std::int64_t packetNs = static_cast<std::int64_t>(perPacket) * 1'000'000'000LL / rate;
    const std::int64_t leadNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stream.lead).count();
    const std::int64_t lengthNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stream.duration).count();
    const std::int64_t start = clock.nowNs();
    for (std::int64_t k = 0; k * packetNs < lengthNs; ++k) {
        clock.sleepUntil(start + k * packetNs - leadNs);
        // Asked after the sleep, so the answer is fresh when the packet is due. Stopping this way
        // still returns true: callers treat it as a complete stream and close normally.
        if (stream.stopWhen && stream.stopWhen()) break;
        if (!sendPacket(static_cast<std::size_t>(k))) return false;
    }
    return true;
}

// The points of packet `k` when the pattern repeats endlessly.
template <typename Out, typename Convert>
std::vector<Out> packetOf(const std::vector<PatternPoint>& pattern, std::size_t k, std::size_t perPacket,
                          Convert convert) {
    std::vector<Out> out;
    out.reserve(perPacket);
    // The index runs on across packets, so the pattern has no seam at a packet border: with 400
    // points and packets of 300, packet 1 takes points 300 to 399 and then 0 to 199. The pattern
    // must not be empty, or the modulo divides by zero; both callers check that first.
    for (std::size_t n = 0; n < perPacket; ++n) out.push_back(convert(pattern[(k * perPacket + n) % pattern.size()]));
    return out;
}

}  // namespace

bool sendPatternOverOrvane(std::uint16_t port, const std::vector<PatternPoint>& pattern, const PatternStream& stream,
                           std::string& error) {
    if (pattern.empty()) {
        error = "empty pattern";
        return false;
    }
    OrvaneSender sender;
    if (!sender.connect(port, "127.0.0.1")) {
        error = "cannot connect to the Orvane endpoint on port " + std::to_string(port);
        return false;
    }
    orvane_wire::Hello hello;
    hello.name = "test-pattern";
    hello.streamMode = orvane_wire::kStreamModeRaw;
    hello.userChannels = 0;
    hello.pointRate = stream.pointRate;
    if (!sender.handshake(hello)) {
        error = "the Orvane endpoint refused the handshake";
        return false;
    }
    const auto toWire = [](const PatternPoint& p) {
        orvane_wire::ProtocolPoint w;
        w.x = p.x;
        w.y = p.y;
        w.r = p.r;
        w.g = p.g;
        w.b = p.b;
        w.i = 0xFFFF;
        return w;
    };
    const bool sent = paced(stream, [&](std::size_t k) {
        return sender.sendPoints(packetOf<orvane_wire::ProtocolPoint>(pattern, k, stream.pointsPerPacket, toWire));
    });
    if (!sent) {
        error = "sending point data failed";
        return false;
    }
    sender.close();
    return true;
}

// Connecting a UDP socket sends nothing. It fixes the peer, so later sends need no address, and it
// lets the system report a refused datagram on this socket. Success therefore doesn't show that a
// server is listening. The caller owns the descriptor.
int connectLoopbackUdp(std::uint16_t port, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        // The text is made before the close, which may change errno.
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendDatagram(int fd, const std::vector<std::uint8_t>& datagram) {
    for (;;) {
        // A call that reports an earlier refusal has not sent this datagram, but it clears the
        // pending error, so the loop sends the same datagram again.
        const ssize_t n = ::send(fd, datagram.data(), datagram.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n) == datagram.size();
        // A refusal of an earlier datagram surfaces here; it is not this one's.
        if (errno != EINTR && errno != ECONNREFUSED) return false;
    }
}

void closeLoopbackUdp(int fd) {
    if (fd >= 0) ::close(fd);
}

bool sendPatternOverIdn(std::uint16_t port, std::uint8_t serviceId, const std::vector<PatternPoint>& pattern,
                        const PatternStream& stream, std::string& error) {
    if (pattern.empty()) {
        error = "empty pattern";
        return false;
    }
    const int fd = connectLoopbackUdp(port, error);
    if (fd < 0) return false;
    const auto send = [fd](const idn::Bytes& datagram) { return sendDatagram(fd, datagram); };
    const auto toSample = [](const PatternPoint& p) {
        idn::TestSample s;
        s.x = p.x;
        s.y = p.y;
        s.red = p.r;
        s.green = p.g;
        s.blue = p.b;
        return s;
    };
    idn::StreamWriter writer(0, idn::layoutXY16RGB8(), serviceId);
    const std::uint32_t rate = stream.pointRate == 0 ? 1 : stream.pointRate;
    // Time covered by one packet in microseconds: 300 points at 30000 a second give 10000. The
    // product is taken in 64 bits because more than 4294 points would overflow 32.
    const auto durationUs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(stream.pointsPerPacket) *
                                                       1'000'000ULL / rate);
    const bool sent = paced(stream, [&](std::size_t k) {
        return send(writer.wave(packetOf<idn::TestSample>(pattern, k, stream.pointsPerPacket, toSample), durationUs));
    });
    if (sent) send(writer.close());
    ::close(fd);
    if (!sent) error = "sending IDN-Stream data failed";
    return sent;
}

// Keeps a whole frame inside the 16-bit range. 2001 points at step 29 run from -30000 to 28000;
// beyond that the step shrinks, so 5000 points at step 11 end at 24989.
std::int16_t framePointStep(std::size_t pointsPerFrame) {
    return static_cast<std::int16_t>(pointsPerFrame <= 2001 ? 29 : 58000 / pointsPerFrame);
}
std::int16_t framePointX(std::size_t k, std::size_t pointsPerFrame) {
    const std::size_t n = std::max<std::size_t>(pointsPerFrame, 1);
    return static_cast<std::int16_t>(-30000 + static_cast<int>(k % n) * framePointStep(n));
}
// The height repeats after 40 frames: frame 0 and frame 40 both lie at -20000, frame 39 at 19000.
// It tells frames apart only within such a run.
std::int16_t framePointY(std::size_t f) { return static_cast<std::int16_t>(-20000 + static_cast<int>(f % 40) * 1000); }

bool sendFramesOverIdn(std::uint16_t port, std::uint8_t serviceId, std::size_t frames, std::size_t pointsPerFrame,
                       double framesPerSecond, std::string& error, std::vector<std::int64_t>* sentAtNs) {
    FrameStream stream;
    stream.frames = frames;
    stream.pointsPerFrame = pointsPerFrame;
    stream.framesPerSecond = framesPerSecond;
    return sendFramesOverIdn(port, serviceId, stream, error, sentAtNs);
}

bool sendFramesOverIdn(std::uint16_t port, std::uint8_t serviceId, const FrameStream& stream, std::string& error,
                       std::vector<std::int64_t>* sentAtNs) {
    const std::size_t n = stream.pointsPerFrame;
    // Checked before the socket opens. One point would span no interval and so last no time, and
    // the rate is a divisor below.
    if (n < 2 || n > 5000 || stream.framesPerSecond <= 0.0) {
        error = "a frame needs 2 to 5000 points and a rate";
        return false;
    }
    const int fd = connectLoopbackUdp(port, error);
    if (fd < 0) return false;
    const auto send = [fd](const idn::Bytes& datagram) { return sendDatagram(fd, datagram); };
    auto& clock = platform::steadyClock();
    const auto periodNs = static_cast<std::int64_t>(1e9 / stream.framesPerSecond);
    // n points span n - 1 intervals: 300 points at 30000 a second last 9967 µs after rounding.
    // Without a point rate, 30 frames a second give 33333 µs.
    const auto durationUs = stream.pointRate != 0
                                ? static_cast<std::uint32_t>(std::llround((n - 1) * 1e6 / stream.pointRate))
                                : static_cast<std::uint32_t>(periodNs / 1000);
    idn::StreamWriter writer(0, idn::layoutXY16RGB8(), serviceId);
    const std::int64_t start = clock.nowNs();
    // Set one period back so that the spacing rule in the loop doesn't delay the first frame.
    std::int64_t lastSent = start - periodNs;
    bool sent = true;
    for (std::size_t f = 0; f < stream.frames && sent; ++f) {
        std::vector<idn::TestSample> samples(n);
        for (std::size_t k = 0; k < n; ++k) {
            samples[k].x = framePointX(k, n);
            samples[k].y = framePointY(f);
            samples[k].red = 0xFFFF;  // the 8-bit field takes the high byte
        }
        // A late sender does not burst to catch up: a receiver may rightly
        // skip a frame that a newer one overtook.
        clock.sleepUntil(std::max(start + static_cast<std::int64_t>(f) * periodNs, lastSent + periodNs / 2));
        lastSent = clock.nowNs();
        // The timestamp follows the planned schedule in microseconds, not the real send time, so a
        // late frame keeps its even spacing: frame 3 at 30 a second carries 100999. It wraps at 32
        // bits.
        writer.setTimestamp(static_cast<std::uint32_t>(1000 + f * (periodNs / 1000)));
        sent = send(writer.frame(samples, durationUs, false, stream.once));
        // Taken after the send returns and appended to what the vector already holds; a failed
        // send is recorded too.
        if (sentAtNs) sentAtNs->push_back(clock.nowNs());
    }
    if (sent && stream.closeAfter.count() > 0)
        clock.sleepUntil(clock.nowNs() + static_cast<std::int64_t>(stream.closeAfter.count()) * 1'000'000);
    if (sent) send(writer.close());
    ::close(fd);
    if (!sent) error = "sending IDN-Stream frames failed";
    return sent;
}

}  // namespace orvane::test

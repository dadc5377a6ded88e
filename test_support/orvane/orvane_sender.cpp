/*
 * Two test clients that work on the caller's thread: a UDP listener that picks out announcements,
 * and a TCP sender that speaks the record protocol. Their sockets are non-blocking; an operation
 * is tried first, and if it would block, waitReady polls before the next try, until a deadline.
 * The usual order is connect, hello, startStream, then points and markers. hello and streamConfig
 * set userChannels_, which decides how sendPoints lays out its points.
 */
#include "test_support/orvane/orvane_sender.hpp"

#include <poll.h>

#include <algorithm>

namespace orvane::test {

using namespace orvane_wire;

namespace {

// Waits at most 50 ms: with 2000 ms left it polls for 50, and past the deadline for 0, since a
// negative value would make poll wait for ever. The result is ignored because callers simply retry
// and check the deadline themselves.
void waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    pollfd entry{};
    entry.fd = fd;
    entry.events = events;
    ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 50)));
}

bool wouldBlock(const std::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

AnnouncementListener::AnnouncementListener() : socket_(io_) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    socket_.non_blocking(true);
    port_ = socket_.local_endpoint().port();
}

// Datagrams that don't decode as announcements are skipped without extending the deadline. A
// timeout of zero returns nothing without looking at the socket.
std::optional<AnnouncementListener::Heard> AnnouncementListener::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> buffer(70000);
    while (std::chrono::steady_clock::now() < deadline) {
        asio::ip::udp::endpoint from;
        std::error_code ec;
        const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
        // Any receive error is treated as nothing having arrived yet, so the loop waits and tries
        // again until the deadline.
        if (ec) {
            waitReady(socket_.native_handle(), POLLIN, deadline);
            continue;
        }
        Heard heard;
        if (!decodeAnnounceDatagram(buffer.data(), n, heard.announce)) continue;
        heard.sourceAddress = from.address().to_string();
        heard.sourcePort = from.port();
        heard.size = n;
        heard.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        return heard;
    }
    return std::nullopt;
}

OrvaneSender::OrvaneSender() = default;

OrvaneSender::~OrvaneSender() { disconnect(); }

// Drops an existing connection first. The connect itself blocks, as the socket becomes
// non-blocking only afterwards.
bool OrvaneSender::connect(std::uint16_t port, const std::string& address) {
    disconnect();
    socket_ = std::make_unique<asio::ip::tcp::socket>(io_);
    std::error_code ec;
    socket_->connect(asio::ip::tcp::endpoint(asio::ip::make_address(address), port), ec);
    if (ec) {
        socket_.reset();
        return false;
    }
    // Sends small records at once instead of letting TCP hold them back to join them with later
    // data.
    socket_->set_option(asio::ip::tcp::no_delay(true), ec);
    socket_->non_blocking(true, ec);
    return !ec;
}

void OrvaneSender::disconnect() {
    if (!socket_) return;
    std::error_code ec;
    socket_->close(ec);
    socket_.reset();
}

// Tells only whether this side holds a socket. It stays true after the peer has closed;
// waitPeerClosed() detects that.
bool OrvaneSender::connected() const { return socket_ != nullptr; }

// Loops because a non-blocking write may take only part of the bytes. On false, some of them may
// already have gone out, leaving the peer in the middle of a record. The deadline is checked only
// when the socket can't take more.
bool OrvaneSender::sendBytes(const Bytes& bytes, std::chrono::milliseconds timeout) {
    if (!socket_) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        std::error_code ec;
        const std::size_t k = socket_->write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
        if (!ec) {
            sent += k;
            continue;
        }
        if (!wouldBlock(ec) || std::chrono::steady_clock::now() >= deadline) return false;
        waitReady(socket_->native_handle(), POLLOUT, deadline);
    }
    return true;
}

// Flags go out as 0, and the sequence is the caller's: nothing here counts it up.
bool OrvaneSender::sendRecord(std::uint16_t type, const Bytes& payload, std::uint32_t sequence) {
    return sendBytes(encodeRecord(type, 0, sequence, payload));
}

// The caller must have checked socket_. End of stream counts as failure, and bytes read before a
// failure are used up, so the stream may then stand inside a record. Zero bytes succeed at once,
// which covers records without a payload.
bool OrvaneSender::readExact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        std::error_code ec;
        const std::size_t k = socket_->read_some(asio::buffer(out + got, n - got), ec);
        if (!ec) {
            got += k;
            continue;
        }
        if (!wouldBlock(ec) || std::chrono::steady_clock::now() >= deadline) return false;
        waitReady(socket_->native_handle(), POLLIN, deadline);
    }
    return true;
}

std::optional<ProtocolRecord> OrvaneSender::readRecord(std::chrono::milliseconds timeout) {
    if (!socket_) return std::nullopt;
    // One deadline covers header and payload together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t headerBytes[kRecordHeaderSize];
    if (!readExact(headerBytes, sizeof headerBytes, deadline)) return std::nullopt;
    RecordHeader header;
    std::string error;
    if (!decodeRecordHeader(headerBytes, sizeof headerBytes, header, error)) return std::nullopt;
    ProtocolRecord record;
    record.type = header.type;
    record.flags = header.flags;
    record.sequence = header.sequence;
    record.payload.resize(header.length);
    if (!readExact(record.payload.data(), record.payload.size(), deadline)) return std::nullopt;
    return record;
}

// Reads and throws away whatever still arrives, so fetch any records you need first. Without a
// socket the peer counts as closed.
bool OrvaneSender::waitPeerClosed(std::chrono::milliseconds timeout) {
    if (!socket_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t sink[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        socket_->read_some(asio::buffer(sink), ec);
        if (!ec) continue;                 // discard anything still in flight
        if (!wouldBlock(ec)) return true;  // end of stream or reset
        waitReady(socket_->native_handle(), POLLIN, deadline);
    }
    return false;
}

// Leaves both welcome and reject empty when sending fails, no reply comes, or the reply is of
// another type or doesn't decode. The sequence is filled in for any reply received.
OrvaneSender::Handshake OrvaneSender::hello(const Hello& hello) {
    Handshake result;
    if (!sendRecord(record_type::Hello, encodeHelloPayload(hello))) return result;
    auto reply = readRecord();
    if (!reply) return result;
    result.sequence = reply->sequence;
    if (reply->type == record_type::Welcome) {
        Welcome welcome;
        if (decodeWelcomePayload(reply->payload, welcome)) {
            result.welcome = welcome;
            // Later points follow the channel count the receiver granted, which may differ from
            // the one asked for.
            userChannels_ = welcome.userChannels;
        }
    } else if (reply->type == record_type::Reject) {
        Reject reject;
        if (decodeRejectPayload(reply->payload, reject)) result.reject = reject;
    }
    return result;
}

bool OrvaneSender::startStream() { return sendRecord(record_type::StartStream, {}); }

// Gives nothing on any failure, a rejection included; call hello() to see the reject itself.
std::optional<Welcome> OrvaneSender::handshake(const Hello& h) {
    auto result = hello(h);
    if (!result.welcome || !startStream()) return std::nullopt;
    return result.welcome;
}

bool OrvaneSender::sendPoints(const std::vector<ProtocolPoint>& points) {
    return sendPointPayload(encodePointDataPayload(points, userChannels_));
}

// Sends the payload unchecked, so a test can also pass bytes that sendPoints would not produce.
bool OrvaneSender::sendPointPayload(const Bytes& payload) { return sendRecord(record_type::PointData, payload); }

bool OrvaneSender::frameMarker(std::uint32_t pointCount, std::uint32_t pointRate, std::uint64_t targetOffsetNs) {
    FrameMarker marker;
    marker.pointCount = pointCount;
    marker.pointRate = pointRate;
    marker.targetTimeOffsetNs = targetOffsetNs;
    return sendRecord(record_type::FrameMarker, encodeFrameMarkerPayload(marker));
}

bool OrvaneSender::streamConfig(std::uint32_t pointRate, std::uint16_t streamMode, std::uint8_t userChannels) {
    StreamConfig config;
    config.pointRate = pointRate;
    config.streamMode = streamMode;
    config.userChannels = userChannels;
    // Takes effect for the next sendPoints, matching the order on the wire: points sent after this
    // record use the new count.
    userChannels_ = userChannels;
    return sendRecord(record_type::StreamConfig, encodeStreamConfigPayload(config));
}

bool OrvaneSender::scannerSync(std::int64_t colourDelayNs, bool enabled) {
    return sendRecord(record_type::ScannerSync, encodeScannerSyncPayload({colourDelayNs, enabled}));
}

// Returns the next record whatever its type, so the caller has to check that it is the answer to
// the probe.
std::optional<ProtocolRecord> OrvaneSender::clockProbe(std::uint64_t value) {
    if (!sendRecord(record_type::ClockProbe, encodeClockValue(value))) return std::nullopt;
    return readRecord();
}

// Only sends the record and keeps the socket open, so waitPeerClosed() can still watch the peer's
// reaction; disconnect() closes this side.
bool OrvaneSender::close() { return sendRecord(record_type::Close, {}); }

Hello OrvaneSender::defaultHello() {
    Hello h;
    h.name = "test-sender";
    h.streamMode = kStreamModeRaw;
    h.userChannels = 2;
    h.pointRate = 30000;
    return h;
}

}  // namespace orvane::test

// One sender session on an endpoint of the "orvane" host, on its own thread.
//
// States: awaiting Hello -> claiming -> accepted -> awaiting StartStream ->
// streaming -> ended. Only the session that wins the atomic claim of the
// endpoint's `busy` flag gets past claiming; every later sender is rejected
// with code 2. Once claimed, every way out resets the target and clears
// `busy`, so the next sender can connect at once. Within streaming the
// sub-state is the stream mode (raw or frame-by-count) and whether a counted
// frame is pending. Awaiting Hello through awaiting StartStream share one
// deadline, the handshake timeout from the session's start. Until its
// StartStream a connection may be closed for a newer one when the endpoint's
// places are full (ConnectionStage); a streaming one never is. A streaming
// session that gets only records it skips for the handshake timeout ends as
// an idle one ("session inactivity timeout").

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core/log.hpp"
#include "platform/clock.hpp"
#include "platform/thread_name.hpp"
#include "virtual_controller/orvane/protocol_endpoint.hpp"
#include "virtual_controller/peer_text.hpp"

namespace orvane_link::virtual_controller::orvane_protocol {

using orvane::core::LaserPoint;

namespace {

constexpr std::string_view kAcceptedLine = "[OrvaneProtocolHost] session accepted";
constexpr std::string_view kEndedLine = "[OrvaneProtocolHost] session ended";
constexpr std::string_view kBusyLine = "[OrvaneProtocolHost] rejected busy session";
constexpr const char* kBusyText = "Endpoint already has an active session.";
constexpr const char* kInvalidRecord = "invalid protocol record";
constexpr const char* kOrderlyClose = "orderly close";
constexpr const char* kHandshakeTimeout = "handshake timeout";
constexpr const char* kInactivity = "session inactivity timeout";
// Ends between the accepted line and the StartStream.
constexpr const char* kWelcomeNotSent = "Welcome not sent";
constexpr const char* kNoStartStream = "expected StartStream";
constexpr const char* kGaveWay = "gave way to a newer connection";

// Records the session acts on; any other type is skipped.
bool isActedOn(std::uint16_t type) {
    switch (type) {
        case record_type::ClockProbe:
        case record_type::Close:
        case record_type::PointData:
        case record_type::FrameMarker:
        case record_type::StreamConfig:
        case record_type::ScannerSync: return true;
        default: return false;
    }
}

// Small records are read in one go; larger ones grow with the bytes that
// actually arrive, so a header alone never commits the memory it announces.
constexpr std::size_t kPayloadFirstRead = 1u << 20;

std::int64_t now() { return orvane::platform::nowNs(); }

std::int64_t msToNs(std::uint32_t ms) { return static_cast<std::int64_t>(ms) * 1'000'000; }

bool wouldBlock(const std::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

void submitPendingFrame(ProtocolEndpoint& endpoint, ProtocolSessionState& state) {
    // Called with a pending frame only.
    PendingFrame frame = std::move(*state.pendingFrame);  // NOLINT(bugprone-unchecked-optional-access)
    state.pendingFrame.reset();
    const std::uint32_t rate = frame.marker.pointRate != 0 ? clampPointRate(endpoint, frame.marker.pointRate)
                                                           : state.pointRate;
    if (!endpoint.target || frame.points.empty()) return;
    PointChunk chunk;
    chunk.durationUs = chunkDurationUs(frame.points.size(), rate);
    chunk.pointRate = rate;
    chunk.points = std::move(frame.points);
    FrameSubmission submission;
    submission.slices.push_back(std::move(chunk));
    submission.pointRate = rate;
    submission.targetTime = frame.targetTime;
    submission.clearPrefetch = false;
    endpoint.target->submitFrame(std::move(submission));
}

bool handlePoints(ProtocolEndpoint& endpoint, ProtocolSessionState& state, const ProtocolRecord& record) {
    std::vector<LaserPoint> points;
    std::string error;
    if (!decodePointDataToLaserPoints(record.payload.data(), record.payload.size(), state.userChannels, points,
                                      error)) {
        return false;
    }
    if (state.pendingFrame) {
        PendingFrame& frame = *state.pendingFrame;
        const std::uint64_t have = frame.points.size();
        const std::uint64_t total = have + points.size();
        if (total > frame.marker.pointCount) return false;
        if (have == 0 && total == frame.marker.pointCount) {
            frame.points = std::move(points);
        } else {
            try {
                frame.points.insert(frame.points.end(), points.begin(), points.end());
            } catch (const std::bad_alloc&) {
                return false;  // the frame cannot be held: refuse it like any other bad record
            }
        }
        if (total == frame.marker.pointCount) submitPendingFrame(endpoint, state);
        return true;
    }
    if (state.streamMode == kStreamModeFrameByCount) return false;
    if (!points.empty() && endpoint.target) {
        PointChunk chunk;
        chunk.durationUs = chunkDurationUs(points.size(), state.pointRate);
        chunk.pointRate = state.pointRate;
        chunk.points = std::move(points);
        endpoint.target->submitContinuous(std::move(chunk));
    }
    return true;
}

bool handleFrameMarker(ProtocolEndpoint& endpoint, ProtocolSessionState& state, const ProtocolRecord& record) {
    FrameMarker marker;
    std::string error;
    if (!decodeFrameMarker(record.payload.data(), record.payload.size(), marker, error)) return false;
    if (marker.pointCount == 0 || marker.pointCount > endpoint.config.maxFramePoints ||
        state.streamMode != kStreamModeFrameByCount || state.pendingFrame) {
        return false;
    }
    PendingFrame frame;
    frame.marker = marker;
    try {
        frame.points.reserve(std::min<std::size_t>(marker.pointCount, kFrameReservePointsCap));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (marker.targetTimeOffsetNs != 0) frame.targetTime = marker.targetTimeOffsetNs + state.clockBaseNs;
    state.pendingFrame = std::move(frame);
    if (marker.pointRate != 0) state.pointRate = clampPointRate(endpoint, marker.pointRate);
    return true;
}

bool handleStreamConfig(ProtocolEndpoint& endpoint, ProtocolSessionState& state, const ProtocolRecord& record) {
    StreamConfig config;
    std::string error;
    if (!decodeStreamConfig(record.payload.data(), record.payload.size(), config, error)) return false;
    state.streamMode = normalizeStreamMode(config.streamMode);
    state.userChannels = std::min(config.userChannels, endpoint.config.maxUserChannels);
    if (config.pointRate != 0) state.pointRate = clampPointRate(endpoint, config.pointRate);
    state.pendingFrame.reset();
    return true;
}

bool handleScannerSync(ProtocolEndpoint& endpoint, const ProtocolRecord& record) {
    ScannerSync sync;
    std::string error;
    if (!decodeScannerSync(record.payload.data(), record.payload.size(), sync, error)) return false;
    if (endpoint.target) endpoint.target->applyScannerSync(sync.colourDelayNs, sync.enabled);
    return true;
}

void rejectBusy(ProtocolEndpoint& endpoint, Socket& socket, const Hello& hello) {
    const std::uint64_t count = endpoint.busyRejections.fetch_add(1, std::memory_order_acq_rel) + 1;
    const std::int64_t t = now();
    std::int64_t last = endpoint.lastBusyLogNs.load(std::memory_order_acquire);
    // The exchange on the time lets exactly one of several simultaneous
    // rejections write the line.
    if (t - last >= kBusyLogIntervalNs &&
        endpoint.lastBusyLogNs.compare_exchange_strong(last, t, std::memory_order_acq_rel)) {
        const std::uint64_t since = endpoint.busyRejections.exchange(0, std::memory_order_acq_rel);
        orvane::log::logInfoJoined(kBusyLine, endpoint.target->info().name, "sender", escapePeerText(hello.name),
                                   "rejections", std::max(since, count));
    }
    sendReject(endpoint, socket, kRejectBusy, kBusyText);
}

// From the accepted state to the end of streaming; `reason` is the end
// reason.
void serveClaimed(ProtocolEndpoint& endpoint, SocketReader& reader, const Hello& hello, const std::string& remote,
                  std::int64_t handshakeDeadlineNs, std::atomic<ConnectionStage>* stage, std::string& reason) {
    Socket& socket = reader.socket();
    const ProtocolHostConfig& config = endpoint.config;
    TargetSink& target = *endpoint.target;
    orvane::log::logInfoJoined(kAcceptedLine, target.info().name, "remote", remote, "sender",
                               escapePeerText(hello.name));
    target.reset();

    ProtocolSessionState state;
    state.streamMode = normalizeStreamMode(hello.streamMode);
    state.userChannels = std::min(hello.userChannels, config.maxUserChannels);
    state.pointRate = clampPointRate(endpoint, hello.pointRate == 0 ? 30000 : hello.pointRate);
    state.clockBaseNs = static_cast<std::uint64_t>(now());

    Welcome welcome;
    welcome.streamMode = state.streamMode;
    welcome.userChannels = state.userChannels;
    welcome.pointRate = state.pointRate;
    welcome.maxPointRate = effectiveMaxPointRate(endpoint);
    welcome.maxFramePoints = config.maxFramePoints;
    welcome.maxRecordPayloadBytes = config.maxRecordPayloadBytes;
    welcome.clockBaseNs = state.clockBaseNs;
    const auto gaveWay = [stage] {
        return stage != nullptr && stage->load(std::memory_order_acquire) == ConnectionStage::GaveWay;
    };
    if (!sendAll(endpoint, socket, makeWelcome(state.codec, welcome))) {
        reason = gaveWay() ? kGaveWay : kWelcomeNotSent;
        return;
    }

    ProtocolRecord record;
    std::string error;
    if (!readRecord(endpoint, reader, config.handshakeTimeoutMs, record, error, handshakeDeadlineNs)) {
        reason = gaveWay() ? kGaveWay : error;
        return;
    }
    if (record.type != record_type::StartStream) {
        // No Reject code covers it (they answer a Hello): the line says why.
        reason = kNoStartStream;
        return;
    }
    if (stage != nullptr) {
        // A connection that already gave way to a newer one does not start.
        auto expected = ConnectionStage::BeforeStream;
        if (!stage->compare_exchange_strong(expected, ConnectionStage::Streaming, std::memory_order_acq_rel)) {
            reason = kGaveWay;
            return;
        }
    }

    // Skipped records keep a session no more alive than silence would: once
    // nothing but skipped records has come for the handshake timeout since
    // the last record acted on (or the StartStream), it ends as an idle one.
    const std::int64_t skipLimitNs = msToNs(config.handshakeTimeoutMs);
    std::int64_t lastActedNs = now();
    bool skipping = false;
    while (endpoint.running.load(std::memory_order_acquire) && socket.is_open()) {
        const std::int64_t skipDeadline = skipping ? lastActedNs + skipLimitNs : 0;
        if (!readRecord(endpoint, reader, config.sessionTimeoutMs, record, error, skipDeadline)) {
            reason = skipping && error == kHandshakeTimeout ? kInactivity : error;
            break;
        }
        if (!isActedOn(record.type)) {
            skipping = true;
            if (now() - lastActedNs >= skipLimitNs) {
                reason = kInactivity;
                break;
            }
            continue;
        }
        skipping = false;
        lastActedNs = now();
        if (!handleRecord(endpoint, socket, state, record)) {
            reason = record.type == record_type::Close ? kOrderlyClose : kInvalidRecord;
            break;
        }
    }
    // A pending frame is discarded with the state.
}

void serve(ProtocolEndpoint& endpoint, Socket& socket, std::atomic<ConnectionStage>* stage) {
    if (!endpoint.target) return;
    const ProtocolHostConfig& config = endpoint.config;
    // From here to StartStream, however slowly the bytes trickle in.
    const std::int64_t handshakeDeadline = now() + msToNs(config.handshakeTimeoutMs);

    SocketReader reader(socket);
    ProtocolRecord record;
    RecordHeader header;
    std::string error;
    if (!readRecordHeader(endpoint, reader, config.handshakeTimeoutMs, header, error, handshakeDeadline)) return;
    // Judged by its header: nothing of another record, and no more than the
    // largest Hello, is read before the handshake.
    if (header.type != record_type::Hello) return;
    if (header.length > kMaxHelloPayloadBytes) {
        sendReject(endpoint, socket, kRejectInvalidHello, "invalid hello payload size");
        return;
    }
    const std::size_t helloLimit = std::min<std::size_t>(kMaxHelloPayloadBytes, config.maxRecordPayloadBytes);
    if (!readRecordPayload(endpoint, reader, header, helloLimit, config.handshakeTimeoutMs, record, error,
                           handshakeDeadline)) {
        return;
    }
    Hello hello;
    if (!decodeHello(record.payload.data(), record.payload.size(), hello, error)) {
        sendReject(endpoint, socket, kRejectInvalidHello, error);
        return;
    }
    bool expected = false;
    if (!endpoint.busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        rejectBusy(endpoint, socket, hello);
        return;
    }

    const std::string remote = remoteAddressText(socket);
    std::string reason;
    try {
        serveClaimed(endpoint, reader, hello, remote, handshakeDeadline, stage, reason);
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown error";
    }
    try {
        endpoint.target->reset();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the endpoint must still be released below
    }
    endpoint.busy.store(false, std::memory_order_release);
    // Every accepted session ends with one line, also one that never streamed.
    orvane::log::logInfoJoined(kEndedLine, endpoint.target->info().name, "remote", remote, "reason",
                               reason.empty() ? std::string("closed") : reason);
}

}  // namespace

bool SocketReader::readExact(ProtocolEndpoint& endpoint, std::uint8_t* out, std::size_t n, std::uint32_t timeoutMs,
                             std::string& error, std::int64_t deadlineNs) {
    std::size_t got = std::min(n, end_ - begin_);
    if (got > 0) {
        std::memcpy(out, buffer_.data() + begin_, got);
        begin_ += got;
    }
    auto nextDeadline = [&] {
        const std::int64_t idle = now() + msToNs(timeoutMs);
        return deadlineNs != 0 && deadlineNs < idle ? deadlineNs : idle;
    };
    std::int64_t deadline = nextDeadline();
    while (got < n && endpoint.running.load(std::memory_order_acquire)) {
        std::error_code ec;
        const std::size_t want = n - got;
        std::size_t k = 0;
        if (want >= buffer_.size()) {
            // Large payloads go straight to their place.
            k = socket_.read_some(asio::buffer(out + got, want), ec);
            if (!ec) got += k;
        } else {
            begin_ = end_ = 0;
            k = socket_.read_some(asio::buffer(buffer_.data(), buffer_.size()), ec);
            if (!ec && k > 0) {
                end_ = k;
                const std::size_t take = std::min(want, k);
                std::memcpy(out + got, buffer_.data(), take);
                begin_ = take;
                got += take;
            }
        }
        if (!ec && k > 0) {
            deadline = nextDeadline();
            continue;
        }
        if (ec == asio::error::eof || (!ec && k == 0)) {
            error = asio::error_code(asio::error::eof).message();
            return false;
        }
        if (wouldBlock(ec)) {
            if (now() >= deadline) {
                error = deadlineNs != 0 && now() >= deadlineNs ? kHandshakeTimeout : "session inactivity timeout";
                return false;
            }
            waitSocketUntil(endpoint, socket_.native_handle(), SocketReadiness::Read, deadline);
            continue;
        }
        error = ec.message();
        return false;
    }
    if (got < n) {
        error = "server stopped";
        return false;
    }
    return true;
}

std::uint32_t chunkDurationUs(std::uint64_t points, std::uint32_t rate) {
    if (points == 0 || rate == 0) return 0;
    const double x = static_cast<double>(points) * 1'000'000.0 / static_cast<double>(rate);
    if (!std::isfinite(x) || x <= 0.0) return 0;
    const double rounded = std::round(x);
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    if (rounded >= kMax) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

bool readRecordHeader(ProtocolEndpoint& endpoint, SocketReader& reader, std::uint32_t timeoutMs, RecordHeader& header,
                      std::string& error, std::int64_t deadlineNs) {
    std::uint8_t headerBytes[kRecordHeaderSize];
    if (!reader.readExact(endpoint, headerBytes, sizeof headerBytes, timeoutMs, error, deadlineNs)) return false;
    return decodeRecordHeader(headerBytes, sizeof headerBytes, header, error);
}

bool readRecordPayload(ProtocolEndpoint& endpoint, SocketReader& reader, const RecordHeader& header,
                       std::size_t maxPayloadBytes, std::uint32_t timeoutMs, ProtocolRecord& record, std::string& error,
                       std::int64_t deadlineNs) {
    if (header.length > maxPayloadBytes) {
        error = "Orvane protocol record payload exceeds configured limit.";
        return false;
    }
    record.type = header.type;
    record.flags = header.flags;
    record.sequence = header.sequence;
    record.payload.clear();
    std::size_t got = 0;
    while (got < header.length) {
        const std::size_t want = std::min<std::size_t>(header.length, got == 0 ? kPayloadFirstRead : got * 2);
        record.payload.resize(want);
        if (!reader.readExact(endpoint, record.payload.data() + got, want - got, timeoutMs, error, deadlineNs)) {
            return false;
        }
        got = want;
    }
    return true;
}

bool readRecord(ProtocolEndpoint& endpoint, SocketReader& reader, std::uint32_t timeoutMs, ProtocolRecord& record,
                std::string& error, std::int64_t deadlineNs) {
    RecordHeader header;
    if (!readRecordHeader(endpoint, reader, timeoutMs, header, error, deadlineNs)) return false;
    return readRecordPayload(endpoint, reader, header, endpoint.config.maxRecordPayloadBytes, timeoutMs, record, error,
                             deadlineNs);
}

bool sendAll(ProtocolEndpoint& endpoint, Socket& socket, const Bytes& bytes) {
    if (bytes.empty()) return true;
    const std::int64_t deadline = now() + kSendTimeoutNs;
    std::size_t sent = 0;
    while (endpoint.running.load(std::memory_order_acquire) && sent < bytes.size()) {
        std::error_code ec;
        const std::size_t k = socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
        if (!ec) {
            if (k == 0) return false;
            sent += k;
            continue;
        }
        if (wouldBlock(ec)) {
            if (now() >= deadline) return false;
            waitSocketUntil(endpoint, socket.native_handle(), SocketReadiness::Write, deadline);
            continue;
        }
        return false;
    }
    return sent == bytes.size();
}

void sendReject(ProtocolEndpoint& endpoint, Socket& socket, std::uint16_t code, const std::string& text) {
    CodecState fresh;  // a Reject always carries sequence 1
    sendAll(endpoint, socket, makeReject(fresh, Reject{code, text}));
}

bool handleRecord(ProtocolEndpoint& endpoint, Socket& socket, ProtocolSessionState& state,
                  const ProtocolRecord& record) {
    switch (record.type) {
        case record_type::ClockProbe:
            if (record.payload.size() != kClockValueSize) return false;
            return sendAll(endpoint, socket, makeClockEcho(state.codec, readU64BE(record.payload.data())));
        case record_type::Close: return false;
        case record_type::PointData: return handlePoints(endpoint, state, record);
        case record_type::FrameMarker: return handleFrameMarker(endpoint, state, record);
        case record_type::StreamConfig: return handleStreamConfig(endpoint, state, record);
        case record_type::ScannerSync: return handleScannerSync(endpoint, record);
        default: return true;  // unknown and host-to-sender types are skipped
    }
}

std::string remoteAddressText(const Socket& socket) {
    std::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    const auto address = peer.address();
    std::string text;
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        const auto scope = v6.scope_id();
        v6.scope_id(0);
        text = v6.to_string();
        if (scope != 0) {
            // Appended in two steps: gcc 12 misreads the temporary of "%" + ... as an overlapping copy.
            text += '%';
            text += std::to_string(scope);
        }
    } else {
        text = address.to_string();
    }
    return text + ":" + std::to_string(peer.port());
}

void runSession(ProtocolEndpoint& endpoint, SocketPtr socket, std::shared_ptr<std::atomic<bool>> done,
                const StagePtr& stage) {
    orvane::platform::setCurrentThreadName("ovp-session");
    if (socket) {
        try {
            serve(endpoint, *socket, stage.get());
        } catch (const std::exception& e) {
            // Before the claim nothing is held; a failure here only drops this connection.
            orvane::log::logErrorJoined("[OrvaneProtocolHost] session failed",
                                        endpoint.target ? endpoint.target->info().name : std::string(), e.what());
        }
        std::lock_guard lock(endpoint.mutex);
        auto& list = endpoint.connections;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const ProtocolEndpoint::Connection& c) { return c.socket == socket; }),
                   list.end());
    }
    done->store(true, std::memory_order_release);
    // Releasing the last reference closes the socket.
}

}  // namespace orvane_link::virtual_controller::orvane_protocol

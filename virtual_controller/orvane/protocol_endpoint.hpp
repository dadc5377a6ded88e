#pragma once
// Internals of the "orvane" host shared by the endpoint code and the session
// code: one ProtocolEndpoint per target and the session entry points.
//
// Threads of one endpoint: the accept thread (owned by the endpoint, joined by
// endpointStop) and one session thread per accepted connection (owned by the
// accept thread's session list, reaped by it or joined by endpointStop).
// Locks: the endpoint mutex guards only the connection list and is never
// taken together with the host mutex.

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/laser_point.hpp"
#include "platform/clock.hpp"
#include "platform/wake_fd.hpp"
#include "virtual_controller/orvane/protocol_codec.hpp"
#include "virtual_controller/orvane/protocol_host.hpp"

namespace orvane_link::virtual_controller::orvane_protocol {

using Socket = asio::ip::tcp::socket;
using SocketPtr = std::shared_ptr<Socket>;

inline constexpr std::size_t kMaxConnectionsPerEndpoint = 32;
// With every place taken, a new connection takes the place of the oldest one
// still before its StartStream, once that one has had this long (clock seam)
// to finish its handshake: a flood that reconnects at once can neither keep a
// real sender out nor push it out before it can start streaming.
inline constexpr std::int64_t kDisplaceGraceNs = 200'000'000;
// While the places are full, at most one connection a millisecond is taken
// from the backlog: a peer that reconnects as soon as it is closed costs
// little, however fast it loops.
inline constexpr int kFullAcceptPauseMs = 1;
// Session threads of connections that gave way end within milliseconds; no
// more than this many may be alive at once.
inline constexpr std::size_t kMaxSessionThreadsPerEndpoint = 2 * kMaxConnectionsPerEndpoint;
// Real-time poll limits of the non-blocking loops, in milliseconds. Stop
// raises the endpoint's wake-up, so these only bound how long a loop goes
// without looking at its state on its own.
inline constexpr int kAcceptPollTimeoutMs = 2000;
inline constexpr int kSessionPollCapMs = 250;
// Under a test clock the deadline says nothing about real time: short steps
// let moved time be noticed soon.
inline constexpr int kSimulatedClockPollMs = 5;
inline constexpr int kAcceptErrorBackoffMs = 25;
inline constexpr std::int64_t kSendTimeoutNs = 500'000'000;
inline constexpr std::int64_t kBusyLogIntervalNs = 1'000'000'000;
// Refused connections are logged as busy rejections are: one line a second.
inline constexpr std::int64_t kLimitLogIntervalNs = 1'000'000'000;
// The largest Hello a sender can legally send: the fixed part and a name of
// up to 65,535 bytes. A first record announcing more is refused unread.
inline constexpr std::size_t kMaxHelloPayloadBytes = kHelloFixedSize + 0xFFFF;

// Where a connection's session stands, as far as giving way is concerned.
// The session moves it to Streaming when it reads the StartStream, the accept
// thread to GaveWay when it closes the connection for a new one; whichever
// comes first wins.
enum class ConnectionStage : int { BeforeStream = 0, Streaming = 1, GaveWay = 2 };
using StagePtr = std::shared_ptr<std::atomic<ConnectionStage>>;

struct ProtocolEndpoint {
    struct SessionEntry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    struct Connection {
        SocketPtr socket;
        StagePtr stage;
        std::int64_t acceptedNs = 0;  // clock seam
    };

    std::shared_ptr<TargetSink> target;
    ProtocolHostConfig config;
    std::uint16_t port = 0;
    std::uint64_t index = 0;

    // Never run: every socket call is synchronous and non-blocking. Shared by
    // every endpoint of a host (its reactor costs three descriptors); declared
    // before the sockets so it outlives them.
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::thread acceptThread;
    std::vector<SessionEntry> sessions;  // accept thread only, then endpointStop

    std::mutex mutex;                     // guards connections
    std::vector<Connection> connections;  // live sessions' sockets, oldest first, at most 32

    std::atomic<bool> running{false};
    orvane::platform::Interrupt stopSignal;  // wakes the accept loop's error back-off
    orvane::platform::WakeFd wake;           // ends the socket waits of every thread of the endpoint
    std::atomic<bool> busy{false};
    std::atomic<std::uint64_t> busyRejections{0};
    std::atomic<std::int64_t> lastBusyLogNs{0};
    // Accept thread only.
    std::uint64_t limitRefusals = 0;
    std::int64_t lastLimitLogNs = 0;
    bool limitLogged = false;
    std::uint64_t gaveWay = 0;
    std::int64_t lastGaveWayLogNs = 0;
    bool gaveWayLogged = false;
    std::int64_t lastThreadFailureLogNs = 0;
    bool threadFailureLogged = false;

    ~ProtocolEndpoint();
};

// Effective point-rate range of an endpoint: the configured range narrowed
// by the target's own maximum.
std::uint32_t effectiveMaxPointRate(const ProtocolEndpoint& endpoint);
std::uint32_t effectiveMinPointRate(const ProtocolEndpoint& endpoint);
std::uint32_t clampPointRate(const ProtocolEndpoint& endpoint, std::uint32_t rate);

// Microseconds covered by n points at rate R, rounded; clamped to the u32
// range so extreme counts and rates cannot overflow the field.
std::uint32_t chunkDurationUs(std::uint64_t points, std::uint32_t rate);

// Session state, owned by the session thread.
struct PendingFrame {
    FrameMarker marker;
    std::vector<orvane::core::LaserPoint> points;
    std::optional<std::uint64_t> targetTime;
};

struct ProtocolSessionState {
    CodecState codec;
    std::uint16_t streamMode = kStreamModeRaw;
    std::uint8_t userChannels = 0;
    std::uint32_t pointRate = 30000;
    std::uint64_t clockBaseNs = 0;
    std::optional<PendingFrame> pendingFrame;
};

// Upper bound of the up-front reservation of a counted frame; larger frames
// grow with the points that actually arrive.
inline constexpr std::size_t kFrameReservePointsCap = 1u << 20;

// Session thread body: handshake, record loop, then it removes its socket
// from the connection list and sets `done` as its last act. `stage`, when
// given, is shared with the connection list (see ConnectionStage).
void runSession(ProtocolEndpoint& endpoint, SocketPtr socket, std::shared_ptr<std::atomic<bool>> done,
                const StagePtr& stage = nullptr);

// Buffered reads of one session's socket: a receive takes whatever has
// arrived, often several records, so most records cost no system call.
class SocketReader {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    explicit SocketReader(Socket& socket) : socket_(socket), buffer_(kBufferSize) {}
    Socket& socket() { return socket_; }
    // Reads exactly n bytes; every arriving byte restarts the inactivity
    // timeout, but none moves `deadlineNs` (clock seam; 0 = none), which
    // bounds the handshake as a whole.
    bool readExact(ProtocolEndpoint& endpoint, std::uint8_t* out, std::size_t n, std::uint32_t timeoutMs,
                   std::string& error, std::int64_t deadlineNs = 0);

private:
    Socket& socket_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

bool readRecord(ProtocolEndpoint& endpoint, SocketReader& reader, std::uint32_t timeoutMs, ProtocolRecord& record,
                std::string& error, std::int64_t deadlineNs = 0);
// The two halves of readRecord: the 12 header bytes, then the payload that
// the header announced (up to `maxPayloadBytes`).
bool readRecordHeader(ProtocolEndpoint& endpoint, SocketReader& reader, std::uint32_t timeoutMs, RecordHeader& header,
                      std::string& error, std::int64_t deadlineNs = 0);
bool readRecordPayload(ProtocolEndpoint& endpoint, SocketReader& reader, const RecordHeader& header,
                       std::size_t maxPayloadBytes, std::uint32_t timeoutMs, ProtocolRecord& record, std::string& error,
                       std::int64_t deadlineNs = 0);
bool sendAll(ProtocolEndpoint& endpoint, Socket& socket, const Bytes& bytes);
void sendReject(ProtocolEndpoint& endpoint, Socket& socket, std::uint16_t code, const std::string& text);
bool handleRecord(ProtocolEndpoint& endpoint, Socket& socket, ProtocolSessionState& state,
                  const ProtocolRecord& record);

enum class SocketReadiness { Read, Write };
// Waits at most `timeoutMs` of real time for the socket to become ready or
// the endpoint to be woken for stop. Readiness ends the wait at once.
void waitSocketReady(const ProtocolEndpoint& endpoint, asio::detail::socket_type handle, SocketReadiness what,
                     int timeoutMs);
// Waits for readiness until `deadlineNs` on the clock seam at the latest. It
// is one step of a loop: the caller judges the deadline itself afterwards.
void waitSocketUntil(const ProtocolEndpoint& endpoint, asio::detail::socket_type handle, SocketReadiness what,
                     std::int64_t deadlineNs);
// The real-time poll timeout of one such step, `remainingNs` before the
// deadline: the time left rounded up, at most kSessionPollCapMs; under a
// test clock kSimulatedClockPollMs.
int sessionPollTimeoutMs(std::int64_t remainingNs, bool realClock);

// "address:port" of the peer, or "unknown".
std::string remoteAddressText(const Socket& socket);

}  // namespace orvane_link::virtual_controller::orvane_protocol

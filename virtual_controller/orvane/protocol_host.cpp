// The "orvane" host: option parsing, start and stop, one endpoint per target
// with its listening socket and accept loop, endpoint descriptions and the
// announcement loop. Sessions live in protocol_session.cpp.
//
// Threads: the caller's (start, stop, addTarget, removeTarget, endpoints),
// one accept thread per endpoint, one session thread per connection and one
// announcement thread. Lock order: the host mutex (endpoint list) is never
// held while an endpoint stops or a thread is joined, and never together
// with an endpoint mutex.

#include "virtual_controller/orvane/protocol_host.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/net/close_on_exec.hpp"
#include "core/registry/static_registration.hpp"
#include "platform/clock.hpp"
#include "platform/port_holder.hpp"
#include "platform/thread_name.hpp"
#include "virtual_controller/orvane/protocol_endpoint.hpp"
#include "virtual_controller/peer_text.hpp"

namespace orvane_link::virtual_controller {

using namespace orvane_protocol;

namespace {

// The registration's id and the host's id() both read this constant, so the two cannot drift
// apart.
constexpr std::string_view kHostId = "orvane";
constexpr std::string_view kHostDisplayName = "Orvane Protocol";
constexpr std::string_view kLogTag = "[OrvaneProtocolHost]";

// ---- option readers -------------------------------------------------------

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The two scans bound each other, so a text of blanks alone ends with begin equal to end and gives
// an empty string. Blanks inside stay: " a b " becomes "a b".
std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Decimal number: leading blanks and one sign allowed, digits to the end; a
// minus negates modulo 2^64; the result must fit in 32 bits.
std::optional<std::uint32_t> readNumber(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // A text that is empty, blank or just a sign has no digits and is refused rather than read as
    // 0.
    if (pos == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, since unsigned overflow would wrap unnoticed. With
        // value 1844674407370955161 a digit 5 still fits and gives 2^64 - 1, while a digit 6 is
        // refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // "-0" stays 0. "-1" becomes 2^64 - 1 and fails the 32-bit check below, whereas
    // "-18446744073709551615" wraps round to 1 and passes.
    if (negative) value = static_cast<std::uint64_t>(0) - value;
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Null means the key is absent, which the readers treat differently from a present but empty
// value. The pointer refers into the map, so it is good only while that map entry exists.
const std::string* option(const std::unordered_map<std::string, std::string>& options, const char* key) {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
}

// A present but empty value replaces the default with an empty text. The number readers below
// differ: they keep the default when the text has no usable number.
void readText(const std::unordered_map<std::string, std::string>& options, const char* key, std::string& field) {
    if (const auto* v = option(options, key)) field = trimmed(*v);
}

void readU32(const std::unordered_map<std::string, std::string>& options, const char* key, std::uint32_t& field) {
    if (const auto* v = option(options, key)) {
        // A text that readNumber refuses leaves the field as it was, so a mistyped number falls
        // back to the default without an error. checkProtocolHostOption is the place where such
        // text gets a message.
        if (auto n = readNumber(*v)) field = *n;
    }
}

void readPort(const std::unordered_map<std::string, std::string>& options, const char* key, std::uint16_t& field) {
    if (const auto* v = option(options, key)) {
        // The range is tested before narrowing: "70000" keeps the default port instead of being
        // cut to 4464.
        if (auto n = readNumber(*v); n && *n < 65536) field = static_cast<std::uint16_t>(*n);
    }
}

// ---- endpoint helpers -----------------------------------------------------

std::string targetDisplayName(const ProtocolEndpoint& endpoint) {
    const TargetInfo& info = endpoint.target->info();
    std::string name;
    if (!info.name.empty()) {
        name = info.name;
    } else if (!info.id.empty()) {
        name = info.id;
    } else {
        // index is the endpoint's distance from the base port, not its place in the list. A
        // nameless target on base port + 2 is therefore shown as number 3, even if lower ports are
        // free.
        name = "Orvane target " + std::to_string(endpoint.index + 1);
    }
    // A name that already carries the prefix is returned as it stands, so it is not prefixed
    // twice.
    if (name.size() > 4 && name.starts_with("OL - ")) return name;
    return "OL - " + name;
}

// The id comes first here and the name second, the reverse of targetDisplayName. The last fallback
// uses the port offset, so targets without id and name still announce different ids within one
// host.
std::string announcedTargetId(const ProtocolEndpoint& endpoint) {
    const TargetInfo& info = endpoint.target->info();
    if (!info.id.empty()) return info.id;
    if (!info.name.empty()) return info.name;
    return "target-" + std::to_string(endpoint.index + 1);
}

VirtualControllerEndpoint describeEndpoint(const ProtocolEndpoint& endpoint) {
    const ProtocolHostConfig& config = endpoint.config;
    VirtualControllerEndpoint d;
    // This is the target's id unchanged, possibly empty, because removeTarget looks targets up by
    // the same value. The fallbacks of announcedTargetId apply just to announcements.
    d.id = endpoint.target->info().id;
    d.name = targetDisplayName(endpoint);
    d.address = config.advertisedAddress.empty() ? "UDP source address, port " + std::to_string(endpoint.port)
                                                 : config.advertisedAddress + ":" + std::to_string(endpoint.port);
    d.kind = "virtual-dac";
    d.protocol = "orvane";
    d.transport = "tcp";
    d.hostAddress = config.advertisedAddress;
    d.port = endpoint.port;
    d.channels = config.maxUserChannels;
    d.properties["stream_modes"] = "raw,frame-by-count";
    d.properties["discovery_port"] = std::to_string(config.discoveryPort);
    // busy is atomic because it is read here under the host mutex, which does not cover the
    // endpoint's own threads.
    d.properties["availability"] = endpoint.busy.load(std::memory_order_acquire) ? "busy" : "available";
    return d;
}

Announce announcementOf(const ProtocolEndpoint& endpoint) {
    Announce a;
    a.targetId = announcedTargetId(endpoint);
    a.displayName = targetDisplayName(endpoint);
    a.kind = "virtual";
    a.advertisedAddress = endpoint.config.advertisedAddress;
    a.tcpPort = endpoint.port;
    a.busy = endpoint.busy.load(std::memory_order_acquire) ? 1 : 0;
    a.userChannels = endpoint.config.maxUserChannels;
    // Both limits come from the functions that clampPointRate uses, so the announced range is the
    // one that rates are clamped to.
    a.minPointRate = effectiveMinPointRate(endpoint);
    a.maxPointRate = effectiveMaxPointRate(endpoint);
    a.maxFramePoints = endpoint.config.maxFramePoints;
    return a;
}

// ---- endpoint lifecycle ---------------------------------------------------

void reapSessions(ProtocolEndpoint& endpoint) {
    auto& sessions = endpoint.sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
        // The session sets done as its last act, so the join below waits just for the thread to
        // return and hardly delays accepting. Sessions still running are skipped and looked at
        // again on the next pass.
        if (it->done->load(std::memory_order_acquire)) {
            if (it->thread.joinable()) it->thread.join();
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}

void removeConnection(ProtocolEndpoint& endpoint, const SocketPtr& socket) {
    // Matches by socket object, not by peer address, and changes nothing if the entry is already
    // gone. The remaining entries keep their order, which closeOldestUnstarted relies on.
    std::lock_guard lock(endpoint.mutex);
    auto& list = endpoint.connections;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ProtocolEndpoint::Connection& c) { return c.socket == socket; }),
               list.end());
}

// Under the endpoint mutex, with every place taken: closes the oldest
// connection still before its StartStream that has had its grace, takes it
// out of the list and returns true; false when there is none. Its session
// reads the end of the stream and ends as any unstarted one does.
bool closeOldestUnstarted(ProtocolEndpoint& endpoint, std::int64_t nowNs) {
    auto& list = endpoint.connections;
    for (auto it = list.begin(); it != list.end(); ++it) {
        // With now at 1000 ms, a connection accepted at 900 ms has had 100 of its 200 ms, so the
        // search ends there. This needs the list in order of acceptance, which holds because the
        // accept thread appends at the end with its own clock reading.
        if (nowNs - it->acceptedNs < kDisplaceGraceNs) break;  // oldest first: the rest are younger
        // Set anew for each entry, because a failed exchange overwrites it with the stage it
        // found.
        auto expected = ConnectionStage::BeforeStream;
        // The exchange settles the race with a session that is just reading its StartStream: if
        // Streaming was stored first, it fails and the next oldest is tried. An entry without a
        // stage cannot be claimed this way and is passed over.
        if (!it->stage ||
            !it->stage->compare_exchange_strong(expected, ConnectionStage::GaveWay, std::memory_order_acq_rel)) {
            continue;
        }
        std::error_code ec;
        // Shut down rather than closed, because the session thread may still be using the socket.
        // The shutdown ends its reads, while the descriptor stays open until the session has let
        // go of it.
        it->socket->shutdown(asio::socket_base::shutdown_both, ec);
        // Erasing invalidates the iterator, so the function must return here. It also frees
        // exactly the one place that the caller is about to fill.
        list.erase(it);
        return true;
    }
    return false;
}

// One line a second at most, as for refusals.
void logGaveWay(ProtocolEndpoint& endpoint) {
    // Counted before the time check, so connections that fall in the quiet second show up in the
    // next line's number.
    ++endpoint.gaveWay;
    const std::int64_t t = orvane::platform::nowNs();
    if (endpoint.gaveWayLogged && t - endpoint.lastGaveWayLogNs < kLimitLogIntervalNs) return;
    orvane::log::logInfoJoined(std::string(kLogTag) + " connection limit reached, unstarted connections closed",
                               endpoint.target->info().name, endpoint.gaveWay);
    endpoint.gaveWayLogged = true;
    endpoint.lastGaveWayLogNs = t;
    endpoint.gaveWay = 0;
}

// A real-time pause that an endpoint stop cuts short.
void pauseAccepting(const ProtocolEndpoint& endpoint, int ms) {
    // The wake-up serves both as the handle polled and as the wake source, so nothing but a stop
    // or the elapsed time ends the wait.
    orvane::platform::waitReadyOrWoken(endpoint.wake.pollHandle(), orvane::platform::PollFor::Read, endpoint.wake, ms);
}

// One line a second at most, however fast a peer connects; lines after the
// first say how many connections were refused since the one before.
void logConnectionLimit(ProtocolEndpoint& endpoint) {
    ++endpoint.limitRefusals;
    const std::int64_t t = orvane::platform::nowNs();
    // The flag, not a zero time, marks that nothing has been logged yet, so the first refusal is
    // logged whatever the clock reads. If 40 more follow within the second they are just counted,
    // and the next one after it reports 41.
    if (endpoint.limitLogged && t - endpoint.lastLimitLogNs < kLimitLogIntervalNs) return;
    const std::string line = std::string(kLogTag) + " connection limit reached";
    if (!endpoint.limitLogged) {
        orvane::log::logErrorJoined(line, endpoint.target->info().name, kMaxConnectionsPerEndpoint);
    } else {
        orvane::log::logErrorJoined(line, endpoint.target->info().name, kMaxConnectionsPerEndpoint, "refused",
                                    endpoint.limitRefusals);
    }
    endpoint.limitLogged = true;
    endpoint.lastLimitLogNs = t;
    endpoint.limitRefusals = 0;
}

void acceptLoop(ProtocolEndpoint& endpoint) {
    orvane::platform::setCurrentThreadName("ovp-accept");
    while (endpoint.running.load(std::memory_order_acquire)) {
        // Done before the accept so that the thread count used below leaves out sessions that have
        // ended. An idle loop still comes by here after each poll timeout, so finished threads are
        // joined without a new connection.
        reapSessions(endpoint);

        // A fresh socket for each attempt, held by shared pointer because the connection list and
        // the session thread both keep it.
        auto socket = std::make_shared<Socket>(*endpoint.io);
        std::error_code ec;
        orvane::net::acceptCloseOnExec(*endpoint.acceptor, *socket, ec);
        if (ec) {
            if (!endpoint.running.load(std::memory_order_acquire)) break;
            // An empty backlog is the normal case: the loop waits until the listener is readable,
            // the endpoint is woken or the poll limit passes.
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                waitSocketReady(endpoint, endpoint.acceptor->native_handle(), SocketReadiness::Read,
                                kAcceptPollTimeoutMs);
            } else {
                // Other errors, such as running out of descriptors, can leave the connection in
                // the backlog and the listener readable. Waiting for readiness would then return
                // at once and spin, so the loop sleeps for a fixed time that stopSignal can cut
                // short.
                orvane::platform::steadyClock().sleepForMs(kAcceptErrorBackoffMs, &endpoint.stopSignal);
            }
            continue;
        }

        bool overLimit = false;
        bool full = false;
        bool tookPlace = false;
        auto stage = std::make_shared<std::atomic<ConnectionStage>>(ConnectionStage::BeforeStream);
        {
            // One reading serves both the grace test and the new entry's acceptance time.
            const std::int64_t t = orvane::platform::nowNs();
            std::lock_guard lock(endpoint.mutex);
            // Test, displacement and insertion happen under one lock, and sessions can merely
            // shrink the list meanwhile, so it never holds more than 32 entries.
            full = endpoint.connections.size() >= kMaxConnectionsPerEndpoint;
            if (full) {
                // A displaced connection leaves the list at once, but its thread stays in sessions
                // until reaped. With 32 connections and 64 threads the newcomer is refused, even
                // if an old unstarted connection could give way.
                tookPlace = endpoint.sessions.size() < kMaxSessionThreadsPerEndpoint &&
                            closeOldestUnstarted(endpoint, t);
                overLimit = !tookPlace;
            }
            if (!overLimit) endpoint.connections.push_back({socket, stage, t});
        }
        // Logged after the mutex is released, so that a slow log does not hold up sessions that
        // want to leave the list.
        if (tookPlace) logGaveWay(endpoint);
        if (overLimit) {
            // Counted before the close, so the peer never sees the close first.
            logConnectionLimit(endpoint);
            // This socket never entered the connection list, so closing it is all the cleanup a
            // refusal needs.
            socket->close(ec);
        }
        // Applies to refused newcomers and to those that took a place, since both come from a full
        // endpoint. full keeps the state from before the displacement.
        if (full) pauseAccepting(endpoint, kFullAcceptPauseMs);
        if (overLimit) continue;

        // Each call overwrites ec, so just the result of the last one, non_blocking, decides
        // below. A connection whose no_delay or keep_alive failed is still served, but one left in
        // blocking mode is dropped, because the session loops rely on reads and writes that return
        // at once.
        socket->set_option(asio::ip::tcp::no_delay(true), ec);
        socket->set_option(asio::socket_base::keep_alive(true), ec);
        socket->non_blocking(true, ec);
        if (ec) {
            socket->close(ec);
            removeConnection(endpoint, socket);
            continue;
        }
        // Shared by the session, which sets it, and the entry in sessions, where reapSessions
        // reads it. It has to exist before the thread starts.
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            // The endpoint is captured by reference, which holds because endpointStop joins the
            // session threads before the endpoint's members are destroyed. The socket and both
            // flags are captured by value, so they last as long as the session needs them.
            std::thread thread([&endpoint, socket, done, stage] { runSession(endpoint, socket, done, stage); });
            endpoint.sessions.push_back({std::move(thread), std::move(done)});
        } catch (const std::exception& e) {
            // No thread to serve it: drop the connection rather than leave it hanging.
            socket->close(ec);
            removeConnection(endpoint, socket);
            const std::int64_t t = orvane::platform::nowNs();
            if (!endpoint.threadFailureLogged || t - endpoint.lastThreadFailureLogNs >= kLimitLogIntervalNs) {
                orvane::log::logErrorJoined(std::string(kLogTag) + " session thread failed",
                                            endpoint.target->info().name, e.what());
                endpoint.threadFailureLogged = true;
                endpoint.lastThreadFailureLogNs = t;
            }
        }
    }
}

bool endpointOpen(ProtocolEndpoint& endpoint, std::string& error) {
    if (!endpoint.target) {
        error = "Orvane protocol target is missing a sink.";
        return false;
    }
    const std::string& listen = endpoint.config.listenAddress;
    std::error_code ec;
    asio::ip::address address = asio::ip::make_address_v6(listen, ec);
    if (ec) {
        ec.clear();
        address = asio::ip::make_address_v4(listen, ec);
        if (ec) {
            error = "Invalid Orvane protocol listen address " + listen + ": " + ec.message();
            return false;
        }
    }
    const asio::ip::tcp::endpoint local(address, endpoint.port);

    endpoint.acceptor = std::make_unique<asio::ip::tcp::acceptor>(*endpoint.io);
    auto& acceptor = *endpoint.acceptor;
    orvane::net::openCloseOnExec(acceptor, local.protocol(), ec);
    // Lets a listener on the IPv6 wildcard address take IPv4 clients too. It must be set before
    // bind, and it does not apply to an IPv4 socket, hence the test.
    if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        error = "Orvane protocol TCP acceptor open failed: " + ec.message();
        return false;
    }
    std::error_code ignored;
    // Lets a restarted host bind its port again while old connections linger in TIME_WAIT. A
    // failure is ignored here because a port that cannot be had is reported by bind.
    acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
    acceptor.bind(local, ec);
    if (ec) {
        error = "Orvane protocol TCP bind failed on " + listen + ":" + std::to_string(endpoint.port) + ": " +
                ec.message();
        // A socket of this process may hold it: a plugin's is named.
        if (ec.value() == EADDRINUSE)
            error += orvane::platform::portHeldInThisProcessText(orvane::platform::PortKind::Tcp, endpoint.port);
        return false;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "Orvane protocol TCP listen failed: " + ec.message();
        return false;
    }
    // acceptLoop depends on this: in blocking mode it would sit inside accept without seeing
    // running or the wake-up, and endpointStop would wait for it in join.
    acceptor.non_blocking(true, ec);
    if (ec) {
        error = "Orvane protocol TCP non-blocking mode failed: " + ec.message();
        return false;
    }
    // Set before the thread starts, otherwise acceptLoop could read false at its first test and
    // end at once.
    endpoint.running.store(true, std::memory_order_release);
    try {
        endpoint.acceptThread = std::thread([&endpoint] { acceptLoop(endpoint); });
    } catch (const std::exception& e) {
        // Taken back so that endpointStop, called by the destructor, finds nothing to stop. The
        // acceptor is then released along with the endpoint.
        endpoint.running.store(false, std::memory_order_release);
        error = std::string("Orvane protocol accept thread failed: ") + e.what();
        return false;
    }
    return true;
}

void endpointStop(ProtocolEndpoint& endpoint) {
    // The exchange lets one caller do the teardown. A later call, such as the destructor's after
    // an explicit stop, returns here, as does one for an endpoint that never opened. It must not
    // run on the endpoint's own threads, because it joins them.
    if (!endpoint.running.exchange(false, std::memory_order_acq_rel)) return;
    endpoint.stopSignal.raise();
    endpoint.wake.raise();
    // The accept thread goes first: once it has ended nobody adds to sessions, and this thread may
    // walk the list without a lock. Both signals are raised before, as the loop may be in its
    // back-off sleep or in a socket wait.
    if (endpoint.acceptThread.joinable()) endpoint.acceptThread.join();
    for (auto& session : endpoint.sessions) {
        // Joined without the endpoint mutex, because an ending session takes that mutex to remove
        // its connection and would otherwise never finish.
        if (session.thread.joinable()) session.thread.join();
    }
    endpoint.sessions.clear();
    std::error_code ec;
    {
        std::lock_guard lock(endpoint.mutex);
        // Sessions remove their own connections, so this handles whatever is left. With every
        // thread joined, no one else is using these sockets.
        for (auto& connection : endpoint.connections) connection.socket->close(ec);
        endpoint.connections.clear();
    }
    if (endpoint.acceptor) endpoint.acceptor->close(ec);
}

}  // namespace

// ---- shared endpoint helpers ----------------------------------------------

namespace orvane_protocol {

// An endpoint must not be destroyed with a thread still joinable, as std::thread would then
// terminate the program. This covers endpoints dropped without an explicit stop.
ProtocolEndpoint::~ProtocolEndpoint() { endpointStop(*this); }

std::uint32_t effectiveMaxPointRate(const ProtocolEndpoint& endpoint) {
    const std::uint32_t configured = endpoint.config.maxPointRate;
    const std::uint32_t targetMax = endpoint.target ? endpoint.target->info().maxPointRate : 0;
    // A target maximum of 0, or no target, means that the configured maximum stands alone. With
    // 100000 configured, a target maximum of 60000 gives 60000 and one of 0 gives 100000; the
    // result is at least 1.
    const std::uint32_t m = targetMax != 0 ? targetMax : configured;
    return std::max<std::uint32_t>(1, std::min(configured, m));
}

std::uint32_t effectiveMinPointRate(const ProtocolEndpoint& endpoint) {
    // The minimum gives way when the target is slower than it: a configured minimum of 50000 with
    // an effective maximum of 30000 gives 30000 for both. The range is thus never inverted.
    return std::min(endpoint.config.minPointRate, effectiveMaxPointRate(endpoint));
}

std::uint32_t clampPointRate(const ProtocolEndpoint& endpoint, std::uint32_t rate) {
    const std::uint32_t high = effectiveMaxPointRate(endpoint);
    // Rates outside the range are moved to the nearer limit, not refused. In a range of 1000 to
    // 30000, a rate of 40000 becomes 30000 and one of 500 becomes 1000.
    if (rate > high) return high;
    const std::uint32_t low = effectiveMinPointRate(endpoint);
    return rate < low ? low : rate;
}

}  // namespace orvane_protocol

// ---- options and registration ---------------------------------------------

ProtocolHostConfig parseProtocolHostOptions(const std::unordered_map<std::string, std::string>& options) {
    // Starts from the struct's defaults and overwrites what the options supply. Nothing here
    // fails: unreadable numbers keep the default, and readable ones below a floor are raised to
    // it, so "20" for the broadcast interval gives 100.
    ProtocolHostConfig c;
    readText(options, "listen_address", c.listenAddress);
    readText(options, "advertised_address", c.advertisedAddress);
    readPort(options, "tcp_port", c.tcpPort);
    readPort(options, "discovery_port", c.discoveryPort);
    readU32(options, "broadcast_interval_ms", c.broadcastIntervalMs);
    c.broadcastIntervalMs = std::max<std::uint32_t>(c.broadcastIntervalMs, 100);
    readU32(options, "min_point_rate", c.minPointRate);
    c.minPointRate = std::max<std::uint32_t>(c.minPointRate, 1);
    readU32(options, "max_point_rate", c.maxPointRate);
    // Needs the final minimum, so the order of these steps matters. With a minimum of 50000 and a
    // maximum of 20000 the maximum is raised and both end at 50000.
    c.maxPointRate = std::max(c.maxPointRate, c.minPointRate);
    readU32(options, "max_frame_points", c.maxFramePoints);
    c.maxFramePoints = std::max<std::uint32_t>(c.maxFramePoints, 1);
    readU32(options, "max_record_payload_bytes", c.maxRecordPayloadBytes);
    c.maxRecordPayloadBytes = std::max<std::uint32_t>(c.maxRecordPayloadBytes, 1024);
    readU32(options, "handshake_timeout_ms", c.handshakeTimeoutMs);
    c.handshakeTimeoutMs = std::max<std::uint32_t>(c.handshakeTimeoutMs, 100);
    readU32(options, "session_timeout_ms", c.sessionTimeoutMs);
    c.sessionTimeoutMs = std::max<std::uint32_t>(c.sessionTimeoutMs, 250);
    // Read into 32 bits and limited before narrowing: 300 becomes 2, whereas a direct cast to 8
    // bits would have made it 44.
    std::uint32_t channels = c.maxUserChannels;
    readU32(options, "max_user_channels", channels);
    c.maxUserChannels = static_cast<std::uint8_t>(std::min<std::uint32_t>(channels, 2));
    if (const auto* v = option(options, "broadcast_addresses")) {
        std::vector<std::string> entries;
        std::size_t begin = 0;
        // The last piece has no comma after it, so the end of the text stands in for one and begin
        // then moves past the size, which ends the loop. "a,,b" visits positions 0, 2 and 3, drops
        // the empty middle piece and stops at 5.
        while (begin <= v->size()) {
            std::size_t comma = v->find(',', begin);
            if (comma == std::string::npos) comma = v->size();
            std::string entry = trimmed(std::string_view(*v).substr(begin, comma - begin));
            if (!entry.empty()) entries.push_back(std::move(entry));
            begin = comma + 1;
        }
        // A value of nothing but commas and blanks leaves the default destinations in place, so it
        // does not silence the announcements; the discovery key does that.
        if (!entries.empty()) c.broadcastAddresses = std::move(entries);
    }
    if (const auto* v = option(options, "discovery")) {
        // Compared exactly, without trimming or case folding. Other words leave the flag at its
        // default.
        if (*v == "0" || *v == "false" || *v == "off" || *v == "no") c.discoveryEnabled = false;
    }
    if (c.advertisedAddress.empty() && c.listenAddress != "0.0.0.0") c.advertisedAddress = c.listenAddress;
    return c;
}

std::vector<VirtualControllerHostSetting> orvaneProtocolHostSettings() {
    using Kind = VirtualControllerHostSettingKind;
    // The default values here are display text. parseProtocolHostOptions takes its defaults from
    // ProtocolHostConfig, so a changed default has to be changed in both places.
    auto setting = [](std::string key, std::string label, std::string description, Kind kind, std::string value) {
        VirtualControllerHostSetting s;
        s.key = std::move(key);
        s.label = std::move(label);
        s.description = std::move(description);
        s.kind = kind;
        s.defaultValue = std::move(value);
        return s;
    };
    return {
        setting("listen_address", "Listen Address", "Local address for TCP sessions.", Kind::Text, "0.0.0.0"),
        setting("advertised_address", "Advertised Address",
                "Address advertised to senders. Leave empty to let senders use the UDP source address.", Kind::Text,
                ""),
        setting("tcp_port", "TCP Port", "Base TCP port for Orvane protocol sessions.", Kind::Integer, "45426"),
        setting("discovery_port", "Discovery Port", "UDP discovery advertisement port.", Kind::Integer, "45425"),
        setting("broadcast_addresses", "Broadcast Addresses", "Comma-separated UDP advertisement destinations.",
                Kind::Text, kDefaultBroadcastAddress),
        setting("broadcast_interval_ms", "Broadcast Interval", "Discovery advertisement interval in milliseconds.",
                Kind::Integer, "500"),
        setting("max_frame_points", "Max Frame Points", "Maximum accepted points in one counted frame.", Kind::Integer,
                "300000"),
        setting("max_user_channels", "User Channels",
                "Maximum accepted user channels. Orvane Link currently maps u1 and u2.", Kind::Integer, "2"),
        setting("handshake_timeout_ms", "Handshake Timeout",
                "Close clients that do not complete the handshake within this idle period.", Kind::Integer, "2000"),
        setting("session_timeout_ms", "Session Timeout",
                "Reset and release an endpoint after this long without protocol traffic.", Kind::Integer, "1500"),
    };
}

namespace {
struct NumberRange {
    const char* key;
    // Both bounds are inclusive. The lower ones repeat the floors in parseProtocolHostOptions, so
    // the two must change together, or checkProtocolHostOption would accept values that the parser
    // then alters.
    std::uint32_t low;
    std::uint32_t high;
};
// The numeric keys with the values the reader keeps as given.
constexpr NumberRange kNumberRanges[] = {
    {"tcp_port", 0, 65535},
    {"discovery_port", 0, 65535},
    {"broadcast_interval_ms", 100, 4294967295u},
    {"min_point_rate", 1, 4294967295u},
    {"max_point_rate", 1, 4294967295u},
    {"max_frame_points", 1, 4294967295u},
    {"max_record_payload_bytes", 1024, 4294967295u},
    {"handshake_timeout_ms", 100, 4294967295u},
    {"session_timeout_ms", 250, 4294967295u},
    {"max_user_channels", 0, 2},
};
}  // namespace

std::vector<std::string> protocolHostOptionKeys() {
    std::vector<std::string> keys{"listen_address", "advertised_address", "broadcast_addresses", "discovery"};
    // The numeric keys come from the range table, so a new entry there is listed and checked
    // without a change here. The text keys and discovery are named by hand in both functions.
    for (const auto& range : kNumberRanges) keys.emplace_back(range.key);
    return keys;
}

// An empty result means the value is accepted; otherwise it is the message for the user. Addresses
// always pass here and are tried when they are used.
std::string checkProtocolHostOption(std::string_view key, std::string_view value) {
    if (key == "listen_address" || key == "advertised_address" || key == "broadcast_addresses") return {};
    if (key == "discovery") {
        for (const char* word : {"0", "1", "false", "true", "off", "on", "no", "yes"})
            if (value == word) return {};
        return "expected on or off (also 1/0, true/false, yes/no)";
    }
    for (const auto& range : kNumberRanges) {
        if (key != range.key) continue;
        std::string expected = "expected a whole number from " + std::to_string(range.low) + " to " +
                               std::to_string(range.high);
        // Digits only: the reader would take a sign or blanks but turn them
        // into something the user did not write.
        if (value.empty() || value.size() > 10) return expected;
        // Ten digits is the width of 4294967295, and the length test above keeps the sum at or
        // below 9999999999, so it cannot overflow 64 bits. That test also counts leading zeros:
        // "00000000100" is refused for its length.
        std::uint64_t n = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return expected;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (n < range.low || n > range.high) return expected;
        return {};
    }
    return "unknown key";
}

VirtualControllerHostRegistration orvaneProtocolHostRegistration() {
    VirtualControllerHostRegistration r;
    r.id = std::string(kHostId);
    r.displayName = std::string(kHostDisplayName);
    r.description = "Expose linked controllers through the Orvane protocol.";
    r.settings = orvaneProtocolHostSettings();
    r.optionKeys = protocolHostOptionKeys();
    r.checkOption = checkProtocolHostOption;
    r.isDefault = false;
    r.instancePerTarget = false;
    // One TCP port a target, from the base port up.
    r.targetLimit = [](const std::unordered_map<std::string, std::string>& options) -> std::size_t {
        // Port 65535 counts as well, hence 65536: a base of 45426 leaves room for 20110 targets.
        // Base 0 gives 0, as start refuses that port.
        const auto base = parseProtocolHostOptions(options).tcpPort;
        return base == 0 ? 0 : 65536 - static_cast<std::size_t>(base);
    };
    // Creating the host opens no sockets and starts no threads; that waits for start.
    r.factory = [](const VirtualControllerHostConfig& config) -> std::unique_ptr<VirtualControllerHost> {
        return std::make_unique<OrvaneProtocolVirtualControllerHost>(config);
    };
    return r;
}

void registerOrvaneProtocolHost() { registerBuiltinVirtualControllerHost(orvaneProtocolHostRegistration()); }

// ---- host -------------------------------------------------------------------

struct OrvaneProtocolHostState {
    ProtocolHostConfig config;  // written by start under the mutex
    mutable std::mutex mutex;   // guards endpoints and config
    // Held by pointer so that an endpoint keeps its address while the list grows or shrinks, since
    // its threads hold references to it.
    std::vector<std::unique_ptr<ProtocolEndpoint>> endpoints;
    // One reactor for all endpoints, so a unit costs its listening socket
    // and wake-up, not a reactor of its own.
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    std::thread announceThread;
    std::atomic<bool> running{false};
    // The announcement loop sleeps on this one. Endpoints have their own signals, so that one can
    // be removed while the rest go on.
    orvane::platform::Interrupt stopSignal;
};

namespace {

// `failedPorts`, when given, lists ports that could not be opened earlier in
// the same start: they are skipped as if taken, and a new failure is added.
bool addTargetLocked(OrvaneProtocolHostState& state, std::shared_ptr<TargetSink> target, std::string& error,
                     std::vector<std::uint16_t>* failedPorts = nullptr) {
    if (!target) {
        error = "Orvane protocol target is missing a sink.";
        return false;
    }
    // Takes the host mutex itself, so a caller that already held it would deadlock. The lock spans
    // the search and the opening, so two concurrent additions cannot pick the same port.
    std::lock_guard lock(state.mutex);
    const std::string& id = target->info().id;
    for (const auto& endpoint : state.endpoints) {
        // A target whose id is already served counts as success: the existing endpoint keeps its
        // own sink, and the one passed in is dropped.
        if (endpoint->target->info().id == id) return true;
    }
    const std::uint32_t base = state.config.tcpPort;
    // Takes the lowest free port, so gaps left by removed targets are filled: with 45426 and 45428
    // in use, the next target gets 45427 and index 1. The 32-bit sum can pass 65535 without
    // wrapping, which ends the loop.
    for (std::uint32_t k = 0; base + k <= 65535; ++k) {
        const auto port = static_cast<std::uint16_t>(base + k);
        const bool taken = std::any_of(state.endpoints.begin(), state.endpoints.end(),
                                       [port](const auto& e) { return e->port == port; }) ||
                           (failedPorts != nullptr &&
                            std::find(failedPorts->begin(), failedPorts->end(), port) != failedPorts->end());
        if (taken) continue;
        try {
            auto endpoint = std::make_unique<ProtocolEndpoint>();
            // Must be set before endpointOpen, which builds the acceptor on this context.
            endpoint->io = state.io;
            // target is empty from here on. Each path below returns, so the loop never comes round
            // again with a moved-from pointer.
            endpoint->target = std::move(target);
            // A copy, so the endpoint's threads read their settings without the host mutex, and a
            // later start cannot change them underneath.
            endpoint->config = state.config;
            endpoint->port = port;
            endpoint->index = k;
            if (!endpointOpen(*endpoint, error)) {
                // Dropped here; no other port is tried for this target.
                if (failedPorts != nullptr) failedPorts->push_back(port);
                return false;
            }
            state.endpoints.push_back(std::move(endpoint));
        } catch (const std::exception& e) {
            // Out of descriptors or memory (the acceptor's reactor throws): this
            // endpoint fails, nothing escapes to the caller's thread.
            error = "Orvane protocol endpoint could not be created on port " + std::to_string(port) + ": " + e.what();
            if (failedPorts != nullptr) failedPorts->push_back(port);
            return false;
        }
        return true;
    }
    error = "No Orvane protocol TCP ports remain at or above the configured base port.";
    return false;
}

void announceLoop(OrvaneProtocolHostState& state, const ProtocolHostConfig& config) {
    orvane::platform::setCurrentThreadName("ovp-announce");
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    orvane::net::openCloseOnExec(socket, asio::ip::udp::v4(), ec);
    // Without a socket the thread just ends; sessions are unaffected, and stop still joins it.
    if (ec) return;
    // The system refuses sends to a broadcast address unless this option is set.
    socket.set_option(asio::socket_base::broadcast(true), ec);
    socket.non_blocking(true, ec);

    // Destinations do not change while the host runs; parse them once.
    std::vector<asio::ip::udp::endpoint> destinations;
    for (const auto& text : config.broadcastAddresses) {
        std::error_code parseError;
        asio::ip::address address = asio::ip::make_address_v6(text, parseError);
        if (parseError) {
            parseError.clear();
            address = asio::ip::make_address_v4(text, parseError);
        }
        // Text that is no numeric address is left out without a message, and the other
        // destinations are still used.
        if (!parseError) destinations.emplace_back(address, config.discoveryPort);
    }

    while (state.running.load(std::memory_order_acquire)) {
        std::vector<Announce> records;
        {
            // The mutex keeps endpoints from leaving the list while they are read. It is released
            // before anything is sent, so the network cannot delay addTarget or endpoints().
            // Targets added or removed show up in the next round.
            std::lock_guard lock(state.mutex);
            records.reserve(state.endpoints.size());
            for (const auto& endpoint : state.endpoints) records.push_back(announcementOf(*endpoint));
        }
        for (const auto& record : records) {
            const Bytes datagram = encodeAnnounce(record);
            for (const auto& destination : destinations) {
                std::error_code sendError;
                // An error concerns this one datagram: the remaining destinations still get
                // theirs, and the next round tries again.
                socket.send_to(asio::buffer(datagram), destination, 0, sendError);
            }
        }
        // Stop raises the signal, which ends this sleep at once.
        orvane::platform::steadyClock().sleepForMs(config.broadcastIntervalMs, &state.stopSignal);
    }
    socket.close(ec);
}

}  // namespace

OrvaneProtocolVirtualControllerHost::OrvaneProtocolVirtualControllerHost(VirtualControllerHostConfig config)
    : hostConfig_(std::move(config)), state_(std::make_unique<OrvaneProtocolHostState>()) {}

OrvaneProtocolVirtualControllerHost::~OrvaneProtocolVirtualControllerHost() { stop(); }

std::string_view OrvaneProtocolVirtualControllerHost::id() const { return kHostId; }

std::string_view OrvaneProtocolVirtualControllerHost::displayName() const { return kHostDisplayName; }

bool OrvaneProtocolVirtualControllerHost::start(const std::vector<std::shared_ptr<TargetSink>>& targets,
                                                std::string& error) {
    auto& state = *state_;
    // A second start on a running host succeeds without looking at the targets given; addTarget is
    // the way to add more.
    if (state.running.load(std::memory_order_acquire)) return true;
    if (targets.empty()) {
        error = "Orvane protocol host requires at least one target.";
        return false;
    }
    const ProtocolHostConfig config = parseProtocolHostOptions(hostConfig_.options);
    {
        std::lock_guard lock(state.mutex);
        state.config = config;
    }
    // Port 0 passes both the parser and the range table, so it is caught here. The search in
    // addTargetLocked would otherwise begin at 0, which asks the system for an arbitrary port.
    if (config.tcpPort == 0) {
        error = "Orvane protocol TCP base port must be between 1 and 65535.";
        return false;
    }
    if (config.discoveryEnabled && config.discoveryPort == 0) {
        error = "Orvane protocol discovery port must be between 1 and 65535.";
        return false;
    }
    // A previous stop left the signal raised. Uncleared, it would end each sleep of the
    // announcement loop at once and make it spin.
    state.stopSignal.clear();
    // Set before any endpoint opens, because the failure paths below clean up through stop(),
    // which does nothing on a host that is not running.
    state.running.store(true, std::memory_order_release);
    // An endpoint that cannot open (port taken, no descriptors) is logged and
    // left out; the others serve. Only a start that opens none fails.
    if (std::any_of(targets.begin(), targets.end(), [](const auto& t) { return !t; })) {
        // A missing sink fails the whole start before any port is opened, unlike an endpoint that
        // cannot open.
        error = "Orvane protocol target is missing a sink.";
        stop();
        return false;
    }
    std::string firstError;
    std::vector<std::uint16_t> failedPorts;
    for (const auto& target : targets) {
        std::string targetError;
        // If port 45426 is held elsewhere, the first target fails on it and the port is noted, so
        // the second target goes straight to 45427 instead of failing on the same port.
        if (!addTargetLocked(state, target, targetError, &failedPorts)) {
            const TargetInfo& info = target->info();
            orvane::log::logErrorJoined(std::string(kLogTag) + " endpoint failed",
                                        escapePeerText(info.name.empty() ? info.id : info.name), targetError);
            if (firstError.empty()) firstError = targetError;
        }
    }
    bool anyOpen = false;
    {
        std::lock_guard lock(state.mutex);
        // Judged by the list, not by counting failures. When at least one endpoint serves, start
        // returns true and the failures of the others appear just in the log.
        anyOpen = !state.endpoints.empty();
    }
    if (!anyOpen) {
        error = firstError;
        stop();
        return false;
    }
    if (config.discoveryEnabled) {
        try {
            // Started last, so the first announcement already lists the opened endpoints. config
            // is captured by value because the local one is gone once start returns.
            state.announceThread = std::thread([&state, config] { announceLoop(state, config); });
        } catch (const std::exception& e) {
            // Sessions still work without announcements; senders can connect directly.
            orvane::log::logErrorJoined(std::string(kLogTag) + " announcement thread failed", e.what());
        }
    }
    return true;
}

void OrvaneProtocolVirtualControllerHost::stop() {
    auto& state = *state_;
    // Makes a repeated stop harmless, including the destructor's, and lets one of several
    // concurrent callers do the work.
    if (!state.running.exchange(false, std::memory_order_acq_rel)) return;
    state.stopSignal.raise();
    // Joined before the host mutex is taken, since the announcement loop needs that mutex to
    // finish its round.
    if (state.announceThread.joinable()) state.announceThread.join();
    std::vector<std::unique_ptr<ProtocolEndpoint>> taken;
    {
        std::lock_guard lock(state.mutex);
        // The endpoints are moved out under the lock and stopped after it, because joining their
        // threads can take a while. endpoints() returns an empty list from this moment.
        taken.swap(state.endpoints);
    }
    for (auto& endpoint : taken) endpointStop(*endpoint);
    taken.clear();
}

bool OrvaneProtocolVirtualControllerHost::isRunning() const { return state_->running.load(std::memory_order_acquire); }

std::vector<VirtualControllerEndpoint> OrvaneProtocolVirtualControllerHost::endpoints() const {
    std::lock_guard lock(state_->mutex);
    std::vector<VirtualControllerEndpoint> out;
    out.reserve(state_->endpoints.size());
    // Descriptions are copies, so callers may keep them after the endpoint is gone. A stopped host
    // has an empty list and returns none.
    for (const auto& endpoint : state_->endpoints) out.push_back(describeEndpoint(*endpoint));
    return out;
}

bool OrvaneProtocolVirtualControllerHost::supportsLiveTargetChanges() const { return true; }

bool OrvaneProtocolVirtualControllerHost::addTarget(std::shared_ptr<TargetSink> target, std::string& error) {
    if (!isRunning()) {
        error = "Orvane protocol host is not running.";
        return false;
    }
    // No list of failed ports is passed: one target is added, and a port that cannot be opened is
    // reported to the caller at once.
    return addTargetLocked(*state_, std::move(target), error);
}

bool OrvaneProtocolVirtualControllerHost::removeTarget(std::string_view targetId, std::string& error) {
    if (!isRunning()) {
        error = "Orvane protocol host is not running.";
        return false;
    }
    std::unique_ptr<ProtocolEndpoint> removed;
    {
        std::lock_guard lock(state_->mutex);
        auto& list = state_->endpoints;
        auto it = std::find_if(list.begin(), list.end(),
                               [targetId](const auto& e) { return e->target->info().id == targetId; });
        if (it == list.end()) {
            error = "Orvane protocol target is not active.";
            return false;
        }
        // Ownership moves out before the entry is erased, so the endpoint outlives the lock. The
        // following stop then joins its threads without blocking other users of the host, and the
        // other targets keep streaming.
        removed = std::move(*it);
        list.erase(it);
    }
    endpointStop(*removed);
    return true;
}

// Programs link this library whole, so the "orvane" host type is registered
// before their entry function.
ORVANE_REGISTER_BEFORE_MAIN(registerBuiltinVirtualControllerHost(orvaneProtocolHostRegistration()));

}  // namespace orvane_link::virtual_controller

/*
 * Receives IDN datagrams over UDP on one network thread and hands each to the base server's
 * processCommand in a packet buffer of its own. mainNetLoop opens the socket, sets the host name,
 * reports start-up and then repeats runPass, which polls, reads a batch through receiveUDP and
 * ticks. Another thread meets the loop through the start-up result, guarded by a mutex and
 * condition variable, and through atomics for the stop request, the failure flag and the bound
 * port. The receive buffer belongs to the network thread alone and is reused for each datagram.
 */
#include "virtual_controller/idn_server/sock_idn_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "platform/forked_child.hpp"
#include "platform/port_holder.hpp"
#include "platform/thread_name.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"

namespace {

constexpr int kWaitMs = 20;
constexpr std::size_t kReceiveBufferBytes = 65536;
// Datagrams read per wake-up before the tick: many streams at once arrive
// faster than one wake-up and one tick per datagram can follow.
constexpr int kMaxDatagramsPerWake = 256;
// Kernel queue for bursts while the network thread is not scheduled; the
// system may grant less.
constexpr int kSocketReceiveBufferBytes = 4 * 1024 * 1024;

// Errors that say the socket itself is unusable. Anything else comes from
// one datagram or its peer (ICMP errors of a vanished client, interrupted
// calls, memory pressure) and the loop goes on.
bool isFatalSocketError(int error) { return error == EBADF || error == ENOTSOCK || error == EFAULT || error == EINVAL; }

}  // namespace

// ---------------------------------------------------------------- connection

SockIDNHelloConnection::SockIDNHelloConnection(const sockaddr* peer, socklen_t length, std::uint8_t group,
                                               const char* text)
    : IDNHelloConnection(group, text) {
    if (peer != nullptr) {
        // A longer length than sockaddr_storage holds is cut, so the copy stays inside the member.
        const std::size_t n = length < sizeof address ? static_cast<std::size_t>(length) : sizeof address;
        std::memcpy(&address, peer, n);
    }
}

// Returns 0 for the same peer and client group, 1 for a different one, and -1 when no comparison
// is possible: a null or too short address, or a family other than IPv4 and IPv6. The family is
// compared first, so the stored address can be read as the same type as the peer's.
int SockIDNHelloConnection::compareAddress(const sockaddr* peer, socklen_t length, std::uint8_t group) {
    if (peer == nullptr) return -1;
    if (peer->sa_family != address.ss_family) return 1;
    if (peer->sa_family == AF_INET) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return -1;
        const auto* a = reinterpret_cast<const sockaddr_in*>(peer);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&address);
        if (a->sin_port != b->sin_port || a->sin_addr.s_addr != b->sin_addr.s_addr) return 1;
    } else if (peer->sa_family == AF_INET6) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return -1;
        const auto* a = reinterpret_cast<const sockaddr_in6*>(peer);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&address);
        if (a->sin6_port != b->sin6_port || a->sin6_flowinfo != b->sin6_flowinfo ||
            std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) != 0 || a->sin6_scope_id != b->sin6_scope_id)
            return 1;
    } else {
        return -1;
    }
    return group == clientGroup ? 0 : 1;
}

// ---------------------------------------------------------------- server

SockIDNServer::SockIDNServer(const std::vector<IDNService*>& services, Options options)
    : IDNServer(services), options_(std::move(options)) {}

SockIDNServer::~SockIDNServer() = default;

IDNHelloConnection* SockIDNServer::createConnection(const sockaddr* address, socklen_t length, std::uint8_t clientGroup,
                                                    const char* name) {
    // The nothrow form gives null when the object's memory cannot be had, so callers must expect
    // null.
    return new (std::nothrow) SockIDNHelloConnection(address, length, clientGroup, name);
}

ODFSession* SockIDNServer::createSession(const char* name) { return new (std::nothrow) ODFSession(this, name); }

void SockIDNServer::makeHostNameField(const char* systemName, char (&field)[20]) {
    std::memset(field, 0, sizeof field);
    // The longest name taken has 18 characters, since 18 + 1 = 19; one of 19 characters gets the
    // fallback. The zero fill before this supplies the terminator and padding in both branches.
    if (systemName != nullptr && std::strlen(systemName) + 1 <= 19) {
        std::memcpy(field, systemName, std::strlen(systemName));
    } else {
        std::memcpy(field, "orvane-link", 11);
    }
}

void SockIDNServer::applyHostName(const char* systemName) {
    char hostName[20];
    makeHostNameField(systemName, hostName);
    std::uint8_t unitId[16];
    // The ID is computed from the finished field rather than from systemName, so it matches the
    // name the server is given, fallback included.
    idnUnitIdFromHostName(hostName, unitId);
    setHostName(hostName, sizeof hostName);
    setUnitID(unitId, sizeof unitId);
}

bool SockIDNServer::waitForStartup(int timeoutMs, std::string& error) {
    std::unique_lock lock(startupMutex_);
    // The predicate covers a result reported before the wait began and spurious wake-ups. A
    // negative timeout counts as 0 and just checks the present state.
    if (!startupCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                             [this] { return startupDone_; })) {
        error = "IDN server startup timed out.";
        return false;
    }
    error = startupError_;
    return startupError_.empty();
}

void SockIDNServer::finishStartup(std::string error) {
    {
        // Flag and text change under one lock, so a waiter that sees startupDone_ also sees the
        // matching text.
        std::lock_guard lock(startupMutex_);
        startupDone_ = true;
        startupError_ = std::move(error);
    }
    startupCv_.notify_all();
}

void SockIDNServer::reportStartupFailure(const char* message) {
    // An empty text means success to waitForStartup, so a null or empty message is replaced by a
    // general one.
    finishStartup((message != nullptr && message[0] != '\0') ? message : "IDN server startup failed.");
}

void SockIDNServer::requestStop() {
    // The flag is set before the wake is raised, so a loop brought out of its poll by the wake
    // finds the stop request when it tests the flag.
    stopRequested_.exchange(true);
    stopWake_.raise();
}

int SockIDNServer::receiveUDP(ODFEnvironment* env, int socket, std::uint32_t now, ReceiveContext& context) {
    if (receiveBuffer_.size() < kReceiveBufferBytes) receiveBuffer_.resize(kReceiveBufferBytes);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t received = ::recvfrom(socket, receiveBuffer_.data(), receiveBuffer_.size(), 0,
                                        reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (received < 0) {
        const int error = errno;
        // The socket is non-blocking, so this is the normal end of a batch: 0 tells runPass that
        // the queue is empty.
        if (error == EAGAIN || error == EWOULDBLOCK) return 0;
        env->log(ODF_LOG_ERROR, "recv: recvfrom() failed, errno=%d", error);
        return isFatalSocketError(error) ? -1 : 1;
    }
    // An empty datagram is legal in UDP and has been consumed by now. It returns 1, because 0
    // would end the batch with others still waiting.
    if (received == 0 || received > 65535) return 1;

    Taxi* taxi = env->taxiSource.allocTaxi(static_cast<std::uint16_t>(received));
    if (taxi == nullptr) {
        // Dropped; the next datagram may find memory again.
        env->log(ODF_LOG_ERROR, "recv: Out of memory");
        return 1;
    }
    // The bytes move to a taxi of exactly the received size because the packet may stay queued
    // after this call, while receiveBuffer_ is overwritten by the next datagram.
    std::memcpy(taxi->data, receiveBuffer_.data(), static_cast<std::size_t>(received));
    taxi->receiveTime = now;

    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags keep this from asking a name server, which could hold up the network
    // thread.
    const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), peerLength, host, sizeof host, service,
                                 sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        env->log(ODF_LOG_ERROR, "prep: getnameinfo() failed, rc=%d", rc);
        // Until processCommand takes the taxi over, it belongs to this function, so each early
        // return after the allocation has to free it.
        TaxiSource::freeChain(taxi);
        return 1;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
        env->log(ODF_LOG_WARNING, "%s|prep: Unsupported address family", host);
        TaxiSource::freeChain(taxi);
        return 1;
    }
    // At most 63 characters: the name is cut, never overrun.
    std::snprintf(context.name, sizeof context.name, "%.52s:%.10s", host, service);
    context.peer = peer;
    context.peerLength = peerLength;
    context.socket = socket;
    processCommand(env, &context, taxi);
    return 1;
}

int SockIDNServer::openSocket() {
    // Close-on-exec, and let go of by a child forked without exec.
    const int sock = orvane::platform::openSocketHeldFromForkedChildren(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        idnConsolePrintf("socket() failed, errno=%d\n", errno);
        reportStartupFailure("socket() failed");
        return -1;
    }
    // receiveUDP reads until nothing is waiting. On a blocking socket that last read would hang,
    // and neither the tick nor a stop request would get its turn.
    const int fileFlags = ::fcntl(sock, F_GETFL, 0);
    if (fileFlags < 0 || ::fcntl(sock, F_SETFL, fileFlags | O_NONBLOCK) < 0) {
        idnConsolePrintf("Socket non-blocking failed, errno=%d\n", errno);
        ::close(sock);
        reportStartupFailure("Socket non-blocking failed");
        return -1;
    }
    // Best effort: without it the default queue is used.
    const int receiveBuffer = kSocketReceiveBufferBytes;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options_.port);
    int bindResult = -1;
    // Stands in as the error when inet_pton rejects the address text, because that failure returns
    // 0 without setting errno and bind is then not tried.
    int bindError = EINVAL;
    if (::inet_pton(AF_INET, options_.bindAddress.c_str(), &local.sin_addr) == 1) {
        bindResult = ::bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        // Saved at once, since the print and close below may change errno.
        bindError = errno;
    }
    if (bindResult < 0) {
        idnConsolePrintf("bind() failed, errno=%d\n", bindError);
        ::close(sock);
        // A socket of this process may hold it: a plugin's is named.
        const std::string holder = bindError == EADDRINUSE
                                       ? orvane::platform::portHeldInThisProcessText(orvane::platform::PortKind::Udp,
                                                                                     options_.port)
                                       : std::string();
        reportStartupFailure(("bind() failed: " + std::string(std::strerror(bindError)) + holder).c_str());
        return -1;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    // With port 0 the system picks the port, and only the socket can tell which. If this query
    // fails, boundPort_ stays 0 and start-up still goes on.
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        boundPort_.store(ntohs(bound.sin_port));
    }
    return sock;
}

void SockIDNServer::applyConfiguredHostName() {
    if (options_.hostName) {
        applyHostName(options_.hostName->c_str());
    } else {
        // The array is zeroed and its last byte withheld from gethostname, so the name is
        // terminated even when it was cut.
        char system[256] = {};
        const bool ok = ::gethostname(system, sizeof system - 1) == 0;
        applyHostName(ok ? system : nullptr);
    }
}

void SockIDNServer::reportStartupSuccess() { finishStartup({}); }

bool SockIDNServer::runPass(ODFEnvironment& env, int sock, ReceiveContext& context) {
    pollfd waits[2] = {{sock, POLLIN, 0}, {stopWake_.pollHandle(), POLLIN, 0}};
    // A long sleep needs a working wake handle, else a stop request would go unnoticed until the
    // wait ran out. With the default settings the wait is then 250 ms instead of 20, and an
    // idleWaitMs of 5 still gives 20.
    const bool canSleepLong = waits[1].fd >= 0 && connections_ == nullptr && sessions_ == nullptr;
    // With no connection and no session the tick has nothing to time out.
    const int ready = ::poll(waits, waits[1].fd >= 0 ? 2 : 1,
                             canSleepLong ? std::max(options_.idleWaitMs, kWaitMs) : kWaitMs);
    // Taken before getTimeUs and logging, which may overwrite errno.
    const int waitError = errno;
    const pollfd& wait = waits[0];
    // The 32-bit microsecond count wraps after about 71.6 minutes, so times from here are only
    // meaningful as unsigned differences.
    auto now = static_cast<std::uint32_t>(env.getTimeUs());
    if (ready < 0) {
        // An interrupted wait is no failure: the pass reads nothing and goes on to the tick.
        if (waitError != EINTR) {
            env.log(ODF_LOG_ERROR, "select() failed, errno=%d", waitError);
            return false;
        }
    } else if (ready > 0 && wait.revents != 0) {
        if (wait.revents & POLLNVAL) {
            env.log(ODF_LOG_ERROR, "select() failed, errno=%d", EBADF);
            return false;
        }
        int result = 1;
        // With 300 datagrams waiting, 256 are read now and 44 in the next pass, with a tick
        // between them. The clock is read again after each one, so later datagrams and the tick
        // don't carry the time of the wake-up.
        for (int n = 0; n < kMaxDatagramsPerWake && result > 0; ++n) {
            result = receiveUDP(&env, sock, now, context);
            now = static_cast<std::uint32_t>(env.getTimeUs());
        }
        if (result < 0) return false;
    }
    // mainNetLoop passes 0 for its final tick, so a running clock that happens to wrap to exactly
    // 0 is sent as 1.
    tick(&env, now != 0 ? now : 1);
    return true;
}

void SockIDNServer::mainNetLoop() {
    orvane::platform::setCurrentThreadName("idn-net");
    idnConsoleWrite("Starting Network Thread\n");
    // Taxis point back to this environment's taxiSource and are freed through it, so it has to
    // outlive every taxi allocated here.
    ODFEnvironment env;

    const int sock = openSocket();
    if (sock < 0) return;
    // Done before success is reported, so a host released from waitForStartup finds the name and
    // unit ID in place.
    applyConfiguredHostName();
    reportStartupSuccess();

    auto context = std::make_unique<ReceiveContext>();
    while (!stopRequested_.load()) {
        if (!runPass(env, sock, *context)) {
            loopFailed_.store(true);
            break;
        }
    }

    // Runs after a stop and after a failure alike, while the socket is still open. The count
    // printed below is taken afterwards and shows the taxis not yet freed by then.
    tick(&env, 0);
    ::close(sock);
    idnConsolePrintf("IDN server terminated. Taxi count = %u\n", static_cast<unsigned>(env.taxiSource.liveCount()));
}

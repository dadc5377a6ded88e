/*
 * Listens for Ether Dream broadcasts on a UDP socket and keeps a table of recently seen devices.
 * The constructor opens the socket and starts one listener thread, whose loop parses each
 * datagram, stores the sighting under the device id and passes the address to a live controller
 * with that id. discover() copies the table for its caller, and both sides drop stale entries
 * under discoveryMutex_. Stopping clears the running flag, wakes the thread from its sleep or
 * receive, joins it, and only then releases the socket.
 */
#include "drivers/etherdream/etherdream_manager.hpp"

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <exception>

#include "core/log.hpp"
#include "core/net/net_error.hpp"
#include "core/net/net_service.hpp"
#include "platform/thread_name.hpp"

namespace orvane::etherdream {

namespace {

constexpr int kReceiveTimeoutMs = 1000;
constexpr std::int64_t kListenerJoinWarningMs = 3000;
// A socket that keeps failing must not spin the listener.
constexpr std::int64_t kErrorPauseMs = 100;

}  // namespace

// The sender's address takes part in the id and name along with the MAC, and it becomes the
// address to connect to.
EtherDreamControllerInfo controllerInfoFromBroadcast(const EtherDreamBroadcast& b, const std::string& sender,
                                                     std::uint16_t devicePort) {
    EtherDreamControllerInfo info;
    info.controllerType = "EtherDream";
    info.id = controllerIdFor(b.mac, sender);
    info.displayName = displayNameFor(b.mac, sender);
    // Limits the unsigned 32-bit rate to the largest int: 0xFFFFFFFF becomes 2147483647, where a
    // plain cast would give -1.
    info.maxPointRate = static_cast<int>(std::min<std::uint32_t>(b.maxPointRate, 0x7FFFFFFF));
    info.ipAddress = sender;
    info.port = devicePortFor(b.hardwareRevision, b.softwareRevision, devicePort);
    info.endpoint = core::NetworkEndpoint{info.ipAddress, info.port};
    info.availability = static_cast<int>(availabilityFor(b.status.playbackState));
    info.bufferCapacity = b.bufferCapacity;
    info.version = versionTextFor(b.hardwareRevision, b.softwareRevision);
    info.hardwareRevision = b.hardwareRevision;
    info.softwareRevision = b.softwareRevision;
    info.firmwareVersion.clear();
    return info;
}

// A failure to open or bind is logged and leaves a manager with no socket, no thread and
// listenPort() 0, rather than throwing.
EtherDreamManager::EtherDreamManager(std::uint16_t listenPort, std::uint16_t devicePort)
    : ControllerManagerBase("EtherDream"),
      listenPort_(listenPort),
      devicePort_(devicePort),
      io_(net::shared_io_context()) {
    auto socket = std::make_unique<net::UdpSocket>(io_);
    if (const auto ec = socket->open_v4(true)) {
        log::logErrorJoined("[EtherDreamManager] Failed to open UDP socket", ec.message());
        return;
    }
    // Other programs on the machine may listen for the same broadcasts.
    std::error_code ignored;
    // Has to be set before the bind to have any effect on it. An error here is dropped, and the
    // bind below decides whether the port can be used.
    socket->socket().set_option(asio::socket_base::reuse_address(true), ignored);
    if (const auto ec = socket->bind_any(listenPort_, true)) {
        log::logErrorJoined("[EtherDreamManager] Failed to bind UDP socket", ec.message());
        socket->close();
        return;
    }
    // Read from the socket because a requested port of 0 makes the system choose one.
    boundPort_ = socket->local_port();
    socket_ = std::move(socket);
    // Both flags are set before the thread starts: the loop would end at once if it found running_
    // false, and setting exited_ later could overwrite the thread's own exit mark.
    running_.store(true, std::memory_order_release);
    exited_.store(false, std::memory_order_release);
    listener_ = std::thread([this] {
        orvane::platform::setCurrentThreadName("ed-listen");
        listenerMain();
    });
}

// The shutdown is called here and not left to the base destructor, because by then virtual calls
// would no longer reach this class's stopDiscovery and onControllerRemoved.
EtherDreamManager::~EtherDreamManager() {
    // Stop discovery and the live controllers while this family's members still exist.
    ControllerManagerBase::shutdown();
    socket_.reset();
}

std::vector<std::unique_ptr<core::ControllerInfo>> EtherDreamManager::discover() {
    std::vector<std::unique_ptr<core::ControllerInfo>> out;
    std::lock_guard lock(discoveryMutex_);
    // Pruned here as well, since the listener may be waiting in a receive for up to a second and
    // the table could hold expired devices.
    pruneLocked(platform::nowNs());
    out.reserve(discovered_.size());
    for (const auto& [id, sighting] : discovered_)
        out.push_back(std::make_unique<EtherDreamControllerInfo>(sighting.info));
    return out;
}

void EtherDreamManager::stopDiscovery() {
    // The flag goes first so that a thread woken by the signal or by the closing socket sees it
    // and leaves. The socket object is released only after the join, because the listener still
    // uses it.
    running_.store(false, std::memory_order_release);
    stopSignal_.raise();
    if (socket_) socket_->close();
    core::joinThreadWithTimeout(listener_, exited_, kListenerJoinWarningMs, "EtherDreamManager::listener");
    socket_.reset();
}

std::shared_ptr<EtherDreamController> EtherDreamManager::createController(const EtherDreamControllerInfo& info) {
    return std::make_shared<EtherDreamController>(info);
}

core::StartResult EtherDreamManager::startController(EtherDreamController& controller,
                                                     const EtherDreamControllerInfo& info) {
    // A failed first connect is only logged. The controller's thread starts regardless and the
    // result is kStartOk, so callers cannot take that result as proof of a connection.
    if (const auto ec = controller.connect(info)) {
        log::logErrorJoined("[EtherDreamManager] initial connect failed", ec.message());
    }
    controller.startThread();
    return core::kStartOk;
}

void EtherDreamManager::updateController(EtherDreamController& controller, const EtherDreamControllerInfo& info) {
    controller.updateAddress(info.ipAddress, info.port);
}

void EtherDreamManager::clearDiscovered() {
    std::lock_guard lock(discoveryMutex_);
    discovered_.clear();
}

void EtherDreamManager::onControllerRemoved(const std::string& /*key*/, EtherDreamController& controller) {
    controller.close();
}

// The caller must hold discoveryMutex_. A sighting exactly 3 s old is kept; one nanosecond more
// removes it.
void EtherDreamManager::pruneLocked(std::int64_t now) {
    for (auto it = discovered_.begin(); it != discovered_.end();) {
        if (it->second.lastSeenNs < now - kDiscoveryStaleNs) {
            it = discovered_.erase(it);
        } else {
            ++it;
        }
    }
}

// An exception leaving a thread's function would end the whole process, so both kinds stop here
// and clear running_, which makes listening() report false. exited_ is set last on each path, for
// the timed join in stopDiscovery.
void EtherDreamManager::listenerMain() {
    try {
        listen();
    } catch (const std::exception& e) {
        log::logErrorJoined("[EtherDreamManager] uncaught exception in discovery thread", e.what());
        running_.store(false, std::memory_order_release);
    } catch (...) {
        log::logError("[EtherDreamManager] uncaught unknown exception in discovery thread");
        running_.store(false, std::memory_order_release);
    }
    exited_.store(true, std::memory_order_release);
}

void EtherDreamManager::listen() {
    if (!socket_) return;
    runListener([this](std::uint8_t* buffer, std::size_t capacity, std::string& sender, std::size_t& received) {
        asio::ip::udp::endpoint from;
        const std::error_code ec = socket_->recv_from(buffer, capacity, from, received, kReceiveTimeoutMs, false);
        if (!ec) sender = from.address().to_string();
        return ec;
    });
}

// Handles one receive per pass until running_ is cleared or the receive is aborted. Taking the
// receive as a parameter lets the loop run without a real socket, but running_ must already be
// true.
void EtherDreamManager::runListener(const Receive& receive) {
    std::uint8_t buffer[kBroadcastReadSize];
    while (running_.load(std::memory_order_acquire)) {
        std::string sender;
        std::size_t received = 0;
        const std::error_code ec = receive(buffer, sizeof buffer, sender, received);
        // Taken after the receive, which may have waited a full second, so a sighting carries its
        // arrival time.
        const std::int64_t now = platform::nowNs();
        if (!running_.load(std::memory_order_acquire)) return;
        if (net::is_aborted(ec)) return;
        // A timeout is the normal idle tick, and it expires devices while no broadcasts arrive.
        if (net::is_timeout(ec)) {
            std::lock_guard lock(discoveryMutex_);
            pruneLocked(now);
            continue;
        }
        if (net::is_message_too_large(ec)) continue;  // not an announcement; drop it
        if (ec) {
            // The pause can be cut short by stopSignal_, so stopping does not have to wait it out.
            platform::steadyClock().sleepFor(kErrorPauseMs * 1'000'000, &stopSignal_);
            continue;
        }
        handleDatagram(buffer, std::min(received, sizeof buffer), sender, now);
    }
}

void EtherDreamManager::handleDatagram(const std::uint8_t* data, std::size_t length, const std::string& sender,
                                       std::int64_t now) {
    const auto broadcast = parseEtherDreamBroadcast(data, length);
    if (!broadcast) return;
    EtherDreamControllerInfo info = controllerInfoFromBroadcast(*broadcast, sender, devicePort_);
    const std::string id = info.id;
    const std::string address = info.ipAddress;
    const std::uint16_t port = info.port;
    {
        std::lock_guard lock(discoveryMutex_);
        // Creates the entry on first sight and otherwise refreshes it, so repeated broadcasts of
        // one device keep a single row with its latest data.
        auto& entry = discovered_[id];
        entry.info = info;  // the info type copies only
        entry.lastSeenNs = now;
        // The entry just written has the time now and therefore survives this pass.
        pruneLocked(now);
    }
    // A unit that moved (a renewed lease, a replacement with the same MAC)
    // is followed by its controller; the same address is ignored there.
    if (auto controller = findController(id)) controller->updateAddress(address, port);
}

}  // namespace orvane::etherdream

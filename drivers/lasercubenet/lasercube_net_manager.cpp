/*
 * Finds units by sending a one-byte request about every 1.25 s and keeping the replies in a table
 * keyed by serial number. One listener thread, started by the constructor, sends, receives and
 * expires entries, while discover() only copies the table under tableMutex_. Each reply is also
 * passed to the live controller with that serial, if there is one, and that is what lets a lost
 * unit reconnect. The listener uses the socket without a lock, so it has to be stopped before the
 * socket is released.
 */
#include "drivers/lasercubenet/lasercube_net_manager.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "core/laser_controller_streaming.hpp"
#include "core/log.hpp"
#include "core/net/net_error.hpp"
#include "core/net/net_service.hpp"
#include "core/net/udp_socket.hpp"
#include "platform/thread_name.hpp"

namespace orvane::lasercubenet {

namespace {

constexpr const char* kTag = "[LaserCubeNetManager]";
constexpr std::int64_t kReceiveWindowNs = 1'000'000'000;
// Entries are checked about 1, 2.25 and 3.5 s after the request a unit last answered, so one lost
// reply is survived and two in a row remove it.
constexpr std::int64_t kForgetAfterNs = 3'000'000'000;
constexpr std::int64_t kCycleSleepMs = 250;
constexpr int kRequestTimeoutMs = 200;
constexpr int kReceiveTimeoutMs = 500;
constexpr std::int64_t kListenerJoinWarningMs = 3000;

}  // namespace

LaserCubeNetManager::LaserCubeNetManager() : LaserCubeNetManager(LaserCubeNetManagerOptions{}) {}

LaserCubeNetManager::LaserCubeNetManager(LaserCubeNetManagerOptions options)
    : ControllerManagerBase(kControllerType), options_(std::move(options)), io_(net::shared_io_context()) {
    asio::error_code parseError;
    const auto address = asio::ip::make_address(options_.discoveryAddress, parseError);
    if (parseError) {
        // discoveryTarget_ stays empty and no requests go out, but the listener still runs and
        // takes replies that arrive.
        log::logErrorJoined(kTag, "invalid discovery address", options_.discoveryAddress);
    } else {
        discoveryTarget_ = asio::ip::udp::endpoint(address, options_.unitPorts.commandPort);
    }

    socket_ = std::make_unique<net::UdpSocket>(io_);
    // The call returns an error code, so a true condition means that opening failed.
    if (socket_->open_v4(true)) {
        // Without an open socket the listener has nothing to wait on.
        socket_.reset();
    } else {
        std::error_code ignored;
        // The system refuses sends to a broadcast address without this option. An error is ignored
        // because a single unit's address works without it.
        socket_->socket().set_option(asio::socket_base::broadcast(true), ignored);
        if (!socket_->bind_any(options_.listenPort, true)) boundPort_ = socket_->local_port();
    }

    // Set before the thread starts, since listenLoop returns at once when it finds running_ false.
    running_.store(true, std::memory_order_release);
    exited_.store(false, std::memory_order_release);
    listener_ = std::thread([this] {
        orvane::platform::setCurrentThreadName("lcn-listen");
        listen();
    });
}

// Shutdown is called here because, once the base destructor runs, virtual calls no longer reach
// this class's overrides.
LaserCubeNetManager::~LaserCubeNetManager() {
    // Stop discovery and the live controllers while this family's members still exist.
    ControllerManagerBase::shutdown();
    socket_.reset();
    io_.reset();
}

// Neither sends nor waits: it returns what the listener has gathered so far, which is nothing
// before the first reply.
std::vector<std::unique_ptr<core::ControllerInfo>> LaserCubeNetManager::discover() {
    std::vector<std::unique_ptr<core::ControllerInfo>> result;
    std::lock_guard lock(tableMutex_);
    result.reserve(table_.size());
    for (const auto& [serial, entry] : table_) {
        result.push_back(std::make_unique<LaserCubeNetControllerInfo>(entry.info, options_.unitPorts.dataPort));
    }
    return result;
}

std::shared_ptr<LaserCubeNetController> LaserCubeNetManager::createController(const LaserCubeNetControllerInfo& info) {
    return std::make_shared<LaserCubeNetController>(info, options_.unitPorts);
}

core::StartResult LaserCubeNetManager::startController(LaserCubeNetController& controller,
                                                       const LaserCubeNetControllerInfo& info) {
    controller.updateInfo(info.deviceInfo);
    // Must come before startThread, because connecting resets bookkeeping that the worker uses
    // without a lock.
    if (const std::error_code ec = controller.connectWithInfo(info)) {
        log::logErrorJoined(kTag, "initial connect failed", ec.message());
    }
    // A unit that could not be reached now is retried after its next reply.
    controller.startThread();
    return core::kStartOk;
}

void LaserCubeNetManager::updateController(LaserCubeNetController& controller, const LaserCubeNetControllerInfo& info) {
    controller.updateInfo(info.deviceInfo);
}

void LaserCubeNetManager::stopDiscovery() {
    // The flag falls first. The signal and the closed socket then wake the listener from its sleep
    // or its receive, and it finds running_ already false.
    running_.store(false, std::memory_order_release);
    stopSignal_.raise();
    if (socket_) socket_->close();
    core::joinThreadWithTimeout(listener_, exited_, kListenerJoinWarningMs, "LaserCubeNetManager::listener",
                                &exitSignal_);
}

void LaserCubeNetManager::clearDiscovered() {
    std::lock_guard lock(tableMutex_);
    // Live controllers are not touched, and a unit that still answers is entered again with its
    // next reply.
    table_.clear();
}

void LaserCubeNetManager::onControllerRemoved(const std::string& /*key*/, LaserCubeNetController& controller) {
    controller.disconnect();
}

void LaserCubeNetManager::listen() {
    // An exception leaving a thread's function would end the whole program, so it stops here. Both
    // handlers fall through to the exit flag and signal, which the joining side is given to watch.
    try {
        listenLoop();
    } catch (const std::exception& e) {
        log::logErrorJoined(kTag, "uncaught exception in discovery thread", e.what());
        running_.store(false, std::memory_order_release);
    } catch (...) {
        log::logErrorJoined(kTag, "uncaught unknown exception in discovery thread");
        running_.store(false, std::memory_order_release);
    }
    exited_.store(true, std::memory_order_release);
    exitSignal_.raise();
}

void LaserCubeNetManager::sendDiscoveryRequest() {
    if (!discoveryTarget_) return;
    const std::uint8_t request = kDiscoveryRequest;
    // A request that is not sent is sent again with the next window.
    // NOLINTNEXTLINE(bugprone-unused-return-value)
    static_cast<void>(socket_->send_to(&request, 1, *discoveryTarget_, kRequestTimeoutMs, true));
}

void LaserCubeNetManager::listenLoop() {
    if (!socket_ || !running_.load(std::memory_order_acquire)) return;
    auto& clock = platform::steadyClock();
    std::array<std::uint8_t, kInfoReplySize> buffer{};

    while (true) {
        // The window counts from the request; read first, so that whoever sees
        // the request knows the window's start was taken.
        const std::int64_t cycleStart = clock.nowNs();
        sendDiscoveryRequest();
        const std::int64_t windowEnd = cycleStart + kReceiveWindowNs;
        while (running_.load(std::memory_order_acquire)) {
            const std::int64_t now = clock.nowNs();
            if (now >= windowEnd) break;
            // Waits end with the window itself, wherever the clock is when the
            // wait begins (a test's clock may jump in between).
            asio::ip::udp::endpoint from;
            std::size_t received = 0;
            const std::error_code ec = socket_->recv_from_until(
                buffer.data(), buffer.size(), from, received,
                std::min(windowEnd, now + std::int64_t{kReceiveTimeoutMs} * 1'000'000), false);
            if (ec) {
                // Leaves the receive window only; the check after the cycle sleep decides whether
                // the thread ends.
                if (net::is_aborted(ec) || !running_.load(std::memory_order_acquire)) break;
                continue;  // timeout, or a datagram too large for a reply
            }
            // Datagrams that do not parse as an info reply are dropped without a log entry.
            if (auto parsed = parseLaserCubeInfo(buffer.data(), received)) onReply(*parsed, from);
        }

        {
            const std::int64_t now = clock.nowNs();
            std::lock_guard lock(tableMutex_);
            std::erase_if(table_, [now](const auto& item) { return now - item.second.lastSeen > kForgetAfterNs; });
        }

        clock.sleepForMs(kCycleSleepMs, &stopSignal_);
        if (!running_.load(std::memory_order_acquire)) return;
    }
}

void LaserCubeNetManager::onReply(const LaserCubeNetDeviceInfo& parsed, const asio::ip::udp::endpoint& from) {
    LaserCubeNetDeviceInfo info = parsed;
    // The sender's address is the one to talk to, whatever the reply claims.
    info.ipAddress = from.address().to_string();
    // The expiry pass subtracts this from the listener clock's reading, so both must count on the
    // same time base.
    const std::int64_t now = platform::nowNs();
    info.timestamp = now;

    bool known = false;
    {
        std::lock_guard lock(tableMutex_);
        auto it = table_.find(info.serial);
        known = it != table_.end();
        if (known) {
            // Replaces the whole entry, so a unit that changed its address keeps its place under
            // the same serial and its age starts again.
            it->second = Entry{info, now};
        } else {
            table_.emplace(info.serial, Entry{info, now});
        }
    }

    // Done after the table lock is released, so tableMutex_ is not held here while the controller
    // takes its own locks.
    if (auto controller = findController(info.serial)) controller->updateInfo(info);

    // Logged on first sight, and again when a unit returns after its entry expired or was cleared.
    if (!known) {
        log::logInfoJoined(kTag, "discovery ok", info.ipAddress, from.port(), "serial", info.serial, "model",
                           info.modelName, "fw", info.firmwareVersion, "buffer", info.bufferLevel, "/",
                           info.bufferCapacity, "pps", info.pointRateNow, "/", info.maxPointRate);
    }
}

}  // namespace orvane::lasercubenet

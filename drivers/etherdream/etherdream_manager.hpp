#pragma once
// The Ether Dream family's manager: a listener thread turns every 36-byte
// broadcast on the discovery port into an EtherDreamControllerInfo, keeps the
// last sighting of each device for 3 s, and the generic registry hands out
// one EtherDreamController per device id.
//
// Locks: the discovery mutex guards the discovered table only; the registry
// mutex of the base is separate and never held together with it. A broadcast
// from a new address of a unit with a live controller hands that address to
// the controller (after both mutexes are released).

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/udp_socket.hpp"
#include "core/registry/controller_manager.hpp"
#include "drivers/etherdream/etherdream_controller.hpp"
#include "drivers/etherdream/etherdream_controller_info.hpp"
#include "drivers/etherdream/etherdream_protocol.hpp"
#include "platform/clock.hpp"

namespace orvane::etherdream {

inline constexpr std::int64_t kDiscoveryStaleNs = 3'000'000'000;

class EtherDreamManager : public core::ControllerManagerBase<EtherDreamControllerInfo, EtherDreamController> {
public:
    // The ports are options so that tests can listen on a free port.
    explicit EtherDreamManager(std::uint16_t listenPort = kDefaultBroadcastPort,
                               std::uint16_t devicePort = kDefaultDevicePort);
    ~EtherDreamManager() override;

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() override;
    void stopDiscovery() override;

    // True while the listener thread runs.
    bool listening() const { return running_.load(std::memory_order_acquire); }
    // The bound discovery port (a free one when constructed with 0); 0 when
    // there is no socket.
    std::uint16_t listenPort() const { return boundPort_; }

    // One receive of the listener: fills the buffer, the sender's address
    // text and the byte count, and returns the socket's result.
    using Receive = std::function<std::error_code(std::uint8_t* buffer, std::size_t capacity, std::string& sender,
                                                  std::size_t& received)>;
    // The listener loop over a given receive (the socket's in production).
    void runListener(const Receive& receive);

protected:
    std::shared_ptr<EtherDreamController> createController(const EtherDreamControllerInfo& info) override;
    core::StartResult startController(EtherDreamController& controller, const EtherDreamControllerInfo& info) override;
    // Hands a new address of the unit to its controller.
    void updateController(EtherDreamController& controller, const EtherDreamControllerInfo& info) override;
    void clearDiscovered() override;
    void onControllerRemoved(const std::string& key, EtherDreamController& controller) override;

private:
    struct Sighting {
        EtherDreamControllerInfo info;
        std::int64_t lastSeenNs = 0;
    };

    void listenerMain();
    void listen();
    void handleDatagram(const std::uint8_t* data, std::size_t length, const std::string& sender, std::int64_t now);
    void pruneLocked(std::int64_t now);

    std::uint16_t listenPort_;
    std::uint16_t devicePort_;
    std::uint16_t boundPort_ = 0;
    std::shared_ptr<asio::io_context> io_;
    std::unique_ptr<net::UdpSocket> socket_;
    std::thread listener_;
    std::atomic<bool> running_{false};
    std::atomic<bool> exited_{false};
    platform::Interrupt stopSignal_;

    std::mutex discoveryMutex_;
    std::map<std::string, Sighting> discovered_;
};

// A broadcast turned into the description the manager lists.
EtherDreamControllerInfo controllerInfoFromBroadcast(const EtherDreamBroadcast& broadcast, const std::string& sender,
                                                     std::uint16_t devicePort = kDefaultDevicePort);

}  // namespace orvane::etherdream

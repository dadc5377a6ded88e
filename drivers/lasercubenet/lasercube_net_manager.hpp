#pragma once
// LaserCubeNetManager: finds LaserCubes on the local network. A listener
// thread broadcasts the one-byte discovery request every 1.25 s, listens 1 s
// for 64-byte info replies, keeps each unit seen in the last 3 s in its table
// and hands every fresh reply to that unit's live controller (which then
// reconnects if it had lost the unit).
//
// Locks: the table mutex is never held while the registry mutex or a
// controller's info mutex is taken.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "core/registry/controller_manager.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "drivers/lasercubenet/lasercube_net_controller.hpp"
#include "drivers/lasercubenet/lasercube_net_info.hpp"
#include "platform/clock.hpp"

namespace orvane::net {
class UdpSocket;
}

namespace orvane::lasercubenet {

struct LaserCubeNetManagerOptions {
    // Local port of the discovery socket, bound on every address.
    std::uint16_t listenPort = kDefaultCommandPort;
    // Where the discovery request goes (the units' command port).
    std::string discoveryAddress = "255.255.255.255";
    LaserCubeNetPorts unitPorts;
};

class LaserCubeNetManager : public core::ControllerManagerBase<LaserCubeNetControllerInfo, LaserCubeNetController> {
public:
    LaserCubeNetManager();
    explicit LaserCubeNetManager(LaserCubeNetManagerOptions options);
    ~LaserCubeNetManager() override;

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() override;

    // The discovery socket's bound port (0 when it could not be bound).
    std::uint16_t discoveryPort() const { return boundPort_; }

protected:
    std::shared_ptr<LaserCubeNetController> createController(const LaserCubeNetControllerInfo& info) override;
    core::StartResult startController(LaserCubeNetController& controller,
                                      const LaserCubeNetControllerInfo& info) override;
    void updateController(LaserCubeNetController& controller, const LaserCubeNetControllerInfo& info) override;
    void stopDiscovery() override;
    void clearDiscovered() override;
    void onControllerRemoved(const std::string& key, LaserCubeNetController& controller) override;

private:
    struct Entry {
        LaserCubeNetDeviceInfo info;
        std::int64_t lastSeen = 0;
    };

    void listen();
    void listenLoop();
    void sendDiscoveryRequest();
    void onReply(const LaserCubeNetDeviceInfo& parsed, const asio::ip::udp::endpoint& from);

    const LaserCubeNetManagerOptions options_;
    std::shared_ptr<asio::io_context> io_;
    std::unique_ptr<net::UdpSocket> socket_;
    std::optional<asio::ip::udp::endpoint> discoveryTarget_;
    std::uint16_t boundPort_ = 0;

    std::thread listener_;
    std::atomic<bool> running_{false};
    std::atomic<bool> exited_{true};
    platform::Interrupt stopSignal_;
    platform::Interrupt exitSignal_;

    std::mutex tableMutex_;
    std::unordered_map<std::string, Entry> table_;
};

// The family's entry in the controller-type registry.
core::ControllerTypeRegistration laserCubeNetRegistration();

}  // namespace orvane::lasercubenet

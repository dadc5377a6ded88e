#pragma once
// LaserCubeNetController: drives one LaserCube over UDP from the streaming
// worker. It sends the point rate to the unit's command port and numbered
// point packets to its data port, and paces itself by the acknowledgements
// that come back on the data socket, each carrying the unit's free buffer
// space.
//
// Connection states (moved only by the worker, except where noted):
//   connected     rate command when due, one data packet, up to 64 acks, sleep 1..10 ms
//   disconnected  waits in 100 ms steps; reconnects once when a discovery
//                 reply (updateInfo / connectWithInfo, other threads) asked for it
// connected -> disconnected: a failed command or data send, a missing socket,
// a stalled acknowledgement stream, or disconnect().

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "core/laser_controller.hpp"
#include "drivers/lasercubenet/lasercube_net_info.hpp"
#include "drivers/lasercubenet/lasercube_net_protocol.hpp"

namespace orvane::net {
class UdpSocket;
}

namespace orvane::lasercubenet {

class LaserCubeNetController : public core::LaserController {
public:
    static constexpr int kDefaultBufferCapacity = 1000;
    static constexpr std::uint32_t kDefaultMaxPointRate = 60000;

    explicit LaserCubeNetController(const LaserCubeNetControllerInfo& info, LaserCubeNetPorts ports = {});
    ~LaserCubeNetController() override;

    // Stores the record, applies its limits and connects (opens both sockets).
    // No packet is exchanged here; the worker sends the rate and the data.
    std::error_code connectWithInfo(const LaserCubeNetControllerInfo& info);
    // A fresh discovery record: stores it, applies its limits and, while
    // disconnected, asks the worker to reconnect.
    void updateInfo(const LaserCubeNetDeviceInfo& record);
    // Marks the unit disconnected and closes both sockets. Meant for after the
    // worker stopped (the manager and the destructor call it then).
    void disconnect();

    // Clamped to the unit's maximum rate.
    void setPointRate(std::uint32_t rate) override;
    // The latest fill estimate against the unit's capacity.
    std::optional<core::BufferStatus> estimateBufferFill() override;

    bool deviceConnected() const { return connected_.load(std::memory_order_acquire); }
    int deviceBufferCapacity() const { return bufferCapacity_.load(std::memory_order_acquire); }
    std::uint32_t deviceMaxPointRate() const { return maxPointRate_.load(std::memory_order_acquire); }
    std::optional<LaserCubeNetDeviceInfo> storedInfo() const;
    std::string ipAddress() const;

protected:
    void run() override;

private:
    void storeRecord(const LaserCubeNetDeviceInfo& record);
    void applyLimits(const LaserCubeNetDeviceInfo& record);
    std::error_code connect(const LaserCubeNetDeviceInfo& record);
    void reconnect();
    bool sendCommand(std::uint8_t code, std::span<const std::uint8_t> payload);
    bool sendPoints();
    void receiveAcks();
    void checkPendingAcks(std::int64_t now);
    void resetAckTable();
    int bufferTarget() const;
    void closeSockets();

    std::shared_ptr<asio::io_context> io_;
    std::mutex socketMutex_;  // guards replacing and closing the two sockets
    std::unique_ptr<net::UdpSocket> dataSocket_;
    std::unique_ptr<net::UdpSocket> commandSocket_;
    const LaserCubeNetPorts ports_;
    asio::ip::udp::endpoint dataEndpoint_;
    asio::ip::udp::endpoint commandEndpoint_;

    std::atomic<int> bufferCapacity_{kDefaultBufferCapacity};
    std::atomic<std::uint32_t> maxPointRate_{kDefaultMaxPointRate};
    std::atomic<bool> connected_{false};
    std::atomic<bool> reconnectRequested_{false};
    std::uint8_t messageNumber_ = 0;
    std::uint8_t frameNumber_ = 0;

    mutable std::mutex infoMutex_;  // guards storedInfo_ and ipAddress_
    std::optional<LaserCubeNetDeviceInfo> storedInfo_;
    std::string ipAddress_;

    // Acknowledgement bookkeeping, worker only.
    std::array<std::int64_t, 256> sendTimes_{};
    int pendingAcks_ = 0;
    // Packets sent since the last awaited acknowledgement came back.
    int sendsSinceAck_ = 0;
    std::int64_t lastAckTime_ = 0;
    std::int64_t lastWaitLog_ = 0;
    std::int64_t lastUnexpectedLog_ = 0;
    std::int64_t lastSendTime_ = 0;
    int sendFill_ = 0;
    int ackFill_ = 0;
    std::atomic<int> estimatedFill_{0};
    std::uint32_t deviceRate_ = 0;
    std::atomic<bool> rateSyncPending_{true};
    // The rate the unit last took from us (0 = none yet); a discovery reply
    // that reports another rate means the unit lost it (a restart).
    std::atomic<std::uint32_t> syncedRate_{0};

    std::vector<std::uint8_t> packet_;
};

}  // namespace orvane::lasercubenet

#pragma once
// An emulated network LaserCube on loopback: it answers discovery requests with
// its 64-byte info reply, takes the point-rate command, keeps a point buffer
// that drains at the set rate on the clock seam, and acknowledges every data
// packet with the free space left. Fault knobs make it drop or garble its
// acknowledgements; everything it receives is recorded.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/lasercubenet/lasercube_net_protocol.hpp"

namespace orvane::test {

struct LaserCubeUnitIdentity {
    std::array<std::uint8_t, 6> serial{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::string modelName = "LaserCube 2.0W";
    std::uint8_t modelNumber = 2;
    std::uint8_t firmwareMajor = 0;
    std::uint8_t firmwareMinor = 13;
    std::uint8_t flags = 0;
    std::uint32_t maxPointRate = 40000;
    std::uint16_t bufferCapacity = 1000;
    // The address written into the reply (bytes 32..35); the driver uses the
    // sender's address instead.
    std::array<std::uint8_t, 4> advertisedAddress{127, 0, 0, 1};
};

// The info reply a unit sends: 64 bytes (or `length`, padded with zeros or cut).
std::vector<std::uint8_t> buildLaserCubeInfoReply(const LaserCubeUnitIdentity& identity, std::uint32_t pointRateNow,
                                                  std::uint16_t bufferLevel, std::uint8_t status = 0,
                                                  std::size_t length = lasercubenet::kInfoReplySize);

class LaserCubeNetEmulator {
public:
    struct Options {
        LaserCubeUnitIdentity identity;
        std::string address = "127.0.0.1";
        std::uint16_t commandPort = 0;  // 0: any free port
        std::uint16_t dataPort = 0;
        // Time data packets by the kernel's receive stamp rather than by when
        // this thread got to them, as a unit with its own processor would: a
        // late emulator thread then shows no output gap that the sender did
        // not cause. Needs the real clock; tests on a manual clock leave it off.
        bool kernelArrivalTimes = false;
    };

    struct DataPacket {
        std::uint8_t messageNumber = 0;
        std::uint8_t frameNumber = 0;
        std::uint8_t secondByte = 0;
        std::vector<lasercubenet::LaserCubeWirePoint> points;
        int fillBefore = 0;  // buffer fill when the packet arrived (after draining)
        int fillAfter = 0;   // ... and after its points were added
        int overflow = 0;    // points that did not fit
        bool acknowledged = false;
        std::uint16_t ackFreeSpace = 0;  // what the acknowledgement reported
        std::int64_t timeNs = 0;
        std::uint32_t rate = 0;  // playback rate when it arrived (0: not playing)
    };

    struct AckSent {
        std::uint8_t messageNumber = 0;
        std::uint16_t freeSpace = 0;
        std::size_t length = 0;
        bool fromCommandPort = false;
    };

    LaserCubeNetEmulator();
    explicit LaserCubeNetEmulator(Options options);
    ~LaserCubeNetEmulator();
    LaserCubeNetEmulator(const LaserCubeNetEmulator&) = delete;
    LaserCubeNetEmulator& operator=(const LaserCubeNetEmulator&) = delete;

    // Binds both ports and starts serving. False (with a reason) when a port
    // cannot be bound.
    bool start(std::string* error = nullptr);
    void stop();

    std::uint16_t commandPort() const { return commandPort_; }
    std::uint16_t dataPort() const { return dataPort_; }
    const Options& options() const { return options_; }

    // --- fault knobs (any thread) ---
    void setAnswerDiscovery(bool on) { answerDiscovery_ = on; }
    void setDropAcks(bool on) { dropAcks_ = on; }
    // Acknowledge from the command port instead of the data port.
    void setAckFromCommandPort(bool on) { ackFromCommandPort_ = on; }
    // Length of every acknowledgement (4 is right; shorter ones are cut,
    // longer ones padded).
    void setAckLength(std::size_t length) { ackLength_ = length; }
    void setReportNoFreeSpace(bool on) { reportNoFreeSpace_ = on; }
    // Send every acknowledgement twice.
    void setDuplicateAcks(bool on) { duplicateAcks_ = on; }
    // First byte of every acknowledgement (0x8A is right).
    void setAckCode(std::uint8_t code) { ackCode_ = code; }
    void setInfoStatus(std::uint8_t status) { infoStatus_ = status; }
    // Holds the unit's thread for `duration`, as a loaded machine would;
    // returns once it is held.
    void stallThreadFor(std::chrono::milliseconds duration);

    // --- records ---
    std::size_t discoveryRequests() const;
    std::vector<std::uint32_t> rateCommands() const;
    std::vector<DataPacket> dataPackets() const;
    // Hands over and clears the data packets in one step.
    std::vector<DataPacket> takeDataPackets();
    // Times the buffer ran dry while playing (seen when the unit next looks
    // at its buffer).
    std::size_t underruns() const;
    std::size_t dataPacketCount() const;
    std::vector<AckSent> acksSent() const;
    std::size_t ackCount() const;
    // Datagrams on either port that the unit did not understand.
    std::size_t malformedDatagrams() const;
    std::uint32_t currentRate() const;
    int currentFill();
    void clearRecords();

private:
    struct Io;
    struct Reply {
        std::vector<std::uint8_t> bytes;  // empty: no reply
        bool fromCommandPort = false;
        int copies = 1;
    };
    Reply onCommand(const std::uint8_t* data, std::size_t size);
    Reply onData(const std::uint8_t* data, std::size_t size, std::int64_t arrivalNs);
    void drainLocked(std::int64_t now);
    int fillLocked() const;

    Options options_;
    std::unique_ptr<Io> io_;
    std::thread thread_;
    std::uint16_t commandPort_ = 0;
    std::uint16_t dataPort_ = 0;

    std::atomic<bool> answerDiscovery_{true};
    std::atomic<bool> dropAcks_{false};
    std::atomic<bool> ackFromCommandPort_{false};
    std::atomic<std::size_t> ackLength_{lasercubenet::kAckSize};
    std::atomic<bool> reportNoFreeSpace_{false};
    std::atomic<std::uint8_t> ackCode_{lasercubenet::kAckCode};
    std::atomic<bool> duplicateAcks_{false};
    std::atomic<std::uint8_t> infoStatus_{0};

    mutable std::mutex mutex_;
    // Device buffer, drained at `rate_` since `drainTimeNs_`.
    double fill_ = 0.0;
    std::int64_t drainTimeNs_ = 0;
    std::uint32_t rate_ = 0;
    std::size_t underruns_ = 0;
    std::size_t discoveryRequests_ = 0;
    std::vector<std::uint32_t> rateCommands_;
    std::vector<DataPacket> packets_;
    std::vector<AckSent> acks_;
    std::size_t malformed_ = 0;
};

}  // namespace orvane::test

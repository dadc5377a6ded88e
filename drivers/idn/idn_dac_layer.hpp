#pragma once
// IdnDacLayer: the HeliosDac operations spoken over the network.
//
// Discovery: an IDN-Hello scan request (0x10) goes to every scan destination
// (broadcast and unicast alike); each server that answers is asked for its
// service map (0x12). Every laser projector service becomes one device, keyed
// by unit id and service id, so a device keeps its index across rescans.
//
// Streaming: each device has its own UDP socket and IDN-Hello connection with
// one continuous (wave) channel. A frame write becomes one or more wave
// messages, each fitting one datagram, stamped so that consecutive chunks are
// contiguous; the first message of every frame repeats the channel
// configuration, so a lost packet or a receiver restart heals within a frame.
// The receiver's acknowledgements say nothing about its buffer, so readiness
// is paced by time: a device is ready while less than `bufferAheadMs` of
// written samples are still to be played. An idle connection gets a keepalive
// (a void chunk with the configuration) from the status polls; Stop closes the
// channel and the connection.
//
// Locks: scanMutex_ (one scan at a time) before listMutex_ (the device list);
// each device's own mutex is taken with listMutex_ released. No lock is held
// during a network wait except the device mutex while its own datagrams are
// sent.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/laser_point.hpp"
#include "drivers/idn/helios_dac.hpp"

namespace orvane::idn {

struct IdnDacLayerOptions {
    // Where scan requests go; a broadcast address reaches every server of a
    // subnet, a unicast one a single server.
    std::vector<core::NetworkEndpoint> scanDestinations{{"255.255.255.255", 7255}};
    // The scan of OpenDevices and RescanDevices.
    unsigned deviceScanTimeMs = 500;
    std::uint16_t managementPort = 7355;
    unsigned firmwareTimeoutMs = 700;
    std::size_t maxDatagramBytes = 1454;
    unsigned bufferAheadMs = 20;
    unsigned keepaliveIntervalMs = 250;
    std::uint8_t clientGroup = 0;
};

class IdnDacLayer final : public HeliosDac {
public:
    explicit IdnDacLayer(IdnDacLayerOptions options = {});
    ~IdnDacLayer() override;

    int OpenDevices() override;
    int RescanDevices() override;
    int IsClosed(unsigned int devNum) override;
    int IsUsb(unsigned int devNum) override;
    int GetName(unsigned int devNum, char* name) override;
    int GetFirmwareVersion(unsigned int devNum) override;
    int GetStatus(unsigned int devNum) override;
    int WriteFrameExtended(unsigned int devNum, unsigned int pps, unsigned int flags, const HeliosFramePoint* points,
                           unsigned int numOfPoints) override;
    int Stop(unsigned int devNum) override;
    int CloseDevices() override;
    int getIDNServerList(std::vector<IDN_SERVER_INFO>& servers, int clientGroup, unsigned int scanTimeMs) override;

    const IdnDacLayerOptions& options() const { return options_; }

private:
    struct Device;

    std::shared_ptr<Device> device(unsigned int devNum) const;
    bool scan(std::vector<IDN_SERVER_INFO>& servers, std::uint8_t clientGroup, unsigned int scanTimeMs);
    // Scans and merges the laser services into the device list; the count.
    int scanDevices();

    const IdnDacLayerOptions options_;
    std::atomic<std::uint16_t> requestSequence_{1};
    std::mutex scanMutex_;
    mutable std::mutex listMutex_;
    std::vector<std::shared_ptr<Device>> devices_;
    bool opened_ = false;
};

}  // namespace orvane::idn

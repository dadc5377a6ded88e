/*
 * Turns network servers that answer a scan into numbered devices and streams point frames to them
 * as timed wave datagrams. A scan collects servers and their service maps, scanDevices merges
 * those into the device list, and the per-device calls look an entry up by its position there.
 * Device state is shared between status polls, frame writes and rescans under the device's mutex.
 * A write advances streamEndNs, the time at which the written points run out, and GetStatus
 * compares it with the clock to tell the caller when to write next. OpenDevices or RescanDevices
 * has to run first, because until then every index is invalid.
 */
#include "drivers/idn/idn_dac_layer.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <span>
#include <string>

#include "drivers/idn/idn_udp.hpp"
#include "drivers/idn/idn_wire.hpp"
#include "platform/clock.hpp"

namespace orvane::idn {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

// Keeps the low 32 bits of the microsecond count, so the result wraps about every 71.6 minutes:
// 5,000,000,000,000 ns is 5,000,000,000 us and comes out as 705,032,704. Use it for stream
// timestamps, not for comparing times.
std::uint32_t microsecondsOf(std::int64_t ns) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns / 1000));
}

bool sameUnit(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b) { return a == b; }

}  // namespace

// Held by shared_ptr, so a call that already fetched a device can finish with it after
// CloseDevices has emptied the list. Such a call finds `closed` set once it gets the mutex.
struct IdnDacLayer::Device {
    Device(const std::array<std::uint8_t, 16>& unit, std::uint8_t service, const WaveStreamSettings& settings)
        : unitId(unit), serviceId(service), encoder(settings) {}

    // The two identity fields are const because scanDevices compares them without taking the
    // device mutex.
    const std::array<std::uint8_t, 16> unitId;
    const std::uint8_t serviceId;

    std::mutex mutex;  // guards everything below
    std::string hostName;
    std::string serviceName;
    Ipv4Endpoint server;
    bool closed = false;
    int firmware = 0;
    // Set after the first valid reply; from then on GetFirmwareVersion answers from `firmware`
    // without touching the network.
    bool firmwareKnown = false;

    UdpDatagramSocket socket;
    WaveStreamEncoder encoder;
    bool streaming = false;  // an IDN-Hello connection is open
    // Steady clock time at which the last written point has been played; it means something only
    // while `streaming` is true.
    std::int64_t streamEndNs = 0;
    std::int64_t lastSendNs = 0;
    std::vector<Bytes> datagrams;

    // Name as GetName reports it.
    std::string name() const {
        std::string text;
        if (!hostName.empty() && !serviceName.empty()) {
            text = hostName + " - " + serviceName;
        } else {
            text = "IDN: " + formatIpv4(server.address);
        }
        // One byte of the fixed-size name stays free for the terminating zero.
        if (text.size() > kHeliosNameBytes - 1) text.resize(kHeliosNameBytes - 1);
        return text;
    }

    // Ends the connection politely; the device stays usable.
    void endStream(std::int64_t now) {
        // Caller holds the device mutex. The close goes to the current `server`, so call this
        // before changing that address or closing the socket. A second call sends nothing, since
        // `streaming` is already false.
        if (streaming && socket.isOpen()) {
            const Bytes close = encoder.encodeClose(microsecondsOf(now));
            socket.sendTo(server, close);
        }
        // With this cleared, the next frame write starts a new stream with a fresh timestamp, and
        // GetStatus counts nothing as queued.
        streaming = false;
        streamEndNs = 0;
    }
};

IdnDacLayer::IdnDacLayer(IdnDacLayerOptions options) : options_(std::move(options)) {}

IdnDacLayer::~IdnDacLayer() { CloseDevices(); }

// The list lock is released on return, before the caller locks the device. Where both are held, in
// scanDevices, the list lock comes first, so never take listMutex_ while holding a device mutex.
std::shared_ptr<IdnDacLayer::Device> IdnDacLayer::device(unsigned int devNum) const {
    std::lock_guard lock(listMutex_);
    if (devNum >= devices_.size()) return nullptr;
    return devices_[devNum];
}

// Handles both request stages in one receive loop under one deadline, so a call normally lasts the
// full scan time even when every server has answered. False means that no request could be sent; a
// scan nobody answers returns true with an empty list.
bool IdnDacLayer::scan(std::vector<IDN_SERVER_INFO>& servers, std::uint8_t clientGroup, unsigned int scanTimeMs) {
    servers.clear();
    UdpDatagramSocket socket;
    if (!socket.open(true)) return false;

    // getIDNServerList scans without scanMutex_, so two scans can overlap. The atomic counter
    // gives each request its own number, and replies carrying another scan's number are dropped
    // below.
    const std::uint16_t scanSequence = requestSequence_.fetch_add(1);
    const auto request = encodeHelloRequest(kCmdScanRequest, clientGroup, scanSequence);
    bool sentAny = false;
    for (const auto& destination : options_.scanDestinations) {
        const auto address = parseIpv4(destination.host);
        if (!address || destination.port == 0) continue;
        sentAny |= socket.sendTo({*address, destination.port}, request);
    }
    if (!sentAny) return false;

    struct PendingMap {
        std::size_t server;
        std::uint16_t sequence;
        bool answered = false;
    };
    std::map<std::pair<std::uint32_t, std::uint16_t>, PendingMap> pendingMaps;  // by server endpoint

    auto& clock = platform::steadyClock();
    const std::int64_t deadline = clock.nowNs() + static_cast<std::int64_t>(scanTimeMs) * kNsPerMs;
    // A service map of 255 entries is over 6 KB; take any datagram whole.
    std::vector<std::uint8_t> buffer(kMaxUdpPayload);
    for (;;) {
        std::size_t received = 0;
        Ipv4Endpoint from;
        const auto result = socket.receiveUntil(buffer, received, from, deadline);
        // A timeout and a receive failure both end the loop, and whatever was collected so far is
        // kept.
        if (result != UdpDatagramSocket::Receive::Datagram) break;
        const std::span<const std::uint8_t> packet(buffer.data(), received);
        const auto header = parseHelloHeader(packet);
        if (!header) continue;

        if (header->command == kCmdScanResponse && header->sequence == scanSequence) {
            const auto reply = parseScanReply(packet);
            if (!reply) continue;
            // One unit can answer several times, for instance to a broadcast and a unicast
            // request. Later answers only add a new address to its entry and do not ask for the
            // service map again.
            auto known = std::find_if(servers.begin(), servers.end(),
                                      [&](const IDN_SERVER_INFO& s) { return sameUnit(s.unitID, reply->unitId); });
            if (known != servers.end()) {
                const bool listed = std::any_of(known->addressTable.begin(), known->addressTable.end(),
                                                [&](const IDNSL_ADDRESS_INFO& a) { return a.address == from.address; });
                if (!listed) known->addressTable.push_back({0, from.address, from.port});
                continue;
            }
            IDN_SERVER_INFO server;
            server.unitID = reply->unitId;
            server.hostName = reply->hostName;
            server.addressTable.push_back({0, from.address, from.port});
            servers.push_back(std::move(server));
            const std::uint16_t mapSequence = requestSequence_.fetch_add(1);
            // Stores an index rather than a pointer, because a later push_back may move the
            // elements of `servers`.
            pendingMaps[{from.address, from.port}] = {servers.size() - 1, mapSequence};
            socket.sendTo(from, encodeHelloRequest(kCmdServiceMapRequest, clientGroup, mapSequence));
        } else if (header->command == kCmdServiceMapResponse) {
            // A map reply counts only if it comes from the endpoint that was asked, carries that
            // request's number and is the first one. A repeated datagram would otherwise list
            // every service twice.
            auto pending = pendingMaps.find({from.address, from.port});
            if (pending == pendingMaps.end() || pending->second.answered ||
                pending->second.sequence != header->sequence) {
                continue;
            }
            const auto reply = parseServiceMapReply(packet);
            if (!reply) continue;
            pending->second.answered = true;
            auto& table = servers[pending->second.server].serviceTable;
            for (const auto& entry : reply->services) {
                table.push_back({entry.serviceId, entry.serviceType, entry.name});
            }
        }
    }
    return true;
}

// Caller holds scanMutex_. The network scan finishes before listMutex_ is taken, so status polls
// and frame writes continue during the wait.
int IdnDacLayer::scanDevices() {
    std::vector<IDN_SERVER_INFO> servers;
    scan(servers, options_.clientGroup, options_.deviceScanTimeMs);

    struct Found {
        std::array<std::uint8_t, 16> unitId;
        std::uint8_t serviceId;
        std::string hostName;
        std::string serviceName;
        Ipv4Endpoint server;
    };
    std::vector<Found> found;
    for (const auto& server : servers) {
        const auto address = std::find_if(server.addressTable.begin(), server.addressTable.end(),
                                          [](const IDNSL_ADDRESS_INFO& a) { return a.errorFlag == 0; });
        if (address == server.addressTable.end()) continue;
        const Ipv4Endpoint endpoint{address->address, address->port};
        if (server.serviceTable.empty()) {
            // A server without a service map still takes the default service.
            found.push_back({server.unitID, 0, server.hostName, {}, endpoint});
            continue;
        }
        for (const auto& service : server.serviceTable) {
            if (service.serviceType != kLaserProjectorServiceType) continue;
            found.push_back({server.unitID, service.serviceID, server.hostName, service.serviceName, endpoint});
        }
    }

    const std::int64_t now = platform::steadyClock().nowNs();
    std::lock_guard lock(listMutex_);
    // Runs parallel to devices_: a device appended below gets its own entry here too, so both can
    // be indexed alike.
    std::vector<bool> seen(devices_.size(), false);
    for (const auto& f : found) {
        std::size_t index = 0;
        while (index < devices_.size() &&
               !(sameUnit(devices_[index]->unitId, f.unitId) && devices_[index]->serviceId == f.serviceId)) {
            ++index;
        }
        // The first entry for a unit and service wins; a repeat must not switch the device to
        // another address within the same scan.
        if (index < devices_.size() && seen[index]) continue;  // listed twice in one scan
        if (index == devices_.size()) {
            WaveStreamSettings settings;
            settings.clientGroup = options_.clientGroup;
            settings.serviceId = f.serviceId;
            settings.maxDatagramBytes = options_.maxDatagramBytes;
            devices_.push_back(std::make_shared<Device>(f.unitId, f.serviceId, settings));
            seen.push_back(false);
        }
        auto& dev = *devices_[index];
        seen[index] = true;
        std::lock_guard deviceLock(dev.mutex);
        // A server that moved gets its close at the old address first. The stream then restarts at
        // the new address with the next write.
        if (dev.server != f.server) {
            dev.endStream(now);
            dev.server = f.server;
        }
        dev.hostName = f.hostName;
        dev.serviceName = f.serviceName;
        // A device that had vanished opens again under its old index.
        dev.closed = false;
    }
    // Devices missing from this scan are closed but not erased, because the index is the position
    // in the list: if device 1 of 0, 1 and 2 disappears, device 2 must stay 2.
    for (std::size_t index = 0; index < devices_.size(); ++index) {
        if (seen[index]) continue;
        auto& dev = *devices_[index];
        std::lock_guard deviceLock(dev.mutex);
        if (!dev.closed) {
            dev.endStream(now);
            dev.socket.close();
            dev.closed = true;
        }
    }
    // The count includes closed devices, so callers still have to ask IsClosed for each index.
    return static_cast<int>(devices_.size());
}

int IdnDacLayer::OpenDevices() {
    std::lock_guard scanLock(scanMutex_);
    // Only the first call scans; later ones return the current count until CloseDevices resets the
    // flag.
    if (opened_) {
        std::lock_guard lock(listMutex_);
        return static_cast<int>(devices_.size());
    }
    opened_ = true;
    return scanDevices();
}

int IdnDacLayer::RescanDevices() {
    std::lock_guard scanLock(scanMutex_);
    opened_ = true;
    return scanDevices();
}

int IdnDacLayer::CloseDevices() {
    std::lock_guard scanLock(scanMutex_);
    std::vector<std::shared_ptr<Device>> devices;
    {
        // Emptying the list under its lock makes every index invalid at once, while the closing
        // datagrams are sent without blocking lookups. The next open numbers devices from 0 again.
        std::lock_guard lock(listMutex_);
        devices.swap(devices_);
        opened_ = false;
    }
    const std::int64_t now = platform::steadyClock().nowNs();
    for (auto& dev : devices) {
        std::lock_guard deviceLock(dev->mutex);
        dev->endStream(now);
        dev->socket.close();
        dev->closed = true;
    }
    return kHeliosSuccess;
}

int IdnDacLayer::IsClosed(unsigned int devNum) {
    const auto dev = device(devNum);
    if (!dev) return kHeliosErrorInvalidDeviceIndex;
    std::lock_guard lock(dev->mutex);
    return dev->closed ? 1 : 0;
}

int IdnDacLayer::IsUsb(unsigned int devNum) { return device(devNum) ? 0 : kHeliosErrorInvalidDeviceIndex; }

int IdnDacLayer::GetName(unsigned int devNum, char* name) {
    if (name == nullptr) return kHeliosErrorNullPoints;
    const auto dev = device(devNum);
    if (!dev) return kHeliosErrorInvalidDeviceIndex;
    std::string text;
    {
        std::lock_guard lock(dev->mutex);
        text = dev->name();
    }
    // Clears the full length, so the caller's buffer must hold at least kHeliosNameBytes; the
    // zeros also terminate the text.
    std::memset(name, 0, kHeliosNameBytes);
    text.copy(name, std::min(text.size(), kHeliosNameBytes - 1));
    return kHeliosSuccess;
}

int IdnDacLayer::GetFirmwareVersion(unsigned int devNum) {
    const auto dev = device(devNum);
    if (!dev) return kHeliosErrorInvalidDeviceIndex;
    Ipv4Endpoint target;
    {
        std::lock_guard lock(dev->mutex);
        if (dev->closed) return kHeliosErrorDeviceClosed;
        if (dev->firmwareKnown) return dev->firmware;
        target = {dev->server.address, options_.managementPort};
    }
    // The query waits up to its timeout: never under the device lock, so the
    // device keeps streaming meanwhile.
    UdpDatagramSocket socket;
    if (!socket.open() || !socket.sendTo(target, encodeFirmwareQuery())) return kHeliosErrorFirmwareSend;
    auto& clock = platform::steadyClock();
    // The deadline is absolute, so datagrams from other addresses, skipped below, cannot prolong
    // the wait.
    const std::int64_t deadline = clock.nowNs() + static_cast<std::int64_t>(options_.firmwareTimeoutMs) * kNsPerMs;
    std::array<std::uint8_t, 64> buffer{};
    for (;;) {
        std::size_t received = 0;
        Ipv4Endpoint from;
        const auto result = socket.receiveUntil(buffer, received, from, deadline);
        if (result == UdpDatagramSocket::Receive::TimedOut) return kHeliosErrorTimeout;
        if (result == UdpDatagramSocket::Receive::Failed) return kHeliosErrorFirmwareReply;
        if (from.address != target.address) continue;
        const int version = parseFirmwareReply(std::span<const std::uint8_t>(buffer.data(), received));
        // A reply that does not parse is returned as its negative result and not cached, so the
        // next call asks again.
        if (version >= 0) {
            std::lock_guard lock(dev->mutex);
            dev->firmware = version;
            dev->firmwareKnown = true;
        }
        return version;
    }
}

int IdnDacLayer::GetStatus(unsigned int devNum) {
    const auto dev = device(devNum);
    if (!dev) return kHeliosErrorInvalidDeviceIndex;
    std::lock_guard lock(dev->mutex);
    if (dev->closed) return kHeliosErrorDeviceClosed;
    const std::int64_t now = platform::steadyClock().nowNs();
    // Due only when neither a frame nor a keepalive went out for the interval. It leaves
    // streamEndNs alone, as it adds no playing time.
    if (dev->streaming && now - dev->lastSendNs >= static_cast<std::int64_t>(options_.keepaliveIntervalMs) * kNsPerMs) {
        dev->socket.sendTo(dev->server, dev->encoder.encodeKeepalive(microsecondsOf(now)));
        dev->lastSendNs = now;
    }
    const std::int64_t queued = dev->streaming ? dev->streamEndNs - now : 0;
    // With the default 20 ms and 10 ms frames, two writes in a row leave 20 ms queued, which is
    // not ready; 1 ms later 19 ms remain and the result is 1.
    return queued < static_cast<std::int64_t>(options_.bufferAheadMs) * kNsPerMs ? 1 : 0;
}

int IdnDacLayer::WriteFrameExtended(unsigned int devNum, unsigned int pps, unsigned int /*flags*/,
                                    const HeliosFramePoint* points, unsigned int numOfPoints) {
    if (points == nullptr) return kHeliosErrorNullPoints;
    if (numOfPoints > kHeliosMaxPoints) return kHeliosErrorTooManyPoints;
    if (pps > kHeliosMaxPointRate) return kHeliosErrorPpsTooHigh;
    if (pps == 0) return kHeliosErrorPpsTooLow;
    const auto dev = device(devNum);
    if (!dev) return kHeliosErrorInvalidDeviceIndex;
    std::lock_guard lock(dev->mutex);
    if (dev->closed) return kHeliosErrorDeviceClosed;
    // An empty frame succeeds without opening the socket or starting a stream.
    if (numOfPoints == 0) return kHeliosSuccess;
    // The socket is opened on the first write, and again after a rescan had closed the device.
    if (!dev->socket.isOpen() && !dev->socket.open()) return kHeliosErrorSendFailed;

    const std::int64_t now = platform::steadyClock().nowNs();
    // The first write of a stream sets the encoder's timestamp and the playing time from the same
    // clock reading, so both start together.
    if (!dev->streaming) {
        dev->encoder.setTimestamp(microsecondsOf(now));
        dev->streamEndNs = now;
        dev->streaming = true;
    } else if (dev->streamEndNs < now) {
        // Underrun: the stream resumes now, with the gap in its timestamps.
        dev->encoder.setTimestamp(dev->encoder.nextTimestampUs() + microsecondsOf(now - dev->streamEndNs));
        // Without this the new frame would be added to an end already in the past, and GetStatus
        // would undercount what is queued. After a stream that ended at 10 ms and resumes at 35
        // ms, timestamps skip 25,000 us.
        dev->streamEndNs = now;
    }
    dev->datagrams.clear();
    dev->encoder.encodeWave(std::span<const HeliosFramePoint>(points, numOfPoints), pps, true, dev->datagrams);
    // Adds the frame's playing time: 300 points at 30,000 per second extend the end by 10 ms.
    dev->streamEndNs += static_cast<std::int64_t>(numOfPoints) * 1'000'000'000LL / pps;
    dev->lastSendNs = now;
    for (const auto& datagram : dev->datagrams) {
        if (!dev->socket.sendTo(dev->server, datagram)) return kHeliosErrorSendFailed;
    }
    return kHeliosSuccess;
}

int IdnDacLayer::Stop(unsigned int devNum) {
    const auto dev = device(devNum);
    if (!dev) return kHeliosErrorInvalidDeviceIndex;
    std::lock_guard lock(dev->mutex);
    if (dev->closed) return kHeliosErrorDeviceClosed;
    dev->endStream(platform::steadyClock().nowNs());
    return kHeliosSuccess;
}

int IdnDacLayer::getIDNServerList(std::vector<IDN_SERVER_INFO>& servers, int clientGroup, unsigned int scanTimeMs) {
    // Only the low four bits of the group are used, so 18 becomes 2.
    return scan(servers, static_cast<std::uint8_t>(clientGroup & 0x0F), scanTimeMs) ? 0 : -1;
}

}  // namespace orvane::idn

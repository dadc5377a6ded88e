#pragma once
// The "orvane" virtual controller host: every target gets a TCP endpoint of
// its own (first free port at or above the base port), served one sender
// session at a time, and all endpoints are advertised by UDP announcements.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "virtual_controller/host.hpp"

namespace orvane_link::virtual_controller {

// Where announcements go unless the options name other addresses.
inline constexpr const char* kDefaultBroadcastAddress = "255.255.255.255";

struct ProtocolHostConfig {
    std::string listenAddress = "0.0.0.0";
    std::string advertisedAddress;
    std::vector<std::string> broadcastAddresses{kDefaultBroadcastAddress};
    std::uint16_t tcpPort = 45426;
    std::uint16_t discoveryPort = 45425;
    std::uint32_t broadcastIntervalMs = 500;
    std::uint32_t minPointRate = 1000;
    std::uint32_t maxPointRate = 100000;
    std::uint32_t maxFramePoints = 300000;
    std::uint32_t maxRecordPayloadBytes = 4194304;
    std::uint32_t handshakeTimeoutMs = 2000;
    std::uint32_t sessionTimeoutMs = 1500;
    std::uint8_t maxUserChannels = 2;
    bool discoveryEnabled = true;
};

// Reads the host's keys from `options`, keeping the default of every key
// that is missing or does not parse, and clamps the results.
ProtocolHostConfig parseProtocolHostOptions(const std::unordered_map<std::string, std::string>& options);

// Every key parseProtocolHostOptions reads.
std::vector<std::string> protocolHostOptionKeys();
// Why `value` is not one the reader keeps as given for `key` (empty when it is).
std::string checkProtocolHostOption(std::string_view key, std::string_view value);

// The ten settings the "orvane" registration declares, in display order.
std::vector<VirtualControllerHostSetting> orvaneProtocolHostSettings();
VirtualControllerHostRegistration orvaneProtocolHostRegistration();
// Registers the "orvane" host type with the process-wide registry, as this
// library's registration before main does; a program that calls it keeps that
// registration linked without linking the library whole (the pipeline benchmark).
void registerOrvaneProtocolHost();

struct OrvaneProtocolHostState;

class OrvaneProtocolVirtualControllerHost final : public VirtualControllerHost {
public:
    explicit OrvaneProtocolVirtualControllerHost(VirtualControllerHostConfig config);
    ~OrvaneProtocolVirtualControllerHost() override;
    OrvaneProtocolVirtualControllerHost(const OrvaneProtocolVirtualControllerHost&) = delete;
    OrvaneProtocolVirtualControllerHost& operator=(const OrvaneProtocolVirtualControllerHost&) = delete;

    std::string_view id() const override;
    std::string_view displayName() const override;
    bool start(const std::vector<std::shared_ptr<TargetSink>>& targets, std::string& error) override;
    void stop() override;
    bool isRunning() const override;
    std::vector<VirtualControllerEndpoint> endpoints() const override;
    bool supportsLiveTargetChanges() const override;
    bool addTarget(std::shared_ptr<TargetSink> target, std::string& error) override;
    bool removeTarget(std::string_view targetId, std::string& error) override;

private:
    VirtualControllerHostConfig hostConfig_;
    std::unique_ptr<OrvaneProtocolHostState> state_;
};

}  // namespace orvane_link::virtual_controller

#pragma once
// The "idn" virtual controller host: every target is one laser projector
// service of an IDN server that runs inside the program, under the service id
// its laser keeps (idn_service_ids.hpp); the first target's service is the
// default one. Per target a
// feeder thread takes the adapter's time slices and hands them to the
// target: each slice as a continuous chunk (wave data), or the whole newest
// frame at once, again every frame duration (frame data).
//
// Threads: the caller of start/stop, the server's network thread ("idn-net"),
// one feeder per service ("idn-feed <service id>"). A feeder sleeps until its
// service's adapter signals new data or a close, or a frame repeat is due.
// The network thread is joined before any service goes away; a feeder is
// joined before its target is reset.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "virtual_controller/host.hpp"
#include "virtual_controller/idn/idn_service_ids.hpp"
#include "virtual_controller/idn_server/sock_idn_server.hpp"

namespace orvane_link::virtual_controller {

struct IdnTargetService;

// Service IDs are one byte and 0 is none: one server holds at most this many.
inline constexpr std::size_t kIdnMaxServices = 255;

class IdnVirtualControllerHost : public VirtualControllerHost {
public:
    // `network` chooses the UDP port (7255 by default) and bind address;
    // `serviceIds` gives each laser its service id (none: a book of the
    // host's own, kept in memory).
    explicit IdnVirtualControllerHost(int sliceUs, SockIDNServerOptions network = SockIDNServerOptions(),
                                      std::shared_ptr<IdnServiceIds> serviceIds = nullptr);
    ~IdnVirtualControllerHost() override;

    std::string_view id() const override { return "idn"; }
    std::string_view displayName() const override { return "IDN"; }
    // Serves the first kIdnMaxServices targets; the rest are not served (the
    // link chooses which ones it hands over).
    bool start(const std::vector<std::shared_ptr<TargetSink>>& targets, std::string& error) override;
    void stop() override;
    // False once the server's network thread ended on a fatal socket error.
    bool isRunning() const override;
    std::vector<VirtualControllerEndpoint> endpoints() const override;
    bool supportsLiveTargetChanges() const override { return false; }
    bool addTarget(std::shared_ptr<TargetSink> target, std::string& error) override;
    bool removeTarget(std::string_view targetId, std::string& error) override;

    // The UDP port the server listens on while running (0 when stopped).
    std::uint16_t boundPort() const;

private:
    struct State;
    static void stopServices(std::vector<std::shared_ptr<IdnTargetService>>& services);
    // Makes one service per target and starts its feeder; on failure the
    // feeders started so far are stopped.
    bool startServices(const std::vector<std::shared_ptr<TargetSink>>& targets,
                       std::vector<std::shared_ptr<IdnTargetService>>& services,
                       std::vector<VirtualControllerEndpoint>& endpoints, std::vector<IDNService*>& serverServices,
                       std::string& error);

    std::unique_ptr<State> state_;
    mutable std::mutex mutex_;  // guards endpoints_ and the state's server pointer
    std::vector<VirtualControllerEndpoint> endpoints_;
    int sliceUs_;
    SockIDNServerOptions network_;
    std::shared_ptr<IdnServiceIds> serviceIds_;
};

}  // namespace orvane_link::virtual_controller

#include "virtual_controller/idn/idn_virtual_controller_host.hpp"

#include "platform/thread_name.hpp"
#include "virtual_controller/idn/idn_transport_adapter.hpp"
#include "virtual_controller/idn_server/idn_service.hpp"
#include "virtual_controller/idn_server/lapro_output.hpp"

namespace orvane_link::virtual_controller {

namespace {
constexpr int kStartupWaitMs = 2000;
}  // namespace

struct IdnTargetService {
    std::shared_ptr<TargetSink> target;
    std::uint8_t serviceId = 0;
    std::string name;
    std::uint32_t sliceUs = 0;
    std::shared_ptr<IdnTransportAdapter> adapter;
    std::unique_ptr<V1LaproGraphicOutput> output;
    std::unique_ptr<IDNLaproService> service;
    std::thread feeder;
    std::atomic<bool> running{false};
};

struct IdnVirtualControllerHost::State {
    std::unique_ptr<SockIDNServer> server;
    std::thread network;
    std::vector<std::shared_ptr<IdnTargetService>> services;
    std::atomic<bool> running{false};
};

IdnVirtualControllerHost::IdnVirtualControllerHost(int sliceUs, SockIDNServerOptions network)
    : state_(std::make_unique<State>()), sliceUs_(sliceUs), network_(std::move(network)) {}

IdnVirtualControllerHost::~IdnVirtualControllerHost() { stop(); }

bool IdnVirtualControllerHost::isRunning() const {
    if (!state_ || !state_->running.load()) return false;
    std::lock_guard lock(mutex_);
    return state_->server != nullptr && !state_->server->loopFailed();
}

std::vector<VirtualControllerEndpoint> IdnVirtualControllerHost::endpoints() const {
    std::lock_guard lock(mutex_);
    return endpoints_;
}

std::uint16_t IdnVirtualControllerHost::boundPort() const {
    std::lock_guard lock(mutex_);
    return (state_ && state_->server) ? state_->server->boundPort() : 0;
}

bool IdnVirtualControllerHost::addTarget(std::shared_ptr<TargetSink> /*target*/, std::string& error) {
    error = "Virtual controller host does not support adding targets while running.";
    return false;
}

bool IdnVirtualControllerHost::removeTarget(std::string_view /*targetId*/, std::string& error) {
    error = "Virtual controller host does not support removing targets while running.";
    return false;
}

void IdnVirtualControllerHost::stopServices(std::vector<std::shared_ptr<IdnTargetService>>& services) {
    for (auto& service : services) {
        if (!service->running.exchange(false)) continue;
        service->adapter->wakeSignal().raise();
        if (service->feeder.joinable()) service->feeder.join();
        service->target->reset();
    }
}

bool IdnVirtualControllerHost::start(const std::vector<std::shared_ptr<TargetSink>>& targets, std::string& error) {
    if (!state_) {
        error = "IDN virtual controller host not initialized.";
        return false;
    }
    if (state_->running.load()) {
        error = "IDN virtual controller host is already running.";
        return false;
    }

    std::vector<std::shared_ptr<IdnTargetService>> services;
    std::vector<VirtualControllerEndpoint> endpoints;
    std::vector<IDNService*> serverServices;
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        endpoints_.clear();
    }
    for (const auto& target : targets) {
        if (!target) continue;
        const std::size_t serviceId = services.size() + 1;
        if (serviceId > 255) {
            error = "IDN service ID range exceeded.";
            stopServices(services);
            return false;
        }
        auto service = std::make_shared<IdnTargetService>();
        const TargetInfo& info = target->info();
        service->target = target;
        service->serviceId = static_cast<std::uint8_t>(serviceId);
        service->name = idnServiceName(info, static_cast<std::uint8_t>(serviceId), names);
        names.push_back(service->name);
        service->sliceUs = static_cast<std::uint32_t>(sliceUs_);
        service->adapter = std::make_shared<IdnTransportAdapter>(target, service->name);
        service->output = std::make_unique<V1LaproGraphicOutput>(service->adapter);
        service->service = std::make_unique<IDNLaproService>(service->serviceId, service->name, serviceId == 1,
                                                             service->output.get());
        serverServices.push_back(service->service.get());
        if (!service->running.exchange(true)) {
            target->reset();
            try {
                service->feeder = std::thread([raw = service.get()] {
                    std::string name = "idn-feed ";
                    name += std::to_string(raw->serviceId);
                    orvane::platform::setCurrentThreadName(name);
                    runIdnFeeder(*raw->adapter, *raw->target, raw->sliceUs, raw->running);
                });
            } catch (const std::exception& e) {
                // No feeder may be left joinable: the ones started are stopped here.
                service->running.store(false);
                target->reset();
                error = std::string("IDN feeder thread failed to start: ") + e.what();
                stopServices(services);
                return false;
            }
        }

        VirtualControllerEndpoint endpoint;
        endpoint.id = info.id;
        endpoint.name = service->name;
        endpoint.address = service->name;
        endpoint.kind = "service";
        endpoint.protocol = "IDN";
        endpoint.transport = "udp";
        endpoint.hostAddress = "0.0.0.0";
        endpoint.port = network_.port;
        endpoint.channels = 0;
        endpoint.properties["virtual_controller_id"] = service->name;
        endpoint.properties["service_id"] = std::to_string(serviceId);
        endpoints.push_back(std::move(endpoint));
        services.push_back(std::move(service));
    }
    if (services.empty()) {
        error = "No IDN targets were created.";
        return false;
    }

    auto server = std::make_unique<SockIDNServer>(serverServices, network_);
    std::thread network;
    try {
        network = std::thread([raw = server.get()] { raw->mainNetLoop(); });
    } catch (const std::exception& e) {
        error = std::string("IDN server thread failed to start: ") + e.what();
        stopServices(services);
        server.reset();
        return false;
    }
    std::string startupError;
    if (!server->waitForStartup(kStartupWaitMs, startupError)) {
        // Names where it failed: a second instance on the same port is the common case.
        error = "IDN host could not start on " + network_.bindAddress + ":" + std::to_string(network_.port) + ": " +
                (startupError.empty() ? std::string("IDN server failed to start.") : startupError);
        server->requestStop();
        network.join();
        stopServices(services);
        server.reset();  // unlinks the services before they go
        services.clear();
        return false;
    }

    const std::uint16_t port = server->boundPort();
    for (auto& endpoint : endpoints) endpoint.port = port;
    {
        std::lock_guard lock(mutex_);
        state_->server = std::move(server);
        endpoints_ = std::move(endpoints);
    }
    state_->network = std::move(network);
    state_->services = std::move(services);
    state_->running.store(true);
    return true;
}

void IdnVirtualControllerHost::stop() {
    if (!state_) return;
    std::unique_ptr<SockIDNServer> server;
    {
        std::lock_guard lock(mutex_);
        server = std::move(state_->server);
    }
    std::thread network = std::move(state_->network);
    auto services = std::move(state_->services);
    state_->services.clear();
    state_->running.store(false);

    if (server) server->requestStop();
    // The shutdown tick of the network thread ends every connection and
    // closes the outputs forcibly.
    if (network.joinable()) network.join();
    stopServices(services);
    {
        std::lock_guard lock(mutex_);
        endpoints_.clear();
    }
    server.reset();
    services.clear();
}

}  // namespace orvane_link::virtual_controller

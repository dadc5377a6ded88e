/*
 * Runs an IDN server inside the program and gives each target a service, an adapter, an output and
 * a feeder thread of its own. Data goes from the server's network thread through service, output
 * and adapter to the feeder, which hands it to the target. start() builds everything in locals,
 * feeders before the network, and moves it into the state only once the server is up. stop() goes
 * the other way: network thread, feeders, server, then services. The mutex covers only the
 * endpoints and the server pointer, so start() and stop() must not overlap.
 */
#include "virtual_controller/idn/idn_virtual_controller_host.hpp"

#include "platform/thread_name.hpp"
#include "virtual_controller/idn/idn_transport_adapter.hpp"
#include "virtual_controller/idn_server/idn_service.hpp"
#include "virtual_controller/idn_server/lapro_output.hpp"

namespace orvane_link::virtual_controller {

namespace {
constexpr int kStartupWaitMs = 2000;
}  // namespace

// Member order matters: destruction runs from the bottom up, so the service goes before the output
// it points to. The feeder must already be joined by then, since destroying a joinable std::thread
// ends the program.
struct IdnTargetService {
    std::shared_ptr<TargetSink> target;
    std::uint8_t serviceId = 0;
    std::string name;
    std::uint32_t sliceUs = 0;
    std::shared_ptr<IdnTransportAdapter> adapter;
    std::unique_ptr<V1LaproGraphicOutput> output;
    std::unique_ptr<IDNLaproService> service;
    std::thread feeder;
    // Both the feeder's stop flag and the mark by which stopServices knows that a feeder still has
    // to be joined.
    std::atomic<bool> running{false};
};

// Filled only by a successful start(). The server keeps raw pointers into the services, so stop()
// moves the members out and drops the server first instead of relying on member order.
struct IdnVirtualControllerHost::State {
    std::unique_ptr<SockIDNServer> server;
    std::thread network;
    std::vector<std::shared_ptr<IdnTargetService>> services;
    std::atomic<bool> running{false};
};

namespace {

// One target's service, adapter and output; its feeder is not started yet.
std::shared_ptr<IdnTargetService> makeTargetService(const std::shared_ptr<TargetSink>& target, const TargetInfo& info,
                                                    std::uint8_t serviceId, bool isDefault,
                                                    const std::vector<std::string>& takenNames, int sliceUs) {
    auto service = std::make_shared<IdnTargetService>();
    service->target = target;
    service->serviceId = serviceId;
    service->name = idnServiceName(info, serviceId, takenNames);
    service->sliceUs = static_cast<std::uint32_t>(sliceUs);
    service->adapter = std::make_shared<IdnTransportAdapter>(target, service->name);
    service->output = std::make_unique<V1LaproGraphicOutput>(service->adapter);
    // Takes the output as a raw pointer; the struct owns both.
    service->service = std::make_unique<IDNLaproService>(service->serviceId, service->name, isDefault,
                                                         service->output.get());
    return service;
}

// Resets the target and starts the service's feeder. When the thread cannot
// start, the target is reset again and nothing is left joinable.
bool startFeeder(IdnTargetService& service, std::string& error) {
    // Set before the thread exists: the loop runs only while this is true, so a later store could
    // let a fresh feeder end at once.
    service.running.store(true);
    service.target->reset();
    try {
        // The raw pointer stays valid when the shared_ptr is moved into the list, as the object
        // itself does not move. The feeder must be joined before the last reference goes.
        service.feeder = std::thread([raw = &service] {
            std::string name = "idn-feed ";
            name += std::to_string(raw->serviceId);
            orvane::platform::setCurrentThreadName(name);
            runIdnFeeder(*raw->adapter, *raw->target, raw->sliceUs, raw->running);
        });
    } catch (const std::exception& e) {
        // The caller has not listed this service yet, so stopServices will not reach it and its
        // flag and target are put back here.
        service.running.store(false);
        service.target->reset();
        error = std::string("IDN feeder thread failed to start: ") + e.what();
        return false;
    }
    return true;
}

VirtualControllerEndpoint serviceEndpoint(const TargetInfo& info, const IdnTargetService& service, std::uint16_t port) {
    VirtualControllerEndpoint endpoint;
    endpoint.id = info.id;
    endpoint.name = service.name;
    endpoint.address = service.name;
    endpoint.kind = "service";
    endpoint.protocol = "IDN";
    endpoint.transport = "udp";
    endpoint.hostAddress = "0.0.0.0";
    // The configured port for now; start() overwrites it with the one the server reports as bound.
    endpoint.port = port;
    endpoint.channels = 0;
    endpoint.properties["virtual_controller_id"] = service.name;
    endpoint.properties["service_id"] = std::to_string(static_cast<unsigned>(service.serviceId));
    return endpoint;
}

// Starts the server's network thread and waits for its start-up. On failure
// the thread is stopped and joined; `server` is left for the caller to drop
// after the services are stopped.
bool startNetwork(const std::vector<IDNService*>& serverServices, const SockIDNServerOptions& options,
                  std::unique_ptr<SockIDNServer>& server, std::thread& network, std::string& error) {
    server = std::make_unique<SockIDNServer>(serverServices, options);
    try {
        // The thread keeps the server's plain address, which survives the later move of the
        // unique_ptr into the state.
        network = std::thread([raw = server.get()] { raw->mainNetLoop(); });
    } catch (const std::exception& e) {
        error = std::string("IDN server thread failed to start: ") + e.what();
        return false;
    }
    std::string startupError;
    if (!server->waitForStartup(kStartupWaitMs, startupError)) {
        // Names where it failed: a second instance on the same port is the common case.
        error = "IDN host could not start on " + options.bindAddress + ":" + std::to_string(options.port) + ": " +
                (startupError.empty() ? std::string("IDN server failed to start.") : startupError);
        // After a mere timeout the loop may still be running, so it is told to stop before the
        // join, which could otherwise wait forever.
        server->requestStop();
        network.join();
        return false;
    }
    return true;
}

}  // namespace

// Starts nothing. A null `serviceIds` is replaced by a fresh book, so startServices can use the
// pointer unchecked.
IdnVirtualControllerHost::IdnVirtualControllerHost(int sliceUs, SockIDNServerOptions network,
                                                   std::shared_ptr<IdnServiceIds> serviceIds)
    : state_(std::make_unique<State>()),
      sliceUs_(sliceUs),
      network_(std::move(network)),
      serviceIds_(serviceIds ? std::move(serviceIds) : std::make_shared<IdnServiceIds>()) {}

IdnVirtualControllerHost::~IdnVirtualControllerHost() { stop(); }

bool IdnVirtualControllerHost::isRunning() const {
    if (!state_ || !state_->running.load()) return false;
    std::lock_guard lock(mutex_);
    // stop() takes the pointer before it clears the flag, so it can be null here. A failed loop
    // reads as not running, yet start() still refuses until stop() has been called.
    return state_->server != nullptr && !state_->server->loopFailed();
}

std::vector<VirtualControllerEndpoint> IdnVirtualControllerHost::endpoints() const {
    std::lock_guard lock(mutex_);
    return endpoints_;
}

std::uint16_t IdnVirtualControllerHost::boundPort() const {
    std::lock_guard lock(mutex_);
    // Asked under the lock, because stop() must take the same lock before it can destroy the
    // server.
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

// The network thread must have ended, or never have started, before this runs. A second call on
// the same list does nothing, since the exchange finds each flag already cleared.
void IdnVirtualControllerHost::stopServices(std::vector<std::shared_ptr<IdnTargetService>>& services) {
    // Every feeder is told first and then waited for: they end together.
    std::vector<IdnTargetService*> stopping;
    stopping.reserve(services.size());
    for (auto& service : services) {
        if (!service->running.exchange(false)) continue;
        // Raised after the flag is cleared; the other way round, a feeder could wake, still see
        // true and go back to sleep.
        service->adapter->wakeSignal().raise();
        stopping.push_back(service.get());
    }
    for (auto* service : stopping) {
        if (service->feeder.joinable()) service->feeder.join();
        // Only after the join, so that no chunk from this feeder can follow the reset.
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
    {
        std::lock_guard lock(mutex_);
        endpoints_.clear();
    }
    if (!startServices(targets, services, endpoints, serverServices, error)) return false;
    // An empty list, or one of null targets only, passes startServices without an error and is
    // turned into one here.
    if (services.empty()) {
        error = "No IDN targets were created.";
        return false;
    }

    std::unique_ptr<SockIDNServer> server;
    std::thread network;
    if (!startNetwork(serverServices, network_, server, network, error)) {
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
    // Not under the lock: only start() and stop() touch the thread and the services.
    state_->network = std::move(network);
    state_->services = std::move(services);
    // Stored last, so isRunning() cannot report true before the server is in place.
    state_->running.store(true);
    return true;
}

// Works in two passes, so that the id book sees all lasers at once. After a failure
// `serverServices` must not be used: its last pointer belongs to a service that is dropped on
// return.
bool IdnVirtualControllerHost::startServices(const std::vector<std::shared_ptr<TargetSink>>& targets,
                                             std::vector<std::shared_ptr<IdnTargetService>>& services,
                                             std::vector<VirtualControllerEndpoint>& endpoints,
                                             std::vector<IDNService*>& serverServices, std::string& error) {
    std::vector<std::shared_ptr<TargetSink>> served;
    std::vector<std::string> lasers;
    for (const auto& target : targets) {
        // Null targets take no slot and no id: from {null, A, B}, A becomes index 0 and so the
        // default service.
        if (!target) continue;
        if (served.size() == kIdnMaxServices) break;
        served.push_back(target);
        lasers.push_back(target->info().id);
    }
    // Runs parallel to `served`: entry k is the id of target k.
    const auto serviceIds = serviceIds_->assign(lasers);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < served.size(); ++k) {
        const auto& target = served[k];
        const TargetInfo& info = target->info();
        // The default service is the first in list order, whatever its id.
        auto service = makeTargetService(target, info, serviceIds[k], k == 0, names, sliceUs_);
        names.push_back(service->name);
        serverServices.push_back(service->service.get());
        if (!startFeeder(*service, error)) {
            stopServices(services);
            return false;
        }
        endpoints.push_back(serviceEndpoint(info, *service, network_.port));
        services.push_back(std::move(service));
    }
    return true;
}

void IdnVirtualControllerHost::stop() {
    if (!state_) return;
    std::unique_ptr<SockIDNServer> server;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock, so other threads calling isRunning() or boundPort() find null
        // from here on, not a server being torn down.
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
    // Before the services, to which it holds raw pointers.
    server.reset();
    services.clear();
}

}  // namespace orvane_link::virtual_controller

// Registers the "idn" host type, the default host, before the program's
// entry function runs.

#include "core/registry/static_registration.hpp"
#include "virtual_controller/host.hpp"
#include "virtual_controller/idn/idn_service_ids.hpp"
#include "virtual_controller/idn/idn_virtual_controller_host.hpp"

namespace orvane_link::virtual_controller {
namespace {

// The limit ignores its settings argument, so the cap is the same for every configuration.
VirtualControllerHostRegistration idnHostRegistration() {
    VirtualControllerHostRegistration registration;
    registration.id = "idn";
    registration.displayName = "IDN";
    registration.description = "Expose linked controllers as IDN services.";
    registration.isDefault = true;
    registration.instancePerTarget = false;
    registration.targetLimit = [](const std::unordered_map<std::string, std::string>&) { return kIdnMaxServices; };
    // Each call builds a new host with default server options, but the id book comes from
    // idnServiceIdsFor, which returns the same book for the same state folder. A host built again
    // therefore goes on with the ids its predecessor gave out.
    registration.factory = [](const VirtualControllerHostConfig& config) -> std::unique_ptr<VirtualControllerHost> {
        return std::make_unique<IdnVirtualControllerHost>(
            config.sliceUs, SockIDNServerOptions(),
            idnServiceIdsFor(config.stateFolder, config.mayWriteStateFolder, config.saveStateFile));
    };
    return registration;
}

}  // namespace

// The builder runs inside the registering call, so it depends on no other object of this file
// being set up first.
ORVANE_REGISTER_BEFORE_MAIN(registerBuiltinVirtualControllerHost(idnHostRegistration()));

}  // namespace orvane_link::virtual_controller

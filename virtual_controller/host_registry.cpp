/*
 * Stores host types by id and builds host instances from them. Each registration is kept twice
 * under one mutex: a map with the factory for lookup and creation, and a list without it that
 * preserves registration order. The two must grow together, as listing and default selection read
 * the list while find and create read the map. The free functions at the end forward to a single
 * process-wide registry.
 */
#include <utility>

#include "virtual_controller/host.hpp"

namespace orvane_link::virtual_controller {

namespace {
std::string quoted(std::string_view id) {
    std::string text;
    text.reserve(id.size() + 2);
    text += '"';
    text.append(id);
    text += '"';
    return text;
}
}  // namespace

bool VirtualControllerHostRegistry::add(VirtualControllerHostRegistration registration, std::string* error) {
    if (registration.id.empty()) {
        if (error) *error = "Virtual controller host registration requires a non-empty id.";
        return false;
    }
    // Host lists thus have a name to show: a registration with id "x" and no display name is shown
    // as "x".
    if (registration.displayName.empty()) registration.displayName = registration.id;
    if (!registration.factory) {
        if (error) *error = "Virtual controller host registration requires a factory.";
        return false;
    }
    std::lock_guard lock(mutex_);
    if (byId_.count(registration.id) != 0) {
        if (error) *error = "Virtual controller host " + quoted(registration.id) + " is already registered.";
        return false;
    }
    // The cast copies just the info part and leaves out the factory; it has to come before the
    // registration is moved into the map.
    ordered_.push_back(static_cast<const VirtualControllerHostInfo&>(registration));
    // The key gets its own copy because the registration, id included, is moved away in the same
    // call.
    std::string id = registration.id;
    byId_.emplace(std::move(id), std::move(registration));
    return true;
}

std::vector<VirtualControllerHostInfo> VirtualControllerHostRegistry::list() const {
    std::lock_guard lock(mutex_);
    return ordered_;
}

// The first host flagged as default in registration order wins; without a flag it is the first one
// registered, and with no hosts there is none. The mutex is taken inside list(), so it must not be
// held here as well.
std::optional<VirtualControllerHostInfo> VirtualControllerHostRegistry::defaultHost() const {
    const auto hosts = list();
    for (const auto& h : hosts) {
        if (h.isDefault) return h;
    }
    if (!hosts.empty()) return hosts.front();
    return std::nullopt;
}

std::optional<VirtualControllerHostInfo> VirtualControllerHostRegistry::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(std::string(id));
    if (it == byId_.end()) return std::nullopt;
    return static_cast<const VirtualControllerHostInfo&>(it->second);
}

std::unique_ptr<VirtualControllerHost> VirtualControllerHostRegistry::create(std::string_view id,
                                                                             const VirtualControllerHostConfig& config,
                                                                             std::string& error) const {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(std::string(id));
    if (it == byId_.end()) {
        error = "Unknown virtual controller host " + quoted(id) + ".";
        return nullptr;
    }
    // Runs under the mutex, which keeps the map entry in place but means a factory that calls back
    // into this registry would lock it twice.
    auto host = it->second.factory(config);
    if (!host) {
        error = "Virtual controller host factory for " + quoted(id) + " returned null.";
        return nullptr;
    }
    return host;
}

VirtualControllerHostRegistry& VirtualControllerHostRegistry::process() {
    // Built on first use, so code running during static initialisation can already register hosts.
    static VirtualControllerHostRegistry registry;
    return registry;
}

bool registerVirtualControllerHost(VirtualControllerHostRegistration registration, std::string* error) {
    return VirtualControllerHostRegistry::process().add(std::move(registration), error);
}

void registerBuiltinVirtualControllerHost(VirtualControllerHostRegistration registration) {
    // The outcome is dropped: when the id is taken, the earlier registration stays and the caller
    // is not told.
    registerVirtualControllerHost(std::move(registration), nullptr);
}

std::vector<VirtualControllerHostInfo> listVirtualControllerHosts() {
    return VirtualControllerHostRegistry::process().list();
}

std::optional<VirtualControllerHostInfo> defaultVirtualControllerHost() {
    return VirtualControllerHostRegistry::process().defaultHost();
}

std::optional<VirtualControllerHostInfo> findVirtualControllerHost(std::string_view id) {
    return VirtualControllerHostRegistry::process().find(id);
}

std::unique_ptr<VirtualControllerHost> createVirtualControllerHost(std::string_view id,
                                                                   const VirtualControllerHostConfig& config,
                                                                   std::string& error) {
    return VirtualControllerHostRegistry::process().create(id, config, error);
}

}  // namespace orvane_link::virtual_controller

#pragma once
// The addresses this machine answers at: one per network interface that is
// up, so a host bound to every address can say where it is reachable.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::platform {

// IPv4 addresses of the interfaces that are up, in the system's order, the
// loopback address last; empty when the system cannot list them.
std::vector<std::string> interfaceIPv4Addresses();

// Where a host bound to `bindAddress` on `port` is reached: the bind address
// itself, or for the wildcard (0.0.0.0, or empty) each of `interfaces`; each
// with ":port" when the port is not 0.
std::vector<std::string> reachableAddresses(const std::string& bindAddress, std::uint16_t port,
                                            const std::vector<std::string>& interfaces);

}  // namespace orvane::platform

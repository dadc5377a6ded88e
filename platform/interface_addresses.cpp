/*
 * Lists the machine's IPv4 addresses and turns a bind address into the places where a host can be
 * reached. The list is passed in to the second step as an argument, so that step asks the system
 * nothing.
 */
#include "platform/interface_addresses.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

#include <algorithm>

namespace orvane::platform {

std::vector<std::string> interfaceIPv4Addresses() {
    std::vector<std::string> out;
#ifndef _WIN32
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    std::vector<std::string> loopback;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // getifaddrs may give an entry without an address, so the pointer is tested before its
        // family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        auto& into = (a->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : out;
        // An address carried by two interfaces is listed once, at its first place.
        if (std::find(into.begin(), into.end(), text) == into.end()) into.emplace_back(text);
    }
    ::freeifaddrs(list);
    out.insert(out.end(), loopback.begin(), loopback.end());
#endif
    return out;
}

std::vector<std::string> reachableAddresses(const std::string& bindAddress, std::uint16_t port,
                                            const std::vector<std::string>& interfaces) {
    std::vector<std::string> hosts;
    if (bindAddress.empty() || bindAddress == "0.0.0.0") {
        hosts = interfaces;
    } else {
        hosts.push_back(bindAddress);
    }
    if (port != 0) {
        for (auto& h : hosts) h += ":" + std::to_string(port);
    }
    return hosts;
}

}  // namespace orvane::platform

#pragma once
// Who in this process holds a port the program could not bind: the sockets
// bound to it are read from /proc/self/net (udp, udp6, tcp, tcp6) by inode and
// matched to this process's descriptors (/proc/self/fd). One that is no
// descriptor of the program's (forked_child.hpp) was made by a plugin's code,
// which the plugin layer names (setPortHolderNamer). A port held by another
// process is left unnamed. Bounded work; elsewhere than Linux nothing is seen.
//
// Threads: any; the namer is set once, before the hosts start.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::platform {

enum class PortKind { Udp, Tcp };

// This process's descriptors whose socket is bound to local `port`.
std::vector<int> ownDescriptorsOnPort(PortKind kind, std::uint16_t port);

// Names the one whose code made descriptor `fd` (not the program's): "plugin
// <id>'s socket"; empty when it cannot tell.
using PortHolderNamer = std::string (*)(int fd);
void setPortHolderNamer(PortHolderNamer namer);

// For a bind that failed with "Address already in use": "; the port is held
// by plugin <id>'s socket", or empty when no socket of this process's code
// other than the program's holds it.
std::string portHeldInThisProcessText(PortKind kind, std::uint16_t port);

}  // namespace orvane::platform

#pragma once
// The plugin named for a socket of this process that holds a port the
// program needs (platform/port_holder.hpp): a descriptor that no code of the
// program's made is a plugin's. With one plugin library loaded it is that
// plugin's; with several, the line names each it may be.
//
// Threads: any; one mutex guards the list of loaded plugins.

#include <string>

namespace orvane::plugin {

// A plugin's library was loaded (the loader, once per library); from the
// first on, a port held by a plugin's socket names it.
void notePluginForPortHolders(const std::string& pluginId);

// The holder named for descriptor `fd`, which no code of the program's made.
std::string pluginSocketHolder(int fd);

}  // namespace orvane::plugin

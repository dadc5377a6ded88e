#pragma once
// The program's descriptors stay its own whatever a plugin closes: from the
// first plugin library's load on, plugin code that closes or replaces one
// (close, close_range, closefrom, dup2, dup3: descriptor_close.c) is refused
// and named once in the log. What is the program's is noted in
// platform/forked_child.hpp: every descriptor open just before that first
// load, and each one code that is no plugin's makes later (socket, open,
// pipe, eventfd, epoll and timer descriptors, dup: descriptor_close.c).
//
// Threads: any.

namespace orvane::plugin {

// Before the first plugin library is loaded; once per process, later calls
// change nothing.
void keepProgramDescriptorsFromPlugins();

}  // namespace orvane::plugin

// For descriptor_close.c: 1 when code returning to `caller` may close or
// replace `fd`; the lowest descriptor from `from` on that it may not, or -1.
extern "C" int orvane_plugin_may_close(const void* caller, int fd);
extern "C" int orvane_plugin_next_kept(const void* caller, int from);
// For descriptor_close.c: `fd` was just made by code returning to `caller`.
extern "C" void orvane_plugin_descriptor_made(const void* caller, int fd);

#pragma once
// The program's descriptors stay its own whatever a plugin closes: from the
// first plugin library's load on, plugin code that closes or replaces one
// (close, close_range, closefrom, dup2, dup3: descriptor_system_calls.c; fclose,
// freopen, fcloseall, closedir: descriptor_library_calls.c) is refused and named once
// in the log. What is the program's is noted in platform/forked_child.hpp:
// every descriptor open just before that first load, and each one that code
// which is no plugin's makes later, through any call of the C library that
// returns a new descriptor, a stream or a folder (descriptor_system_calls.c and
// descriptor_library_calls.c list them).
//
// Whose code a call is: a plugin's when it returns into a plugin's library,
// and also anything a thread does inside a call into a plugin or a plugin
// library's load (PluginCodeOnThread: its constructors, and those of the
// libraries its package ships), and anything a thread the plugin started
// does, or one that thread started (thread_start.c), but for the host's
// callbacks the plugin calls there (HostCodeOnThread): a descriptor the
// plugin makes or closes as a tail call, or through a system library (an
// ofstream's, an fclose, libusb's open), is the plugin's. A descriptor is the
// program's only when the program's own code made it on its own threads.
//
// A descriptor can still be closed unseen (the system call made directly):
// lost_descriptors.hpp looks for that around the calls that set a plugin up.
//
// Threads: any.

#include <string>

namespace orvane::plugin {

// Before the first plugin library is loaded; once per process, later calls
// change nothing.
void keepProgramDescriptorsFromPlugins();
// Whether that has been done.
bool programDescriptorsKept();

// For its scope, this thread runs a plugin's code (a call into its table, or
// the load of its library).
class PluginCodeOnThread {
public:
    PluginCodeOnThread() noexcept;
    ~PluginCodeOnThread();
    PluginCodeOnThread(const PluginCodeOnThread&) = delete;
    PluginCodeOnThread& operator=(const PluginCodeOnThread&) = delete;

private:
    bool previous_;
};

// For its scope, this thread runs the host's code again (a callback of the
// host's that a plugin called).
class HostCodeOnThread {
public:
    HostCodeOnThread() noexcept;
    ~HostCodeOnThread();
    HostCodeOnThread(const HostCodeOnThread&) = delete;
    HostCodeOnThread& operator=(const HostCodeOnThread&) = delete;

private:
    bool previous_;
};

}  // namespace orvane::plugin

// For descriptor_system_calls.c and descriptor_library_calls.c: 1 when code returning to
// `caller` may close or replace `fd`; the lowest descriptor from `from` on
// that it may not, or -1.
extern "C" int orvane_plugin_may_close(const void* caller, int fd);
extern "C" int orvane_plugin_next_kept(const void* caller, int from);
// The same for a stream over `fd` that is one of the standard streams
// (`standard` 1) or not.
extern "C" int orvane_plugin_may_close_stream(const void* caller, int fd, int standard);
// For descriptor_system_calls.c and descriptor_library_calls.c: `fd` was just made by code
// returning to `caller`.
extern "C" void orvane_plugin_descriptor_made(const void* caller, int fd);
// For thread_start.c: the plugin whose code starts a thread returning to
// `caller` (a token that lives for the process), or null for the program's;
// and, first thing on the thread so started, its token.
extern "C" const void* orvane_plugin_thread_starter(const void* caller);
extern "C" void orvane_plugin_thread_begins(const void* plugin);

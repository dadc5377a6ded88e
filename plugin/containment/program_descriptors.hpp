#pragma once
// The program's descriptors stay its own whatever a plugin closes: from the
// first plugin library's load on, plugin code that closes or replaces one
// (close, close_range, closefrom, dup2, dup3: descriptor_close.c; fclose,
// freopen, fcloseall, closedir: descriptor_make.c) is refused and named once
// in the log. What is the program's is noted in platform/forked_child.hpp:
// every descriptor open just before that first load, and each one that code
// which is no plugin's makes later, through any call of the C library that
// returns a new descriptor, a stream or a folder (descriptor_close.c and
// descriptor_make.c list them).
//
// Whose code a call is: a plugin's when it returns into a plugin's library,
// and also anything a thread does inside a call into a plugin
// (PluginCodeOnThread) but for the host's callbacks the plugin calls there
// (HostCodeOnThread): a close the plugin makes as a tail call, or through a
// system library (an ofstream's, an fclose), is the plugin's.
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

// For its scope, this thread runs a plugin's code (a call into its table).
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

// For descriptor_close.c and descriptor_make.c: 1 when code returning to
// `caller` may close or replace `fd`; the lowest descriptor from `from` on
// that it may not, or -1.
extern "C" int orvane_plugin_may_close(const void* caller, int fd);
extern "C" int orvane_plugin_next_kept(const void* caller, int from);
// The same for a stream over `fd` that is one of the standard streams
// (`standard` 1) or not.
extern "C" int orvane_plugin_may_close_stream(const void* caller, int fd, int standard);
// For descriptor_close.c and descriptor_make.c: `fd` was just made by code
// returning to `caller`.
extern "C" void orvane_plugin_descriptor_made(const void* caller, int fd);
